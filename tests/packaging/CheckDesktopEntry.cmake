# desktop-file-validate (desktop-file-utils) accepts the desktop entry
# without a single error, warning or hint.
include(${CMAKE_CURRENT_LIST_DIR}/PackagingChecks.cmake)
find_program(VALIDATE desktop-file-validate)
if(NOT VALIDATE)
  galyx_skip("desktop-file-validate not found (Debian package desktop-file-utils)")
  return()
endif()
set(entry ${SOURCE_DIR}/packaging/galyx-updater.desktop)
execute_process(COMMAND ${VALIDATE} ${entry} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
  galyx_fail("desktop-file-validate ${entry} (exit ${rc}):\n${out}${err}")
endif()
