# The time a release writes wherever it writes one (archive entries, package
# headers): SOURCE_DATE_EPOCH from the environment when set, else the commit
# time of the source's HEAD, else a fixed time. Never the clock of the build.
#   include(): galyx_source_date_epoch(SOURCE_DIR OUT_VAR)
#   cmake -DSOURCE_DIR=DIR -DOUTPUT=FILE -P SourceDateEpoch.cmake
#       writes the number to FILE, touching it only when it changed

# 2024-01-01 00:00:00 UTC, for a source without its history (an unpacked tarball).
set(GALYX_FALLBACK_SOURCE_DATE_EPOCH 1704067200)

function(galyx_source_date_epoch source_dir out_var)
  if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    set(epoch "$ENV{SOURCE_DATE_EPOCH}")
    if(NOT epoch MATCHES "^[0-9]+$")
      message(FATAL_ERROR "SOURCE_DATE_EPOCH=\"${epoch}\" is not a count of seconds since 1970-01-01 UTC")
    endif()
    set(${out_var} ${epoch} PARENT_SCOPE)
    return()
  endif()
  find_program(GALYX_GIT git)
  if(GALYX_GIT)
    # Only the source's own repository: a tarball unpacked inside another
    # checkout must not take that checkout's time.
    execute_process(COMMAND ${GALYX_GIT} -C ${source_dir} rev-parse --show-toplevel
                    RESULT_VARIABLE rc OUTPUT_VARIABLE top ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rc EQUAL 0)
      file(REAL_PATH "${top}" top)
      file(REAL_PATH "${source_dir}" source_real)
    endif()
    if(rc EQUAL 0 AND top STREQUAL source_real)
      execute_process(COMMAND ${GALYX_GIT} -C ${source_dir} log -1 --format=%ct
                      RESULT_VARIABLE rc OUTPUT_VARIABLE epoch ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(rc EQUAL 0 AND epoch MATCHES "^[0-9]+$")
        set(${out_var} ${epoch} PARENT_SCOPE)
        return()
      endif()
    endif()
  endif()
  message(STATUS "No SOURCE_DATE_EPOCH and no commit time of ${source_dir}: "
                 "archive times are ${GALYX_FALLBACK_SOURCE_DATE_EPOCH} (2024-01-01)")
  set(${out_var} ${GALYX_FALLBACK_SOURCE_DATE_EPOCH} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE AND DEFINED OUTPUT)
  galyx_source_date_epoch("${SOURCE_DIR}" epoch)
  file(WRITE ${OUTPUT}.new "${epoch}\n")
  file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
  file(REMOVE ${OUTPUT}.new)
endif()
