# packaging/debian/DebianChangelog.cmake turns CHANGELOG.md into the package's
# changelog: one dpkg entry per release, newest first, Unreleased left out,
# dates with the right weekday (date(1) is the judge), bullets wrapped below
# 80 columns; and it refuses a file whose newest release is not the
# program's version, or that it could not render faithfully.
include(${CMAKE_CURRENT_LIST_DIR}/PackagingChecks.cmake)
find_program(DPKG_PARSECHANGELOG dpkg-parsechangelog)
find_program(DATE date REQUIRED)
if(NOT DPKG_PARSECHANGELOG)
  galyx_skip("dpkg-parsechangelog not found (Debian package dpkg-dev)")
  return()
endif()
galyx_fresh_folder(${WORK_DIR})
find_program(GZIP_PROGRAM gzip REQUIRED)
set(script ${SOURCE_DIR}/packaging/debian/DebianChangelog.cmake)

# Runs the script on `markdown`; rc and the written text (or the error) come back.
function(convert name markdown program_version out_rc out_text)
  file(WRITE ${WORK_DIR}/${name}.md "${markdown}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DCHANGELOG=${WORK_DIR}/${name}.md -DOUTPUT=${WORK_DIR}/${name}/changelog.gz
            -DPACKAGE=galyx-updater -DBUNDLE_VERSION=1.62 -DPROGRAM_VERSION=${program_version}
            "-DMAINTAINER=Release Desk <releases@example.com>" -DGZIP=${GZIP_PROGRAM} -P ${script}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${out_rc} ${rc} PARENT_SCOPE)
  if(rc EQUAL 0)
    galyx_read_gzip_9n(${WORK_DIR}/${name}/changelog.gz text)
    set(${out_text} "${text}" PARENT_SCOPE)
  else()
    set(${out_text} "${out}${err}" PARENT_SCOPE)
  endif()
endfunction()

set(good [=[
# Changelog

Prose before the releases is left out.

## [Unreleased]

### Added

- Not released yet.

## [1.1.0] - 2024-02-29

### Added

- A bullet long enough to need wrapping, which names `galyx-bundle check` in code marks and keeps its semicolon; it
  goes on in an indented line that belongs to the same bullet.
- A second bullet.

### Changed

### Fixed

- A fix.

## [1.0.0] - 2023-01-01

### Added

- The first release.

[1.1.0]: https://example.com/compare/1.0.0...1.1.0
]=])
convert(good "${good}" 1.1.0 rc text)
if(NOT rc EQUAL 0)
  galyx_fail("the good changelog was refused:\n${text}")
endif()
file(WRITE ${WORK_DIR}/good.changelog "${text}")
galyx_run(parsed ${DPKG_PARSECHANGELOG} -l ${WORK_DIR}/good.changelog --format rfc822 --all)
string(REGEX MATCHALL "\nVersion: [^\n]*" versions "\n${parsed}")
string(REGEX MATCHALL "\nDate: [^\n]*" dates "\n${parsed}")
string(REGEX MATCHALL "\nMaintainer: [^\n]*" maintainers "\n${parsed}")
if(NOT versions STREQUAL "\nVersion: 1.62+1.1.0;\nVersion: 1.62+1.0.0")
  galyx_fail("entries ${versions}, expected 1.62+1.1.0 then 1.62+1.0.0:\n${text}")
endif()
galyx_run(date_new ${DATE} -u -R -d 2024-02-29)
galyx_run(date_old ${DATE} -u -R -d 2023-01-01)
string(STRIP "${date_new}" date_new)
string(STRIP "${date_old}" date_old)
if(NOT dates STREQUAL "\nDate: ${date_new};\nDate: ${date_old}")
  galyx_fail("entry dates ${dates}, expected ${date_new} and ${date_old}")
endif()
if(NOT maintainers STREQUAL "\nMaintainer: Release Desk <releases@example.com>;\nMaintainer: Release Desk <releases@example.com>")
  galyx_fail("entry maintainers ${maintainers}")
endif()

string(REGEX REPLACE "[ \n]+" " " flat "${text}")
foreach(expected
    "galyx-updater (1.62+1.1.0) stable; urgency=medium"
    " * Carries the firmware bundle 1.62. * Added: - A bullet long enough"
    "names galyx-bundle check in code marks and keeps its semicolon; it goes on in an indented line that belongs to the same bullet. - A second bullet. * Fixed: - A fix. --"
    " * Added: - The first release. --")
  string(FIND "${flat}" "${expected}" at)
  if(at LESS 0)
    galyx_fail("the changelog lacks \"${expected}\":\n${text}")
  endif()
endforeach()
foreach(absent "Not released yet" "Prose before" "Changed:" "example.com/compare" "`")
  string(FIND "${text}" "${absent}" at)
  if(at GREATER_EQUAL 0)
    galyx_fail("the changelog holds \"${absent}\":\n${text}")
  endif()
endforeach()
string(ASCII 1 semicolon)
string(REPLACE ";" "${semicolon}" lines "${text}")
string(REPLACE "\n" ";" lines "${lines}")
foreach(line IN LISTS lines)
  string(LENGTH "${line}" length)
  if(length GREATER 80 AND NOT line MATCHES "^ -- ")
    galyx_fail("a line of ${length} columns: ${line}")
  endif()
endforeach()

# Refused, each with the reason named.
set(first_release "## [1.0.0] - 2023-01-01\n\n### Added\n\n- First.\n")
set(bad_names
    older_than_program no_date bullet_outside_section empty_release only_unreleased bad_version_name twice)
set(bad_older_than_program "## [1.0.0] - 2023-01-01\n\n### Added\n\n- First.\n")
set(bad_older_than_program_says "the newest release is 1.0.0")
set(bad_no_date "## [1.1.0]\n\n### Added\n\n- Something.\n")
set(bad_no_date_says "has no date")
set(bad_bullet_outside_section "## [1.1.0] - 2024-02-29\n\n- Something.\n")
set(bad_bullet_outside_section_says "a bullet outside")
set(bad_empty_release "## [1.1.0] - 2024-02-29\n\n### Added\n\n### Fixed\n\n${first_release}")
set(bad_empty_release_says "lists no changes")
set(bad_only_unreleased "## [Unreleased]\n\n### Added\n\n- Something.\n")
set(bad_only_unreleased_says "has no release section")
set(bad_bad_version_name "## [1.1] - 2024-02-29\n\n### Added\n\n- Something.\n")
set(bad_bad_version_name_says "is not MAJOR.MINOR.PATCH")
set(bad_twice "## [1.1.0] - 2024-02-29\n\n### Added\n\n- One.\n\n## [1.1.0] - 2024-01-01\n\n### Added\n\n- Two.\n")
set(bad_twice_says "release 1.1.0 appears twice")
foreach(name IN LISTS bad_names)
  convert(${name} "${bad_${name}}" 1.1.0 rc text)
  if(rc EQUAL 0)
    galyx_fail("${name}: accepted:\n${text}")
  endif()
  string(REGEX REPLACE "[ \n]+" " " flat "${text}")
  string(FIND "${flat}" "${bad_${name}_says}" at)
  if(at LESS 0)
    galyx_fail("${name}: the error does not say \"${bad_${name}_says}\":\n${text}")
  endif()
endforeach()
