# cmake --install puts exactly the window program and the console updater,
# the desktop entry, the AppStream metainfo, the icons, the udev rule, both
# manual pages, the console updater's bash completion and the copyright and
# changelog where a desktop, a software centre, udev, man, bash-completion and
# Debian look for them: once into a plain prefix, once staged with DESTDIR
# under /usr as the package does.
include(${CMAKE_CURRENT_LIST_DIR}/PackagingChecks.cmake)
galyx_fresh_folder(${WORK_DIR})
galyx_appstream_id(${BUILD_DIR} appstream_id)

set(expected
  bin/galyx-updater
  bin/galyx-updater-cli
  lib/udev/rules.d/70-galyx.rules
  share/applications/galyx-updater.desktop
  share/bash-completion/completions/galyx-updater-cli
  share/doc/galyx-updater/changelog.gz
  share/doc/galyx-updater/copyright
  share/icons/hicolor/16x16/apps/galyx-updater.png
  share/icons/hicolor/256x256/apps/galyx-updater.png
  share/icons/hicolor/32x32/apps/galyx-updater.png
  share/icons/hicolor/48x48/apps/galyx-updater.png
  share/man/man1/galyx-updater-cli.1.gz
  share/man/man1/galyx-updater.1.gz
  share/metainfo/${appstream_id}.metainfo.xml)

