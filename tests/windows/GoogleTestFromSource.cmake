# There is no GoogleTest package for mingw-w64: build Debian's sources
# (/usr/src/googletest, package googletest) with the cross compiler.
set(GALYX_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the cross-build")
if(EXISTS ${GALYX_GOOGLETEST_SOURCE}/CMakeLists.txt)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${GALYX_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set(GTest_FOUND TRUE)
else()
  message(STATUS "GoogleTest sources not found at ${GALYX_GOOGLETEST_SOURCE}; Windows tests not built")
endif()
