# Where the sample bundle is built and from which seed. Included wherever the
# path is needed, so it is named once.
set(GALYX_SAMPLE_BUNDLE_SEED 1162)
set(GALYX_SAMPLE_BUNDLE_DIR "${CMAKE_BINARY_DIR}/sample-bundle")
set(GALYX_SAMPLE_BUNDLE "${CMAKE_BINARY_DIR}/sample-bundle.zip" CACHE INTERNAL "The sample bundle archive")

# The archive the product embeds: -DGALYX_BUNDLE=path.zip, else the sample.
if(GALYX_BUNDLE)
  get_filename_component(GALYX_EMBEDDED_BUNDLE "${GALYX_BUNDLE}" ABSOLUTE)
else()
  set(GALYX_EMBEDDED_BUNDLE "${GALYX_SAMPLE_BUNDLE}")
endif()
