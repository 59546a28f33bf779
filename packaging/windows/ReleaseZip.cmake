# The Windows release zip and its SHA256SUMS, the same bytes from every build
# of one commit (target windows_release_zip runs this):
#   cmake -DSOURCE_DIR=... -DSTAGE=DIR -DZIP=OUT.zip -DSUMS=SHA256SUMS -DSTRIP=strip
#         "-DPROGRAMS=name.exe=path;..." "-DTEXTS=path;..." -P ReleaseZip.cmake
# Each program is copied, stripped of its debug information and brought into
# the form an Authenticode signature is appended to (packaging/windows/release-files
# normalize-pe). SHA256SUMS holds the zip's hash and each program's without a
# signature: what a build of the same commit gives, signed or not. When
# GALYX_SIGN_PKCS12 or GALYX_SIGN_PKCS11_MODULE is set, scripts/sign-windows
# signs the programs before they are packed.
cmake_minimum_required(VERSION 3.25)
include(${SOURCE_DIR}/cmake/SourceDateEpoch.cmake)

find_program(PYTHON3 python3)
if(NOT PYTHON3)
  message(FATAL_ERROR "python3 not found: the release zip is written by packaging/windows/release-files")
endif()
set(release_files ${PYTHON3} ${SOURCE_DIR}/packaging/windows/release-files)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    list(GET ARGN 0 what)
    message(FATAL_ERROR "${what} failed (${rc})")
  endif()
endfunction()

file(REMOVE_RECURSE ${STAGE})
file(REMOVE ${ZIP} ${SUMS})
file(MAKE_DIRECTORY ${STAGE})

set(entries)
set(program_sums)
set(staged_programs)
foreach(program IN LISTS PROGRAMS)
  string(REGEX MATCH "^([^=]+)=(.+)$" _ "${program}")
  set(name ${CMAKE_MATCH_1})
  file(COPY_FILE ${CMAKE_MATCH_2} ${STAGE}/${name})
  if(STRIP)
    run(${STRIP} --strip-debug ${STAGE}/${name})
  endif()
  run(${release_files} normalize-pe ${STAGE}/${name})
  file(SHA256 ${STAGE}/${name} hash)
  string(APPEND program_sums "${hash}  ${name}\n")
  list(APPEND staged_programs ${STAGE}/${name})
  list(APPEND entries "${name}=${STAGE}/${name}:755")
endforeach()

if(NOT "$ENV{GALYX_SIGN_PKCS12}" STREQUAL "" OR NOT "$ENV{GALYX_SIGN_PKCS11_MODULE}" STREQUAL "")
  message(STATUS "Signing ${staged_programs}")
  run(${SOURCE_DIR}/scripts/sign-windows ${staged_programs})
endif()

foreach(text IN LISTS TEXTS)
  get_filename_component(name ${text} NAME)
  file(COPY_FILE ${text} ${STAGE}/${name})
  list(APPEND entries "${name}=${STAGE}/${name}:644")
endforeach()

galyx_source_date_epoch(${SOURCE_DIR} epoch)
run(${release_files} zip ${ZIP} ${epoch} ${entries})

file(SHA256 ${ZIP} hash)
get_filename_component(zip_name ${ZIP} NAME)
file(WRITE ${SUMS} "${hash}  ${zip_name}\n${program_sums}")
message(STATUS "${zip_name}: sha256 ${hash}")
