# lintian accepts the .deb that cpack -G DEB makes: not one error or warning.
# No tag is overridden today. A tag that does not apply to this package would
# be overridden in the package itself (usr/share/lintian/overrides/galyx-updater,
# a comment line with the reason above each override), where lintian reads it.
include(${CMAKE_CURRENT_LIST_DIR}/PackagingChecks.cmake)
find_program(LINTIAN lintian)
if(NOT LINTIAN)
  galyx_skip("lintian not found (Debian package lintian)")
  return()
endif()
galyx_fresh_folder(${WORK_DIR})

get_filename_component(cmake_bin ${CMAKE_COMMAND} DIRECTORY)
find_program(CPACK cpack HINTS ${cmake_bin} REQUIRED)
galyx_run(out ${CPACK} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR})
file(GLOB debs ${WORK_DIR}/*.deb)
list(LENGTH debs n)
if(NOT n EQUAL 1)
  galyx_fail("cpack made ${n} .deb files: ${debs}")
endif()

# Exit 1 on any error or warning; "running with root privileges" and other
# remarks on stderr are not tags.
execute_process(COMMAND ${LINTIAN} --fail-on error,warning --tag-display-limit 0 ${debs}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX MATCHALL "(^|\n)[EW]: [^\n]*" tags "${out}")
if(NOT rc EQUAL 0 OR tags)
  galyx_fail("lintian ${debs} (exit ${rc}):\n${out}${err}")
endif()
