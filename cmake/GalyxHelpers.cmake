# Adds each listed folder that has a CMakeLists.txt.
function(galyx_add_subdirs)
  foreach(dir IN LISTS ARGN)
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# Warnings for the project's own targets.
function(galyx_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    # GCC 12 at -O3 warns of overlapping copies inside std::string's
    # operator+ that cannot happen (GCC bug 105651): Release builds of
    # ordinary concatenations would otherwise fail under -Werror.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE -Wno-restrict)
    endif()
    if(GALYX_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endif()
endfunction()

# One GoogleTest binary = one ctest test, run alone.
#   galyx_add_test(NAME name SOURCES a.cpp b.cpp LIBS lib1 lib2 [ENV VAR=value ...] [TIMEOUT s])
function(galyx_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  galyx_warnings(${T_NAME})
  if(CMAKE_CROSSCOMPILING AND WIN32)
    add_test(NAME ${T_NAME} COMMAND ${GALYX_WINE} $<TARGET_FILE:${T_NAME}>)
    # One at a time in the Wine prefix: the GUI tests own the display's
    # windows and the work folder. Tests in another prefix take another lock.
    set_tests_properties(${T_NAME} PROPERTIES RESOURCE_LOCK windows_prefix)
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_ENV)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
endfunction()

# A library of the project's own code with src/ on its include path.
function(galyx_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  galyx_warnings(${name})
endfunction()

# The Windows programs' resources (icon 130, the process manifest, dialog
# template 102) in `target`, built again whenever the icon or the manifest
# changes. The dependency is a source property, which belongs to the folder
# that adds the target: each folder sets it for itself.
function(galyx_program_resources target)
  set(rc ${PROJECT_SOURCE_DIR}/res/windows/galyx.rc)
  target_sources(${target} PRIVATE ${rc})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/res/windows)
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS
    "${PROJECT_SOURCE_DIR}/res/windows/galyx.ico;${PROJECT_SOURCE_DIR}/res/windows/galyx.manifest")
endfunction()
