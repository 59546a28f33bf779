# appstreamcli validate accepts the installed AppStream metainfo file of the
# window program without a single error or warning, alone and together with
# the installed tree (validate-tree: the desktop entry it launches is there
# and agrees with it). --no-net: nothing is fetched.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/PackagingChecks.cmake)
find_program(APPSTREAMCLI appstreamcli)
if(NOT APPSTREAMCLI)
  galyx_skip("appstreamcli not found (Debian package appstream)")
  return()
endif()
galyx_fresh_folder(${WORK_DIR})
galyx_appstream_id(${BUILD_DIR} id)

set(root ${WORK_DIR}/root)
galyx_run(out ${CMAKE_COMMAND} -E env DESTDIR=${root} ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr)
set(metainfo ${root}/usr/share/metainfo/${id}.metainfo.xml)
if(NOT EXISTS ${metainfo})
  galyx_fail("${metainfo} is not installed")
endif()

# Exit 0 and no line with an error (E:) or a warning (W:); the hints and the
# pedantic remarks of newer versions are neither.
function(validate)
  execute_process(COMMAND ${APPSTREAMCLI} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX MATCHALL "(^|\n) *[EW]: [^\n]*" problems "${out}${err}")
  if(NOT rc EQUAL 0 OR problems)
    string(JOIN " " line ${ARGN})
    galyx_fail("appstreamcli ${line} (exit ${rc}):\n${out}${err}")
  endif()
endfunction()
validate(validate --no-net ${metainfo})
validate(validate-tree --no-net ${root})
