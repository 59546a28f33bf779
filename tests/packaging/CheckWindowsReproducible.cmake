# What one build can show of the Windows release's reproducibility:
# - the linked programs (LINKED_GUI, LINKED_CLI) and the packed ones carry no time stamp in
#   their PE file header, and the packed ones are in the form a signature is
#   appended to (a multiple of 8 bytes, no signature);
# - windows_release_zip, run once as is and once under another umask, time
#   zone and an explicit SOURCE_DATE_EPOCH equal to the commit's time, makes
#   the same zip and SHA256SUMS, byte for byte;
# - every zip entry has that time (UTC), a fixed Unix mode, no owner or other
#   extra field, in the fixed order;
# - SHA256SUMS holds the zip's hash and the packed programs'.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/PackagingChecks.cmake)
galyx_fresh_folder(${WORK_DIR})

# No time in the file header: the 32-bit field 8 bytes after "PE\0\0".
function(check_pe_time_stamp exe)
  galyx_read_le(${exe} 60 4 pe)
  file(READ ${exe} signature OFFSET ${pe} LIMIT 4 HEX)
  if(NOT signature STREQUAL "50450000")
    galyx_fail("${exe}: no PE header at byte ${pe}")
  endif()
  math(EXPR at "${pe} + 8")
  galyx_read_le(${exe} ${at} 4 stamp)
  if(NOT stamp EQUAL 0)
    galyx_fail("${exe}: the PE file header carries the time stamp ${stamp}")
  endif()
endfunction()
foreach(exe ${LINKED_GUI} ${LINKED_CLI})
  check_pe_time_stamp(${exe})
endforeach()

set(bundle "${BUNDLE}")
if(NOT bundle)
  set(bundle "${SAMPLE_BUNDLE}")
endif()
galyx_bundle_version(${bundle} ${WORK_DIR}/bundle bundle_version)
set(zip_name galyx-updater-${bundle_version}+${PROGRAM_VERSION}-windows.zip)
set(zip ${BUILD_DIR}/${zip_name})
set(sums ${BUILD_DIR}/SHA256SUMS)

galyx_commit_time(${SOURCE_DIR} epoch)
if(epoch STREQUAL "")
  # Not a checkout: both runs take an explicit time.
  set(epoch 1234567891)
  set(first_env SOURCE_DATE_EPOCH=${epoch})
else()
  set(first_env --unset=SOURCE_DATE_EPOCH)
endif()
set(build ${CMAKE_COMMAND} --build ${BUILD_DIR} --target windows_release_zip)
galyx_run_with(out 022 ENV ${first_env} --unset=TZ COMMAND ${build})
file(COPY_FILE ${zip} ${WORK_DIR}/first.zip)
file(COPY_FILE ${sums} ${WORK_DIR}/first-SHA256SUMS)
galyx_run_with(out 077 ENV SOURCE_DATE_EPOCH=${epoch} TZ=Pacific/Kiritimati COMMAND ${build})
foreach(pair "${WORK_DIR}/first.zip|${zip}" "${WORK_DIR}/first-SHA256SUMS|${sums}")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 first)
  list(GET pair 1 second)
  file(SHA256 ${first} first_hash)
  file(SHA256 ${second} second_hash)
  if(NOT first_hash STREQUAL second_hash)
    galyx_fail("${second} differs between a run with umask 022 and the local time zone and one with umask 077 "
               "in UTC+14, both at SOURCE_DATE_EPOCH ${epoch}")
  endif()
endforeach()

# The entries, from the central directory that the end record points at.
file(SIZE ${zip} size)
math(EXPR end_at "${size} - 22")
file(READ ${zip} end_signature OFFSET ${end_at} LIMIT 4 HEX)
if(NOT end_signature STREQUAL "504b0506")
  galyx_fail("${zip}: no end-of-central-directory record in its last 22 bytes (an archive comment?)")
endif()
math(EXPR at "${end_at} + 10")
galyx_read_le(${zip} ${at} 2 count)
math(EXPR at "${end_at} + 16")
galyx_read_le(${zip} ${at} 4 directory_at)

galyx_utc_fields(${epoch} utc)
math(EXPR dos_time "(${utc_HOUR} << 11) | (${utc_MINUTE} << 5) | (${utc_SECOND} / 2)")
math(EXPR dos_date "((${utc_YEAR} - 1980) << 9) | (${utc_MONTH} << 5) | ${utc_DAY}")

