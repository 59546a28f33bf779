# The configured version resource of the executable NAME (NAME.exe) names the
# product and the executable, carries the program's own version
# (PROGRAM_VERSION, project()'s) as file version and the embedded bundle's
# (read back from the archive built) as product version, and a file
# description that matches DESCRIPTION_MATCHES when given; windres compiles it
# when a resource compiler is at hand, and the compiled numbers are checked too.
include(${CMAKE_CURRENT_LIST_DIR}/PackagingChecks.cmake)
galyx_fresh_folder(${WORK_DIR})
if(NOT NAME)
  galyx_fail("CheckVersionResource.cmake: NAME is not set")
endif()

set(bundle "${BUNDLE}")
if(NOT bundle)
  set(bundle "${SAMPLE_BUNDLE}")
endif()
galyx_bundle_version(${bundle} ${WORK_DIR}/bundle bundle_version)
string(REPLACE "." ";" bundle_numbers "${bundle_version}")
list(GET bundle_numbers 0 major)
list(GET bundle_numbers 1 minor)

if(NOT PROGRAM_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
  galyx_fail("the program's version is not MAJOR.MINOR.PATCH: ${PROGRAM_VERSION}")
endif()
set(program_numbers ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3})
list(JOIN program_numbers "," program_commas)

file(READ ${VERSION_RC} rc)
foreach(line
    "VS_VERSION_INFO VERSIONINFO"
    "FILEVERSION ${program_commas},0"
    "PRODUCTVERSION ${major},${minor},0,0"
    "FILETYPE VFT_APP"
    "            VALUE \"ProductName\", \"VARNEX gaLyx Firmware Updater\""
    "            VALUE \"FileVersion\", \"${PROGRAM_VERSION}\""
    "            VALUE \"ProductVersion\", \"${major}.${minor}\""
    "            VALUE \"InternalName\", \"${NAME}\""
    "            VALUE \"OriginalFilename\", \"${NAME}.exe\"")
  galyx_expect_line("${rc}" "${line}" "${VERSION_RC}")
endforeach()
foreach(key CompanyName FileDescription LegalCopyright)
  if(NOT rc MATCHES "VALUE \"${key}\", \"")
    galyx_fail("${VERSION_RC} has no ${key} field")
  endif()
endforeach()
if(DESCRIPTION_MATCHES)
  string(REGEX MATCH "VALUE \"FileDescription\", \"([^\n]*)\"\n" _ "${rc}")
  if(NOT CMAKE_MATCH_1 MATCHES "${DESCRIPTION_MATCHES}")
    galyx_fail("the FileDescription of ${NAME}.exe, \"${CMAKE_MATCH_1}\", does not match ${DESCRIPTION_MATCHES}")
  endif()
endif()

# Compile it: the text must be a resource script the Windows build accepts.
set(windres "${WINDRES}")
if(NOT windres)
  # A variable of its own: find_program does not search when its result
  # variable is already set, even to an empty string.
  find_program(found_windres NAMES x86_64-w64-mingw32-windres windres)
  if(found_windres)
    set(windres "${found_windres}")
  endif()
endif()
if(NOT windres)
  message("windres not found: the resource script was checked as text only")
  return()
endif()
galyx_run(out ${windres} -i ${VERSION_RC} -O res -o ${WORK_DIR}/version.res)
file(READ ${WORK_DIR}/version.res res HEX)
# The product name as the UTF-16LE text the compiled resource holds.
set(name_hex "")
string(HEX "VARNEX gaLyx Firmware Updater" ascii)
string(LENGTH "${ascii}" len)
math(EXPR last "${len} - 2")
foreach(i RANGE 0 ${last} 2)
  string(SUBSTRING "${ascii}" ${i} 2 byte)
  string(APPEND name_hex "${byte}00")
endforeach()
string(FIND "${res}" "${name_hex}" at)
if(at LESS 0)
  galyx_fail("the compiled version resource lacks the product name")
endif()

# VS_FIXEDFILEINFO: signature 0xFEEF04BD, structure version, then the file and
# product versions as two little-endian 32-bit words each (high word first).
function(read_le32 hex offset out)
  set(value 0)
  foreach(i 3 2 1 0)
    math(EXPR at "${offset} + 2 * ${i}")
    string(SUBSTRING "${hex}" ${at} 2 byte)
    math(EXPR value "${value} * 256 + 0x${byte}")
  endforeach()
  set(${out} ${value} PARENT_SCOPE)
endfunction()
string(FIND "${res}" "bd04effe" fixed)
if(fixed LESS 0)
  galyx_fail("the compiled version resource has no fixed file information")
endif()
set(words)
foreach(field 2 3 4 5)
  math(EXPR offset "${fixed} + 8 * ${field}")
  read_le32("${res}" ${offset} word)
  math(EXPR high "${word} >> 16")
  math(EXPR low "${word} & 0xFFFF")
  list(APPEND words ${high} ${low})
endforeach()
list(SUBLIST words 0 4 file_numbers)
list(SUBLIST words 4 4 product_numbers)
if(NOT file_numbers STREQUAL "${program_numbers};0")
  galyx_fail("compiled file version ${file_numbers}, expected the program's ${PROGRAM_VERSION}")
endif()
if(NOT product_numbers STREQUAL "${major};${minor};0;0")
  galyx_fail("compiled product version ${product_numbers}, expected the bundle's ${major}.${minor}")
endif()
