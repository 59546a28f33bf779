# Helpers shared by the packaging scripts.

function(galyx_fail)
  string(JOIN "" text ${ARGN})
  message(FATAL_ERROR "${text}")
endfunction()

# ctest reports a test whose output holds "SKIPPED:" as skipped; the caller
# returns right after.
macro(galyx_skip why)
  message("SKIPPED: ${why}")
endmacro()

# Runs a command; fails with its output unless it exits with 0.
function(galyx_run out_var)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(JOIN " " line ${ARGN})
    galyx_fail("command failed (${rc}): ${line}\n${out}\n${err}")
  endif()
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

# Width and height of a PNG from its IHDR chunk.
function(galyx_png_size file out_w out_h)
  file(READ ${file} head LIMIT 24 HEX)
  string(SUBSTRING "${head}" 0 16 signature)
  if(NOT signature STREQUAL "89504e470d0a1a0a")
    galyx_fail("${file} is not a PNG file")
  endif()
  string(SUBSTRING "${head}" 32 8 w)
  string(SUBSTRING "${head}" 40 8 h)
  math(EXPR w "0x${w}")
  math(EXPR h "0x${h}")
  set(${out_w} ${w} PARENT_SCOPE)
  set(${out_h} ${h} PARENT_SCOPE)
endfunction()

# Fails unless `text` holds `line` as a whole line.
function(galyx_expect_line text line what)
  # Semicolons would split CMake lists: compare with a stand-in.
  string(REPLACE "\r" "" text "${text}")
  string(REPLACE ";" "<semicolon>" lines "${text}")
  string(REPLACE ";" "<semicolon>" line_escaped "${line}")
  string(REPLACE "\n" ";" lines "${lines}")
  list(FIND lines "${line_escaped}" at)
  if(at LESS 0)
    galyx_fail("${what} lacks the line: ${line}\n--- it reads:\n${text}")
  endif()
endfunction()

function(galyx_fresh_folder dir)
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
endfunction()

# A gzip file as gzip -9n writes it: deflate, no file name, no time stamp,
# the maximum-compression flag (what lintian asks of documentation). Its
# uncompressed text goes into out_var.
function(galyx_read_gzip_9n file out_var)
  file(READ ${file} head LIMIT 10 HEX)
  if(NOT head MATCHES "^1f8b08")
    galyx_fail("${file} is not gzip data")
  endif()
  string(SUBSTRING "${head}" 6 2 flags)
  string(SUBSTRING "${head}" 8 8 mtime)
  string(SUBSTRING "${head}" 16 2 xfl)
  if(NOT flags STREQUAL "00" OR NOT mtime STREQUAL "00000000" OR NOT xfl STREQUAL "02")
    galyx_fail("${file} is not compressed as gzip -9n does (flags ${flags}, time ${mtime}, extra flags ${xfl})")
  endif()
  find_program(GZIP_PROGRAM gzip REQUIRED)
  galyx_run(text ${GZIP_PROGRAM} -dc ${file})
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# The firmware version "MAJOR.MINOR" of a bundle archive, read back from its
# version.txt (extracted into `work_dir`) with the updater's key rules.
function(galyx_bundle_version bundle work_dir out_var)
  galyx_fresh_folder(${work_dir})
  galyx_run(out ${CMAKE_COMMAND} -E chdir ${work_dir} ${CMAKE_COMMAND} -E tar xf ${bundle} version.txt)
  file(STRINGS ${work_dir}/version.txt version_lines)
  set(major "")
  set(minor "")
  foreach(line IN LISTS version_lines)
    string(TOLOWER "${line}" line)
    if(line MATCHES "^[ \t]*major[ \t]*=[ \t]*([0-9]+)")
      set(major ${CMAKE_MATCH_1})
    elseif(line MATCHES "^[ \t]*minor[ \t]*=[ \t]*([0-9]+)")
      set(minor ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(major STREQUAL "" OR minor STREQUAL "")
    galyx_fail("${bundle}: version.txt gives no Major and Minor")
  endif()
  set(${out_var} "${major}.${minor}" PARENT_SCOPE)
endfunction()

# The AppStream component id of the window program as the build folder's
# configuration made it (cmake/Install.cmake keeps it in the cache).
function(galyx_appstream_id build_dir out_var)
  file(STRINGS ${build_dir}/CMakeCache.txt line REGEX "^GALYX_APPSTREAM_ID:INTERNAL=")
  string(REGEX REPLACE "^[^=]*=" "" id "${line}")
  if(id STREQUAL "")
    galyx_fail("${build_dir}/CMakeCache.txt holds no GALYX_APPSTREAM_ID")
  endif()
  set(${out_var} "${id}" PARENT_SCOPE)
endfunction()

# The unsigned little-endian number of `size` (1 to 4) bytes at `offset` of `file`.
function(galyx_read_le file offset size out_var)
  file(READ ${file} hex OFFSET ${offset} LIMIT ${size} HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR wanted "2 * ${size}")
  if(NOT digits EQUAL wanted)
    galyx_fail("${file}: no ${size} bytes at byte ${offset}")
  endif()
  set(big "")
  foreach(at RANGE 0 ${digits} 2)
    if(at LESS digits)
      string(SUBSTRING "${hex}" ${at} 2 byte)
      string(PREPEND big "${byte}")
    endif()
  endforeach()
  math(EXPR value "0x${big}")
  set(${out_var} ${value} PARENT_SCOPE)
endfunction()

# Runs COMMAND under UMASK with the environment changes ENV (cmake -E env
# arguments: NAME=VALUE, --unset=NAME); fails with its output unless it
# exits with 0.
function(galyx_run_with out_var umask)
  cmake_parse_arguments(R "" "" "ENV;COMMAND" ${ARGN})
  galyx_run(out sh -c "umask ${umask} && exec \"$@\"" sh ${CMAKE_COMMAND} -E env ${R_ENV} ${R_COMMAND})
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

# The time a release of this source carries: its commit's, when the source is
# a git checkout; else none (out_var empty).
function(galyx_commit_time source_dir out_var)
  set(${out_var} "" PARENT_SCOPE)
  find_program(GIT_PROGRAM git)
  if(GIT_PROGRAM AND EXISTS ${source_dir}/.git)
    execute_process(COMMAND ${GIT_PROGRAM} -C ${source_dir} log -1 --format=%ct RESULT_VARIABLE rc
                    OUTPUT_VARIABLE time ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rc EQUAL 0 AND time MATCHES "^[0-9]+$")
      set(${out_var} ${time} PARENT_SCOPE)
    endif()
  endif()
endfunction()

# The UTC calendar fields of a count of seconds since 1970, as numbers:
# out_prefix_YEAR, _MONTH, _DAY, _HOUR, _MINUTE, _SECOND.
function(galyx_utc_fields seconds out_prefix)
  set(saved "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} ${seconds})  # string(TIMESTAMP) reads it
  string(TIMESTAMP stamp "%Y %m %d %H %M %S" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${saved}")
  string(REPLACE " " ";" fields "${stamp}")
  foreach(name YEAR MONTH DAY HOUR MINUTE SECOND)
    list(POP_FRONT fields value)
    string(REGEX REPLACE "^0+([0-9])" "\\1" value "${value}")
    set(${out_prefix}_${name} ${value} PARENT_SCOPE)
  endforeach()
endfunction()