set(expected_names galyx-updater.exe galyx-updater-cli.exe README.txt LICENSE.txt THIRD-PARTY-NOTICES.txt)
set(names)
set(at ${directory_at})
foreach(i RANGE 1 ${count})
  file(READ ${zip} signature OFFSET ${at} LIMIT 4 HEX)
  if(NOT signature STREQUAL "504b0102")
    galyx_fail("${zip}: central directory entry ${i} is missing")
  endif()
  foreach(field "made_by 4 2" "time 12 2" "date 14 2" "name_length 28 2" "extra_length 30 2" "comment_length 32 2"
                "attributes 38 4" "local_at 42 4")
    string(REPLACE " " ";" field "${field}")
    list(GET field 0 name)
    list(GET field 1 offset)
    list(GET field 2 width)
    math(EXPR field_at "${at} + ${offset}")
    galyx_read_le(${zip} ${field_at} ${width} ${name})
  endforeach()
  math(EXPR name_at "${at} + 46")
  file(READ ${zip} entry OFFSET ${name_at} LIMIT ${name_length})
  string(STRIP "${entry}" entry)  # file(READ) may end a text with a line feed
  list(APPEND names ${entry})
  math(EXPR system "${made_by} >> 8")
  math(EXPR mode "${attributes} >> 16")
  # Regular files of mode 755 and 644 (0100755 and 0100644 octal).
  if(entry MATCHES "\\.exe$")
    set(expected_mode 33261)
  else()
    set(expected_mode 33188)
  endif()
  if(NOT system EQUAL 3 OR NOT mode EQUAL expected_mode)
    galyx_fail("${zip}: ${entry} is not recorded as a Unix file of mode ${expected_mode} (made by ${made_by}, "
               "attributes ${attributes})")
  endif()
  if(NOT extra_length EQUAL 0 OR NOT comment_length EQUAL 0)
    galyx_fail("${zip}: ${entry} has ${extra_length} bytes of extra fields and a ${comment_length}-byte comment "
               "in the central directory")
  endif()
  math(EXPR local_time_at "${local_at} + 10")
  galyx_read_le(${zip} ${local_time_at} 2 local_time)
  math(EXPR local_date_at "${local_at} + 12")
  galyx_read_le(${zip} ${local_date_at} 2 local_date)
  math(EXPR local_extra_at "${local_at} + 28")
  galyx_read_le(${zip} ${local_extra_at} 2 local_extra_length)
  if(NOT time EQUAL dos_time OR NOT date EQUAL dos_date OR NOT local_time EQUAL dos_time
     OR NOT local_date EQUAL dos_date)
    galyx_fail("${zip}: ${entry} has the time ${date}/${time} (local header ${local_date}/${local_time}), "
               "not ${dos_date}/${dos_time}: ${utc_YEAR}-${utc_MONTH}-${utc_DAY} ${utc_HOUR}:${utc_MINUTE} UTC, "
               "SOURCE_DATE_EPOCH ${epoch}")
  endif()
  if(NOT local_extra_length EQUAL 0)
    galyx_fail("${zip}: ${entry} has ${local_extra_length} bytes of extra fields in its local header")
  endif()
  math(EXPR at "${at} + 46 + ${name_length} + ${extra_length} + ${comment_length}")
endforeach()
if(NOT names STREQUAL expected_names)
  galyx_fail("${zip} holds ${names} in this order, expected ${expected_names}")
endif()

# The packed programs, and SHA256SUMS: the zip, then each program.
set(unpacked ${WORK_DIR}/zip)
galyx_fresh_folder(${unpacked})
galyx_run(out ${CMAKE_COMMAND} -E chdir ${unpacked} ${CMAKE_COMMAND} -E tar xf ${zip})
file(SHA256 ${zip} zip_hash)
set(expected_sums "${zip_hash}  ${zip_name}\n")
foreach(exe galyx-updater.exe galyx-updater-cli.exe)
  check_pe_time_stamp(${unpacked}/${exe})
  file(SIZE ${unpacked}/${exe} exe_size)
  math(EXPR rest "${exe_size} % 8")
  # The certificate table entry: data directory 4 of the PE32+ optional header.
  galyx_read_le(${unpacked}/${exe} 60 4 pe)
  math(EXPR security_at "${pe} + 24 + 112 + 4 * 8")
  galyx_read_le(${unpacked}/${exe} ${security_at} 4 security_offset)
  if(NOT rest EQUAL 0 OR NOT security_offset EQUAL 0)
    galyx_fail("${exe} in the zip is ${exe_size} bytes long (not a multiple of 8) or signed (certificate table "
               "at ${security_offset})")
  endif()
  file(SHA256 ${unpacked}/${exe} exe_hash)
  string(APPEND expected_sums "${exe_hash}  ${exe}\n")
endforeach()
file(READ ${sums} sums_text)
if(NOT sums_text STREQUAL expected_sums)
  galyx_fail("${sums} reads:\n${sums_text}\nexpected:\n${expected_sums}")
endif()
