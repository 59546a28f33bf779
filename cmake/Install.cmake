# Installation, packages and release artefacts of the updater.
#   Linux:   cmake --install BUILD [--prefix DIR]; cpack -G DEB in BUILD
#            (with SHA256SUMS beside the package)
#   Windows: the version resources of galyx-updater.exe and galyx-updater-cli.exe;
#            target windows_release_zip (with SHA256SUMS beside the zip, signed
#            when GALYX_SIGN_* is set: scripts/sign-windows)
# A release is named by the bundle's firmware version followed by the
# program's own (project() VERSION): 1.62+1.0.0.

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
set(GALYX_PACKAGE_VERSION "${GALYX_RELEASE_VERSION}+${PROJECT_VERSION}")
message(STATUS "Package version (bundle+program): ${GALYX_PACKAGE_VERSION}")

# --- Vendor fields, left to the vendor ---
set(GALYX_VENDOR_COMPANY "" CACHE STRING "Company name in the Windows version resource and the package")
set(GALYX_FILE_DESCRIPTION "VARNEX gaLyx Firmware Updater" CACHE STRING "File description in the Windows version resource")
set(GALYX_LEGAL_COPYRIGHT "" CACHE STRING "Copyright line in the Windows version resource")
set(GALYX_VENDOR_DOMAIN "example.com" CACHE STRING
    "Mail domain of the vendor; the package's default maintainer address lies under it")
set(GALYX_PACKAGE_CONTACT "" CACHE STRING
    "Maintainer of the Debian package and its changelog (empty: VARNEX gaLyx updater maintainers <galyx-updater@GALYX_VENDOR_DOMAIN>)")
# Build folders configured earlier keep the old default, a localhost address
# that lintian refuses: they get the new one.
if(GALYX_PACKAGE_CONTACT STREQUAL "VARNEX gaLyx updater maintainers <maintainers@localhost>")
  set_property(CACHE GALYX_PACKAGE_CONTACT PROPERTY VALUE "")
endif()
if(GALYX_PACKAGE_CONTACT)
  set(GALYX_MAINTAINER "${GALYX_PACKAGE_CONTACT}")
else()
  set(GALYX_MAINTAINER "VARNEX gaLyx updater maintainers <galyx-updater@${GALYX_VENDOR_DOMAIN}>")
endif()

# --- Windows: version resources and the release zip ---
# One version resource per executable, configured in every build, so the Linux
# tests can check and compile them too. The console updater's description is
# the vendor's with "(console)" after it. Resource-script strings double their
# quotes.
set(GALYX_VERSION_RC ${CMAKE_BINARY_DIR}/res/windows/galyx-version.rc)
set(GALYX_CLI_VERSION_RC ${CMAKE_BINARY_DIR}/res/windows/galyx-cli-version.rc)
function(galyx_configure_version_rc name description output)
  string(REPLACE "\"" "\"\"" GALYX_VENDOR_COMPANY "${GALYX_VENDOR_COMPANY}")
  string(REPLACE "\"" "\"\"" GALYX_FILE_DESCRIPTION "${description}")
  string(REPLACE "\"" "\"\"" GALYX_LEGAL_COPYRIGHT "${GALYX_LEGAL_COPYRIGHT}")
  set(GALYX_RC_NAME ${name})
  configure_file(${PROJECT_SOURCE_DIR}/res/windows/version.rc.in ${output} @ONLY)
endfunction()
galyx_configure_version_rc(galyx-updater "${GALYX_FILE_DESCRIPTION}" ${GALYX_VERSION_RC})
galyx_configure_version_rc(galyx-updater-cli "${GALYX_FILE_DESCRIPTION} (console)" ${GALYX_CLI_VERSION_RC})

if(WIN32 AND TARGET galyx-updater-cli)
  target_sources(galyx-updater-cli PRIVATE ${GALYX_CLI_VERSION_RC})
endif()
if(WIN32 AND TARGET galyx-updater)
  target_sources(galyx-updater PRIVATE ${GALYX_VERSION_RC})
endif()

