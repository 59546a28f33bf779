# Writes the AppStream metainfo file of the window program from
# galyx-updater.metainfo.xml.in, its release the program's version with the
# date of that release's section in CHANGELOG.md.
#   cmake -DTEMPLATE=galyx-updater.metainfo.xml.in -DOUTPUT=ID.metainfo.xml -DCHANGELOG=CHANGELOG.md
#         -DID=com.example.galyx_updater -DDEVELOPER=VARNEX -DPROGRAM_VERSION=1.0.0
#         -DBUNDLE_VERSION=1.62 -P Metainfo.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var TEMPLATE OUTPUT CHANGELOG ID DEVELOPER PROGRAM_VERSION BUNDLE_VERSION)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "Metainfo.cmake: ${var} is not set")
  endif()
endforeach()

file(STRINGS "${CHANGELOG}" headings REGEX "^## +\\[")
set(RELEASE_DATE "")
foreach(heading IN LISTS headings)
  string(REPLACE "." "\\." version_pattern "${PROGRAM_VERSION}")
  if(heading MATCHES "^## +\\[${version_pattern}\\] +- +([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]) *$")
    set(RELEASE_DATE "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(RELEASE_DATE STREQUAL "")
  message(FATAL_ERROR "${CHANGELOG} has no section \"## [${PROGRAM_VERSION}] - YYYY-MM-DD\" for the program's "
                      "version: the metainfo file's release needs its date")
endif()

# XML text: the three characters that would end it.
string(REPLACE "&" "&amp;" DEVELOPER "${DEVELOPER}")
string(REPLACE "<" "&lt;" DEVELOPER "${DEVELOPER}")
string(REPLACE ">" "&gt;" DEVELOPER "${DEVELOPER}")
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
