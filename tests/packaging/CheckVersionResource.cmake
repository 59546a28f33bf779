# The configured version resource names the product and carries the embedded
# bundle's version (read back from the archive built) as file and product
# version; windres compiles it when a resource compiler is at hand.
include(${CMAKE_CURRENT_LIST_DIR}/PackagingChecks.cmake)
galyx_fresh_folder(${WORK_DIR})

set(bundle "${BUNDLE}")
if(NOT bundle)
  set(bundle "${SAMPLE_BUNDLE}")
endif()
galyx_run(out ${CMAKE_COMMAND} -E chdir ${WORK_DIR} ${CMAKE_COMMAND} -E tar xf ${bundle} version.txt)
file(STRINGS ${WORK_DIR}/version.txt version_lines)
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

file(READ ${VERSION_RC} rc)
foreach(line
    "VS_VERSION_INFO VERSIONINFO"
    "FILEVERSION ${major},${minor},0,0"
    "PRODUCTVERSION ${major},${minor},0,0"
    "FILETYPE VFT_APP"
    "            VALUE \"ProductName\", \"VARNEX gaLyx Firmware Updater\""
    "            VALUE \"FileVersion\", \"${major}.${minor}\""
    "            VALUE \"ProductVersion\", \"${major}.${minor}\""
    "            VALUE \"OriginalFilename\", \"galyx-updater.exe\"")
  galyx_expect_line("${rc}" "${line}" "${VERSION_RC}")
endforeach()
foreach(key CompanyName FileDescription LegalCopyright)
  if(NOT rc MATCHES "VALUE \"${key}\", \"")
    galyx_fail("${VERSION_RC} has no ${key} field")
  endif()
endforeach()

# Compile it: the text must be a resource script the Windows build accepts.
set(windres "${WINDRES}")
if(NOT windres)
  find_program(windres NAMES x86_64-w64-mingw32-windres windres)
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
