# The bash completion of galyx-updater-cli, sourced in bash after
# bash-completion's helpers and asked as bash asks it after Tab: the commands
# first, then each command's own options, every option once, nothing where the
# user types a value. The options offered for each command are also those its
# usage line in `galyx-updater-cli --help` (CLI, the built program) names.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/PackagingChecks.cmake)
find_program(BASH bash)
set(helpers /usr/share/bash-completion/bash_completion)
if(NOT BASH OR NOT EXISTS ${helpers})
  galyx_skip("bash or ${helpers} not found (Debian package bash-completion)")
  return()
endif()
set(completion ${SOURCE_DIR}/packaging/bash-completion/galyx-updater-cli)

# The sorted completions offered for `typed` (the cursor at its end).
function(completions typed out_var)
  execute_process(COMMAND ${BASH} --norc --noprofile ${CMAKE_CURRENT_LIST_DIR}/complete.bash ${helpers} ${completion}
                          "${typed}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
    galyx_fail("completing \"${typed}\" (exit ${rc}):\n${out}${err}")
  endif()
  string(STRIP "${out}" out)
  string(REPLACE "\n" ";" out "${out}")
  list(SORT out)
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

# What is typed, then what is offered (sorted, space-separated; empty: nothing).
set(cases
  "galyx-updater-cli |history info list recover update watch"
  "galyx-updater-cli -|--help --version"
  "galyx-updater-cli --v|--version"
  "galyx-updater-cli re|recover"
  "galyx-updater-cli update |--all --json --location --wait"
  "galyx-updater-cli update --all |--json --wait"
  "galyx-updater-cli update --location |"
  "galyx-updater-cli update --location usb-1 |--json --wait"
  "galyx-updater-cli update --wait |"
  "galyx-updater-cli update --wait 30 --j|--json"
  "galyx-updater-cli update --json --all --wait 5 |"
  "galyx-updater-cli recover |--all --location --yes"
  "galyx-updater-cli recover --yes |--all --location"
  "galyx-updater-cli list |--json"
  "galyx-updater-cli list --json |"
  "galyx-updater-cli info |--json"
  "galyx-updater-cli watch |--json"
  "galyx-updater-cli h|history"
  "galyx-updater-cli history |--csv --json --serial --since"
  "galyx-updater-cli history --json |--serial --since"
  "galyx-updater-cli history --csv --serial GX1 |--since"
  "galyx-updater-cli history --serial |"
  "galyx-updater-cli history --since |"
  "galyx-updater-cli history --since=2026-12-18 |--csv --json --serial"
  "galyx-updater-cli --help |"
  "galyx-updater-cli unknown |")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 typed)
  list(GET parts 1 expected)
  string(REPLACE " " ";" expected "${expected}")
  completions("${typed}" offered)
  if(NOT offered STREQUAL expected)
    list(JOIN offered " " offered)
    list(JOIN expected " " expected)
    galyx_fail("completing \"${typed}\" offers \"${offered}\", expected \"${expected}\"")
  endif()
endforeach()

# Against the program itself: every command of the usage, with its options.
if(NOT EXISTS "${CLI}")
  galyx_fail("the console updater ${CLI} is not built")
endif()
galyx_run(usage ${CLI} --help)
string(REGEX MATCHALL "galyx-updater-cli [a-z]+[^\n]*" usage_lines "${usage}")
set(commands)
foreach(line IN LISTS usage_lines)
  string(REGEX MATCH "^galyx-updater-cli ([a-z]+)" _ "${line}")
  set(command ${CMAKE_MATCH_1})
  list(APPEND commands ${command})
  string(REGEX MATCHALL "--[a-z]+" options "${line}")
  list(SORT options)
  completions("galyx-updater-cli ${command} " offered)
  if(NOT offered STREQUAL options)
    list(JOIN offered " " offered)
    list(JOIN options " " options)
    galyx_fail("completing \"galyx-updater-cli ${command} \" offers \"${offered}\"; "
               "its usage line names \"${options}\":\n${line}")
  endif()
endforeach()
list(SORT commands)
completions("galyx-updater-cli " offered)
if(NOT commands OR NOT offered STREQUAL commands)
  list(JOIN offered " " offered)
  list(JOIN commands " " commands)
  galyx_fail("the completion offers the commands \"${offered}\"; the usage names \"${commands}\":\n${usage}")
endif()
