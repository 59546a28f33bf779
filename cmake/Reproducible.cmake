# Two builds of one commit give the same bytes, whatever their folders, clocks,
# time zones and umasks (scripts/check-reproducible builds twice and compares).
# Times that reach a release come from cmake/SourceDateEpoch.cmake.

# No folder of this build in the objects: __FILE__ and the debug information
# name sources relative to the source folder, generated files below "build"
# (the build folder is matched first, also when it lies inside the source).
add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX,ASM>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.>"
                    "$<$<COMPILE_LANGUAGE:C,CXX,ASM>:-ffile-prefix-map=${PROJECT_BINARY_DIR}=build>")
if(WIN32)
  # Zero instead of the link time in the PE file header.
  add_link_options(-Wl,--no-insert-timestamp)
endif()
