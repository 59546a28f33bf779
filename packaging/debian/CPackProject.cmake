# Read by cpack before it packs: the package's times (ar members, data and
# control entries) from SOURCE_DATE_EPOCH, which CPack honours; without one
# in the environment, the commit's time (cmake/SourceDateEpoch.cmake).
include(${CPACK_GALYX_SOURCE_DIR}/cmake/SourceDateEpoch.cmake)
galyx_source_date_epoch(${CPACK_GALYX_SOURCE_DIR} _galyx_source_date_epoch)
set(ENV{SOURCE_DATE_EPOCH} ${_galyx_source_date_epoch})