function(check_tree root)
  file(GLOB_RECURSE found RELATIVE ${root} LIST_DIRECTORIES false ${root}/*)
  list(SORT found)
  if(NOT found STREQUAL expected)
    string(REPLACE ";" "\n  " f "${found}")
    string(REPLACE ";" "\n  " e "${expected}")
    galyx_fail("installed files below ${root}:\n  ${f}\nexpected:\n  ${e}")
  endif()

  foreach(program galyx-updater galyx-updater-cli)
    execute_process(COMMAND test -x ${root}/bin/${program} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      galyx_fail("${root}/bin/${program} is not executable")
    endif()
  endforeach()
  galyx_run(version ${root}/bin/galyx-updater-cli --version)
  if(NOT version STREQUAL "galyx-updater-cli ${PROGRAM_VERSION}\n")
    galyx_fail("the installed galyx-updater-cli --version prints: ${version}")
  endif()

  file(READ ${root}/share/applications/galyx-updater.desktop entry)
  string(REGEX MATCH "^[^\n]*" first "${entry}")
  if(NOT first STREQUAL "[Desktop Entry]")
    galyx_fail("the desktop entry does not begin with [Desktop Entry]: ${first}")
  endif()
  foreach(line "Type=Application" "Name=VARNEX gaLyx Firmware Updater" "Exec=galyx-updater"
               "Icon=galyx-updater" "Terminal=false" "Categories=Utility;")
    galyx_expect_line("${entry}" "${line}" "the desktop entry")
  endforeach()

  foreach(size 16 32 48 256)
    galyx_png_size(${root}/share/icons/hicolor/${size}x${size}/apps/galyx-updater.png w h)
    if(NOT w EQUAL size OR NOT h EQUAL size)
      galyx_fail("the ${size}x${size} icon is ${w}x${h}")
    endif()
  endforeach()

  file(READ ${root}/lib/udev/rules.d/70-galyx.rules rules)
  galyx_expect_line("${rules}"
    [[SUBSYSTEM=="usb", ATTR{idVendor}=="04d8", ATTR{idProduct}=="fe0b", TAG+="uaccess"]] "the udev rule")
  galyx_expect_line("${rules}"
    [[SUBSYSTEM=="hidraw", ATTRS{idVendor}=="04d8", ATTRS{idProduct}=="003c", TAG+="uaccess"]] "the udev rule")
  # Nothing but comments, blank lines and those two rules: no MODE or GROUP
  # that would open the device to every user.
  string(REPLACE "\n" ";" lines "${rules}")
  set(rule_count 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*(#|$)")
      continue()
    endif()
    math(EXPR rule_count "${rule_count} + 1")
    if(line MATCHES "MODE|GROUP|OWNER|RUN")
      galyx_fail("the udev rule widens access beyond the seat: ${line}")
    endif()
  endforeach()
  if(NOT rule_count EQUAL 2)
    galyx_fail("the udev rule file holds ${rule_count} rules, not the two identities")
  endif()

  # The manual pages as written, compressed.
  foreach(name galyx-updater galyx-updater-cli)
    galyx_read_gzip_9n(${root}/share/man/man1/${name}.1.gz page)
    file(READ ${SOURCE_DIR}/packaging/man/${name}.1 source_page)
    if(NOT page STREQUAL source_page)
      galyx_fail("share/man/man1/${name}.1.gz is not packaging/man/${name}.1")
    endif()
  endforeach()

  # The completion as written, under the command's name.
  file(READ ${root}/share/bash-completion/completions/galyx-updater-cli completion)
  file(READ ${SOURCE_DIR}/packaging/bash-completion/galyx-updater-cli source_completion)
  if(NOT completion STREQUAL source_completion)
    galyx_fail("share/bash-completion/completions/galyx-updater-cli is not packaging/bash-completion/galyx-updater-cli")
  endif()
  # ...where bash-completion's loader finds it, with the tree's share folder
  # among the data folders.
  if(EXISTS /usr/share/bash-completion/bash_completion)
    string(CONCAT script "source /usr/share/bash-completion/bash_completion && "
                         "__load_completion galyx-updater-cli && complete -p galyx-updater-cli")
    execute_process(COMMAND env -i PATH=/usr/bin:/bin XDG_DATA_DIRS=${root}/share bash --norc --noprofile -c "${script}"
                    RESULT_VARIABLE rc OUTPUT_VARIABLE loaded ERROR_VARIABLE err)
    if(NOT rc EQUAL 0 OR NOT loaded MATCHES "complete -F [^ ]+ galyx-updater-cli")
      galyx_fail("bash-completion does not load the completion of galyx-updater-cli from ${root}/share (exit ${rc}):\n"
                 "${loaded}${err}")
    endif()
  else()
    message("bash-completion not installed: its loader was not tried")
  endif()

  # The metainfo: named by its component id, launching the desktop entry,
  # with the program's release.
  file(READ ${root}/share/metainfo/${appstream_id}.metainfo.xml metainfo)
  foreach(element "<id>${appstream_id}</id>" "<launchable type=\"desktop-id\">galyx-updater.desktop</launchable>"
                  "<metadata_license>MIT</metadata_license>" "<project_license>MIT</project_license>")
    string(FIND "${metainfo}" "${element}" at)
    if(at LESS 0)
      galyx_fail("the metainfo file lacks ${element}:\n${metainfo}")
    endif()
  endforeach()
  string(REPLACE "." "\\." version_pattern "${PROGRAM_VERSION}")
  if(NOT metainfo MATCHES "<release version=\"${version_pattern}\" date=\"([0-9-]+)\"")
    galyx_fail("the metainfo file has no release ${PROGRAM_VERSION}:\n${metainfo}")
  endif()
  set(date ${CMAKE_MATCH_1})
  file(READ ${SOURCE_DIR}/CHANGELOG.md changelog)
  string(FIND "${changelog}" "\n## [${PROGRAM_VERSION}] - ${date}\n" at)
  if(at LESS 0)
    galyx_fail("the metainfo file's release ${PROGRAM_VERSION} of ${date} is not CHANGELOG.md's")
  endif()

  # The copyright file: machine-readable, with LICENSE's holder and terms.
  set(doc ${root}/share/doc/galyx-updater)
  file(READ ${doc}/copyright copyright)
  string(REGEX MATCH "^[^\n]*" first "${copyright}")
  if(NOT first STREQUAL "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
    galyx_fail("the copyright file is not in the machine-readable format: ${first}")
  endif()
  galyx_expect_line("${copyright}" "Files: *" "the copyright file")
  galyx_expect_line("${copyright}" "Copyright: 2026 The gaLyx updater authors" "the copyright file")
  galyx_expect_line("${copyright}" "License: Expat" "the copyright file")
  file(STRINGS ${SOURCE_DIR}/LICENSE license_lines)
  foreach(line IN LISTS license_lines)
    if(line MATCHES "^(Permission|The above|THE SOFTWARE|SOFTWARE\\.)")
      galyx_expect_line("${copyright}" " ${line}" "the copyright file")
    endif()
  endforeach()

  # The changelog: the package's entries as Debian tools read them.
  galyx_read_gzip_9n(${doc}/changelog.gz changelog)
  string(REGEX MATCH "^[^\n]*" first "${changelog}")
  if(NOT first MATCHES "^galyx-updater \\([0-9]+\\.[0-9]+\\+([^)]+)\\) " OR NOT CMAKE_MATCH_1 STREQUAL PROGRAM_VERSION)
    galyx_fail("the changelog does not begin with the program's release ${PROGRAM_VERSION}: ${first}")
  endif()
endfunction()

galyx_run(out ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix)
check_tree(${WORK_DIR}/prefix)

galyx_run(out ${CMAKE_COMMAND} -E env DESTDIR=${WORK_DIR}/destdir ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr)
check_tree(${WORK_DIR}/destdir/usr)
