# Installation, packages and release artefacts of the updater.
#   Linux:   cmake --install BUILD [--prefix DIR]; cpack -G DEB in BUILD
#   Windows: the version resource of galyx-updater.exe; target windows_release_zip

# --- The release version: the bundle's version.txt, read at configure time ---
# From -DGALYX_BUNDLE=path.zip when given, else from the sample bundle's
# sources. Major and Minor in any letter case, decimal, low 8 bits each.
function(galyx_parse_version_text text out_major out_minor)
  set(major 0)
  set(minor 0)
  string(REPLACE "\r" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  foreach(line IN LISTS lines)
    string(TOLOWER "${line}" line)
    if(line MATCHES "^[ \t]*(major|minor)[ \t]*=[ \t]*([0-9]+)")
      math(EXPR value "${CMAKE_MATCH_2} % 256")
      set(${CMAKE_MATCH_1} ${value})
    endif()
  endforeach()
  set(${out_major} ${major} PARENT_SCOPE)
  set(${out_minor} ${minor} PARENT_SCOPE)
endfunction()

if(GALYX_BUNDLE)
  get_filename_component(_galyx_bundle_file "${GALYX_BUNDLE}" ABSOLUTE)
  set(_galyx_version_dir ${CMAKE_BINARY_DIR}/bundle-version)
  file(REMOVE_RECURSE ${_galyx_version_dir})
  file(ARCHIVE_EXTRACT INPUT ${_galyx_bundle_file} DESTINATION ${_galyx_version_dir} PATTERNS version.txt)
  set(_galyx_version_text "")
  if(EXISTS ${_galyx_version_dir}/version.txt)
    file(READ ${_galyx_version_dir}/version.txt _galyx_version_text)
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_galyx_bundle_file})
else()
  set(_galyx_sample_source ${PROJECT_SOURCE_DIR}/tools/galyx-bundle/SampleBundle.cpp)
  file(STRINGS ${_galyx_sample_source} _galyx_version_line REGEX "\"version.txt\"")
  string(REGEX REPLACE ".*\\(\"(.*)\"\\).*" "\\1" _galyx_version_text "${_galyx_version_line}")
  string(REPLACE "\\r\\n" "\n" _galyx_version_text "${_galyx_version_text}")
  string(REPLACE "\\n" "\n" _galyx_version_text "${_galyx_version_text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_galyx_sample_source})
endif()
galyx_parse_version_text("${_galyx_version_text}" GALYX_RELEASE_MAJOR GALYX_RELEASE_MINOR)
set(GALYX_RELEASE_VERSION "${GALYX_RELEASE_MAJOR}.${GALYX_RELEASE_MINOR}")
message(STATUS "Release version (from the bundle): ${GALYX_RELEASE_VERSION}")

# --- Vendor fields, left to the vendor ---
set(GALYX_VENDOR_COMPANY "" CACHE STRING "Company name in the Windows version resource and the package")
set(GALYX_FILE_DESCRIPTION "VARNEX gaLyx Firmware Updater" CACHE STRING "File description in the Windows version resource")
set(GALYX_LEGAL_COPYRIGHT "" CACHE STRING "Copyright line in the Windows version resource")
set(GALYX_PACKAGE_CONTACT "VARNEX gaLyx updater maintainers <maintainers@localhost>" CACHE STRING
    "Maintainer field of the Debian package")

# --- Windows: version resource and the release zip ---
# Configured in every build, so the Linux tests can check and compile it too.
# Resource-script strings double their quotes.
foreach(_galyx_field GALYX_VENDOR_COMPANY GALYX_FILE_DESCRIPTION GALYX_LEGAL_COPYRIGHT)
  string(REPLACE "\"" "\"\"" ${_galyx_field}_RC "${${_galyx_field}}")
endforeach()
set(GALYX_VERSION_RC ${CMAKE_BINARY_DIR}/res/windows/galyx-version.rc)
block(SCOPE_FOR VARIABLES)
  set(GALYX_VENDOR_COMPANY "${GALYX_VENDOR_COMPANY_RC}")
  set(GALYX_FILE_DESCRIPTION "${GALYX_FILE_DESCRIPTION_RC}")
  set(GALYX_LEGAL_COPYRIGHT "${GALYX_LEGAL_COPYRIGHT_RC}")
  configure_file(${PROJECT_SOURCE_DIR}/res/windows/version.rc.in ${GALYX_VERSION_RC} @ONLY)
endblock()

if(WIN32 AND TARGET galyx-updater)
  target_sources(galyx-updater PRIVATE ${GALYX_VERSION_RC})

  # galyx-updater-VERSION-windows.zip: the exe and a short readme.
  set(_galyx_release_stage ${CMAKE_BINARY_DIR}/windows-release)
  set(_galyx_release_readme ${CMAKE_BINARY_DIR}/windows-release-readme/README.txt)
  set(GALYX_WINDOWS_RELEASE_ZIP ${CMAKE_BINARY_DIR}/galyx-updater-${GALYX_RELEASE_VERSION}-windows.zip)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/README.txt.in ${_galyx_release_readme} @ONLY
                 NEWLINE_STYLE CRLF)
  set(_galyx_strip)
  if(CMAKE_STRIP)
    set(_galyx_strip COMMAND ${CMAKE_STRIP} --strip-debug ${_galyx_release_stage}/galyx-updater.exe)
  endif()
  add_custom_command(
    OUTPUT ${GALYX_WINDOWS_RELEASE_ZIP}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${_galyx_release_stage} ${GALYX_WINDOWS_RELEASE_ZIP}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_galyx_release_stage}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:galyx-updater> ${_galyx_release_stage}/galyx-updater.exe
    ${_galyx_strip}
    COMMAND ${CMAKE_COMMAND} -E copy ${_galyx_release_readme} ${_galyx_release_stage}/README.txt
    COMMAND ${CMAKE_COMMAND} -E chdir ${_galyx_release_stage}
            ${CMAKE_COMMAND} -E tar cf ${GALYX_WINDOWS_RELEASE_ZIP} --format=zip galyx-updater.exe README.txt
    DEPENDS galyx-updater ${_galyx_release_readme}
    COMMENT "Packing ${GALYX_WINDOWS_RELEASE_ZIP}"
    VERBATIM)
  add_custom_target(windows_release_zip DEPENDS ${GALYX_WINDOWS_RELEASE_ZIP})