if(WIN32 AND TARGET galyx-updater AND TARGET galyx-updater-cli)
  # galyx-updater-BUNDLE+PROGRAM-windows.zip: the window program and the
  # console updater, a short readme, the program's license and the notices of
  # what both executables link statically.
  set(_galyx_release_stage ${CMAKE_BINARY_DIR}/windows-release)
  set(_galyx_release_texts ${CMAKE_BINARY_DIR}/windows-release-texts)
  set(GALYX_WINDOWS_RELEASE_ZIP ${CMAKE_BINARY_DIR}/galyx-updater-${GALYX_PACKAGE_VERSION}-windows.zip)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/README.txt.in ${_galyx_release_texts}/README.txt @ONLY
                 NEWLINE_STYLE CRLF)
  configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${_galyx_release_texts}/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)

  # zlib, the GCC runtime and the mingw-w64 runtime are linked into each exe
  # (-static). Their notices as the toolchain's Debian packages carry them,
  # which are those projects' own: "what|package".
  string(REPLACE "_" "-" _galyx_deb_arch "${CMAKE_SYSTEM_PROCESSOR}")
  set(_galyx_static_parts
      "zlib (zlib license)|libz-mingw-w64-dev"
      "the GCC runtime libraries libstdc++ and libgcc (GPL 3 with the GCC Runtime Library Exception 3.1)|g++-mingw-w64-${_galyx_deb_arch}-posix"
      "the mingw-w64 runtime: its C runtime and winpthreads (ZPL 2.1 and the terms listed there)|mingw-w64-${_galyx_deb_arch}-dev")
  string(REPEAT "=" 72 _galyx_rule)
  set(_galyx_list "")
  set(_galyx_texts "")
  foreach(_galyx_part IN LISTS _galyx_static_parts)
    string(REPLACE "|" ";" _galyx_part "${_galyx_part}")
    list(GET _galyx_part 0 _galyx_what)
    list(GET _galyx_part 1 _galyx_package)
    set(_galyx_notice /usr/share/doc/${_galyx_package}/copyright)
    if(NOT EXISTS ${_galyx_notice})
      message(FATAL_ERROR "${_galyx_notice} not found: the release zip needs the notice of ${_galyx_what} "
                          "(Debian package ${_galyx_package})")
    endif()
    file(READ ${_galyx_notice} _galyx_notice_text)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_galyx_notice})
    string(APPEND _galyx_list "  - ${_galyx_what}\n")
    string(APPEND _galyx_texts "\n\n${_galyx_rule}\n${_galyx_what}\n(${_galyx_notice} of the Debian package ${_galyx_package})\n"
                               "${_galyx_rule}\n\n${_galyx_notice_text}")
  endforeach()
  string(CONCAT _galyx_notices "Third-party software in galyx-updater.exe and galyx-updater-cli.exe\n"
                     "===================================================================\n\n"
                     "galyx-updater.exe and galyx-updater-cli.exe are static executables. Linked into\n"
                     "each of them are:\n\n${_galyx_list}\n"
                     "Their copyright notices and licenses follow, as the Debian packages of\n"
                     "the toolchain that built this program state them.${_galyx_texts}")
  string(REPLACE "\r\n" "\n" _galyx_notices "${_galyx_notices}")
  string(REPLACE "\n" "\r\n" _galyx_notices "${_galyx_notices}")
  # Written as is (no @VAR@ expansion); replaced only when it changed.
  file(WRITE ${_galyx_release_texts}/THIRD-PARTY-NOTICES.txt.new "${_galyx_notices}")
  file(COPY_FILE ${_galyx_release_texts}/THIRD-PARTY-NOTICES.txt.new ${_galyx_release_texts}/THIRD-PARTY-NOTICES.txt
       ONLY_IF_DIFFERENT)

  # Packed again on every run (a few seconds): the commit time and the
  # signing variables are read when it runs (packaging/windows/ReleaseZip.cmake).
  add_custom_target(windows_release_zip
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DSTAGE=${_galyx_release_stage}
            -DZIP=${GALYX_WINDOWS_RELEASE_ZIP} -DSUMS=${CMAKE_BINARY_DIR}/SHA256SUMS -DSTRIP=${CMAKE_STRIP}
            "-DPROGRAMS=galyx-updater.exe=$<TARGET_FILE:galyx-updater>;galyx-updater-cli.exe=$<TARGET_FILE:galyx-updater-cli>"
            "-DTEXTS=${_galyx_release_texts}/README.txt;${_galyx_release_texts}/LICENSE.txt;${_galyx_release_texts}/THIRD-PARTY-NOTICES.txt"
            -P ${PROJECT_SOURCE_DIR}/packaging/windows/ReleaseZip.cmake
    BYPRODUCTS ${GALYX_WINDOWS_RELEASE_ZIP} ${CMAKE_BINARY_DIR}/SHA256SUMS
    DEPENDS galyx-updater galyx-updater-cli ${_galyx_release_texts}/README.txt ${_galyx_release_texts}/LICENSE.txt
            ${_galyx_release_texts}/THIRD-PARTY-NOTICES.txt
    COMMENT "Packing ${GALYX_WINDOWS_RELEASE_ZIP}"
    VERBATIM)
