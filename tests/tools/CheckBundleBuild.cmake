# The product's build with a bundle that has only warnings (an empty payload
# file and a sub-folder in gaLyxFiles, both legal) checks it and succeeds; the
# same build with a bundle that has an error fails. A separate build of this
# source tree, configured with -DGALYX_BUNDLE as a release engineer does, and
# only its check_bundle target built.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DBUNDLE_TOOL=galyx-bundle -DGENERATOR=...
#         -DC_COMPILER=... -DCXX_COMPILER=... -P CheckBundleBuild.cmake
function(fail)
  string(JOIN "" text ${ARGN})
  message(FATAL_ERROR "${text}")
endfunction()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(JOIN " " line ${ARGN})
    fail("command failed (${rc}): ${line}\n${out}\n${err}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

# The sample bundle with the two things the updater never sends.
run(${BUNDLE_TOOL} sample --seed 1162 -o ${WORK_DIR}/warnings)
file(WRITE ${WORK_DIR}/warnings/gaLyxFiles/EMPTY.BMP "")
file(WRITE ${WORK_DIR}/warnings/gaLyxFiles/EXTRA/B.BMP "b")
run(${BUNDLE_TOOL} build ${WORK_DIR}/warnings -o ${WORK_DIR}/warnings.zip)
# And with version 0, which the updater refuses.
run(${BUNDLE_TOOL} sample --seed 1162 -o ${WORK_DIR}/error)
file(WRITE ${WORK_DIR}/error/version.txt "Major=0\r\nMinor=0\r\n")
run(${BUNDLE_TOOL} build ${WORK_DIR}/error -o ${WORK_DIR}/error.zip)

set(build ${WORK_DIR}/build)
function(build_check bundle out_rc out_text)
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Debug
      -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
      -DGALYX_BUILD_TESTS=OFF -DGALYX_BUILD_BENCH=OFF -DGALYX_BUNDLE=${bundle})
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${build} --target check_bundle -j 4
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${out_rc} ${rc} PARENT_SCOPE)
  set(${out_text} "${out}${err}" PARENT_SCOPE)
endfunction()

build_check(${WORK_DIR}/warnings.zip rc text)
if(NOT rc EQUAL 0)
  fail("check_bundle failed on a bundle with only warnings:\n${text}")
endif()
foreach(expected "warnings.zip: warning: gaLyxFiles/EMPTY.BMP: an empty file"
                 "warnings.zip: warning: gaLyxFiles/EXTRA/: a sub-folder (1 file)")
  string(FIND "${text}" "${expected}" at)
  if(at LESS 0)
    fail("check_bundle did not print \"${expected}\":\n${text}")
  endif()
endforeach()

build_check(${WORK_DIR}/error.zip rc text)
if(rc EQUAL 0)
  fail("check_bundle passed a bundle with version 0:\n${text}")
endif()
string(FIND "${text}" "error.zip: error: version.txt: no version" at)
if(at LESS 0)
  fail("check_bundle failed without naming the error:\n${text}")
endif()
message(STATUS "check_bundle passes warnings and fails on errors")