endif()

# --- Linux: program, desktop entry, icons, udev rule, Debian package ---
if(NOT WIN32)
  if(TARGET galyx-updater)
    install(TARGETS galyx-updater RUNTIME DESTINATION bin)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/galyx-updater.desktop DESTINATION share/applications)
  # udev reads lib/udev/rules.d below /usr (the package's prefix); the rule
  # gives the user at the seat access to both USB identities.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/70-galyx.rules DESTINATION lib/udev/rules.d)

  # The icon at each size of the hicolor theme, painted at build time.
  if(TARGET Qt6::Gui)
    add_executable(galyx-icon-png ${PROJECT_SOURCE_DIR}/packaging/galyx-icon-png.cpp)
    target_link_libraries(galyx-icon-png PRIVATE galyx_app_icon)
    galyx_warnings(galyx-icon-png)
    set(_galyx_icons)
    foreach(_galyx_size 16 32 48 256)
      set(_galyx_dir ${CMAKE_BINARY_DIR}/icons/hicolor/${_galyx_size}x${_galyx_size}/apps)
      add_custom_command(
        OUTPUT ${_galyx_dir}/galyx-updater.png
        COMMAND ${CMAKE_COMMAND} -E make_directory ${_galyx_dir}
        COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
                $<TARGET_FILE:galyx-icon-png> ${_galyx_size} ${_galyx_dir}/galyx-updater.png
        DEPENDS galyx-icon-png
        COMMENT "Painting the ${_galyx_size} px icon"
        VERBATIM)
      list(APPEND _galyx_icons ${_galyx_dir}/galyx-updater.png)
      install(FILES ${_galyx_dir}/galyx-updater.png DESTINATION share/icons/hicolor/${_galyx_size}x${_galyx_size}/apps)
    endforeach()
    add_custom_target(galyx_icons ALL DEPENDS ${_galyx_icons})
  endif()

  include(${PROJECT_SOURCE_DIR}/packaging/CPack.cmake)
endif()