endif()

# --- Linux: programs, desktop entry, metainfo, icons, udev rule, manual pages,
# bash completion, Debian package ---
if(NOT WIN32)
  foreach(_galyx_program galyx-updater galyx-updater-cli)
    if(TARGET ${_galyx_program})
      install(TARGETS ${_galyx_program} RUNTIME DESTINATION bin)
    endif()
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/galyx-updater.desktop DESTINATION share/applications)
  # bash-completion loads a command's completion from this folder by its name.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/bash-completion/galyx-updater-cli
          DESTINATION share/bash-completion/completions)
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

  # Manual pages, written by hand in packaging/man, installed gzip -9n
  # compressed under share/man/manN (N from the name). One line per page.
  set(GALYX_MAN_PAGES
      galyx-updater.1
      galyx-updater-cli.1)
  find_program(GALYX_GZIP gzip REQUIRED)
  set(_galyx_doc_dir ${CMAKE_BINARY_DIR}/doc)
  set(_galyx_docs)
  foreach(_galyx_page IN LISTS GALYX_MAN_PAGES)
    string(REGEX MATCH "[0-9]$" _galyx_section "${_galyx_page}")
    set(_galyx_out ${_galyx_doc_dir}/man/${_galyx_page})
    add_custom_command(
      OUTPUT ${_galyx_out}.gz
      COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/man/${_galyx_page} ${_galyx_out}
      COMMAND ${GALYX_GZIP} -9nf ${_galyx_out}
      DEPENDS ${PROJECT_SOURCE_DIR}/packaging/man/${_galyx_page}
      COMMENT "Compressing the manual page ${_galyx_page}"
      VERBATIM)
    list(APPEND _galyx_docs ${_galyx_out}.gz)
    install(FILES ${_galyx_out}.gz DESTINATION share/man/man${_galyx_section})
  endforeach()

  # The package's changelog: the dpkg changelog format made from CHANGELOG.md.
  # Its version has no Debian revision, so Debian tools take the package for
  # a native one, whose changelog is changelog.gz (not changelog.Debian.gz).
  add_custom_command(
    OUTPUT ${_galyx_doc_dir}/changelog.gz
    COMMAND ${CMAKE_COMMAND} -DCHANGELOG=${PROJECT_SOURCE_DIR}/CHANGELOG.md -DOUTPUT=${_galyx_doc_dir}/changelog.gz
            -DPACKAGE=galyx-updater -DBUNDLE_VERSION=${GALYX_RELEASE_VERSION} -DPROGRAM_VERSION=${PROJECT_VERSION}
            -DMAINTAINER=${GALYX_MAINTAINER} -DGZIP=${GALYX_GZIP}
            -P ${PROJECT_SOURCE_DIR}/packaging/debian/DebianChangelog.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/packaging/debian/DebianChangelog.cmake
    COMMENT "Writing the package's changelog from CHANGELOG.md"
    VERBATIM)
  list(APPEND _galyx_docs ${_galyx_doc_dir}/changelog.gz)

  # The copyright file in the machine-readable format, its terms from LICENSE:
  # the lines after the copyright line, indented, blank lines as " .".
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE _galyx_license)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
  if(NOT _galyx_license MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(.*[^\n])\n*$")
    message(FATAL_ERROR "LICENSE has no \"Copyright (c) ...\" line followed by the terms")
  endif()
  set(GALYX_COPYRIGHT_HOLDER "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "\n\n" "\n.\n" GALYX_LICENSE_TERMS "${CMAKE_MATCH_2}")
  string(REGEX REPLACE "\n" "\n " GALYX_LICENSE_TERMS " ${GALYX_LICENSE_TERMS}")
  if(GALYX_BUNDLE)
    set(GALYX_BUNDLE_COMMENT "The firmware and display files embedded in usr/bin/galyx-updater and
 usr/bin/galyx-updater-cli come from the vendor's bundle; this file does not
 cover them.")
  else()
    set(GALYX_BUNDLE_COMMENT "The sample bundle embedded in usr/bin/galyx-updater and
 usr/bin/galyx-updater-cli is made at build time by the program's own tool and
 falls under the terms below.")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in ${_galyx_doc_dir}/copyright @ONLY)

  # The AppStream metainfo of the window program, named by its component id:
  # the vendor's domain reversed, then galyx_updater (com.example.galyx_updater
  # for example.com), so the id is the vendor's own and stays the same from one
  # release to the next. Hyphens become underscores and a label that begins
  # with a digit gets one in front, as AppStream asks of an id.
  string(TOLOWER "${GALYX_VENDOR_DOMAIN}" _galyx_domain)
  if(NOT _galyx_domain MATCHES "^[a-z0-9-]+(\\.[a-z0-9-]+)+$")
    message(FATAL_ERROR "GALYX_VENDOR_DOMAIN \"${GALYX_VENDOR_DOMAIN}\" is not a domain name such as example.com")
  endif()
  string(REPLACE "." ";" _galyx_labels "${_galyx_domain}")
  list(REVERSE _galyx_labels)
  set(_galyx_id_parts)
  foreach(_galyx_label IN LISTS _galyx_labels ITEMS galyx_updater)
    string(REPLACE "-" "_" _galyx_label "${_galyx_label}")
    if(_galyx_label MATCHES "^[0-9]")
      set(_galyx_label "_${_galyx_label}")
    endif()
    list(APPEND _galyx_id_parts ${_galyx_label})
  endforeach()
  list(JOIN _galyx_id_parts "." _galyx_id)
  # In the cache for the packaging tests, which read it from there.
  set(GALYX_APPSTREAM_ID "${_galyx_id}" CACHE INTERNAL "AppStream component id of the window program")
  if(GALYX_VENDOR_COMPANY)
    set(_galyx_developer "${GALYX_VENDOR_COMPANY}")
  else()
    set(_galyx_developer "VARNEX")
  endif()
  set(GALYX_METAINFO ${CMAKE_BINARY_DIR}/metainfo/${GALYX_APPSTREAM_ID}.metainfo.xml)
  set(_galyx_appstream ${PROJECT_SOURCE_DIR}/packaging/appstream)
  add_custom_command(
    OUTPUT ${GALYX_METAINFO}
    COMMAND ${CMAKE_COMMAND} -DTEMPLATE=${_galyx_appstream}/galyx-updater.metainfo.xml.in -DOUTPUT=${GALYX_METAINFO}
            -DCHANGELOG=${PROJECT_SOURCE_DIR}/CHANGELOG.md -DID=${GALYX_APPSTREAM_ID} -DDEVELOPER=${_galyx_developer}
            -DPROGRAM_VERSION=${PROJECT_VERSION} -DBUNDLE_VERSION=${GALYX_RELEASE_VERSION}
            -P ${_galyx_appstream}/Metainfo.cmake
    DEPENDS ${_galyx_appstream}/galyx-updater.metainfo.xml.in ${_galyx_appstream}/Metainfo.cmake
            ${PROJECT_SOURCE_DIR}/CHANGELOG.md
    COMMENT "Writing the AppStream metainfo ${GALYX_APPSTREAM_ID}.metainfo.xml"
    VERBATIM)
  list(APPEND _galyx_docs ${GALYX_METAINFO})
  install(FILES ${GALYX_METAINFO} DESTINATION share/metainfo)

  add_custom_target(galyx_docs ALL DEPENDS ${_galyx_docs})
  install(FILES ${_galyx_doc_dir}/copyright ${_galyx_doc_dir}/changelog.gz DESTINATION share/doc/galyx-updater)

  include(${PROJECT_SOURCE_DIR}/packaging/CPack.cmake)
endif()
