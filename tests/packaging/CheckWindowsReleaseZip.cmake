# The target windows_release_zip packs galyx-updater-BUNDLE+PROGRAM-windows.zip
# with exactly the two executables (the window program and the console
# updater), the readme, the program's license and the notices of what the
# executables link statically (zlib, the GCC runtime, the mingw-w64 runtime),
# each text with Windows line ends. Each executable is stripped of its debug
# information, carries its own version resource and imports nothing but
# system DLLs (OBJDUMP reads the import tables).
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/PackagingChecks.cmake)
galyx_fresh_folder(${WORK_DIR})

set(bundle "${BUNDLE}")
if(NOT bundle)
  set(bundle "${SAMPLE_BUNDLE}")
endif()
galyx_bundle_version(${bundle} ${WORK_DIR}/bundle bundle_version)

galyx_run(out ${CMAKE_COMMAND} --build ${BUILD_DIR} --target windows_release_zip)
set(zip ${BUILD_DIR}/galyx-updater-${bundle_version}+${PROGRAM_VERSION}-windows.zip)
if(NOT EXISTS ${zip})
  file(GLOB made ${BUILD_DIR}/*.zip)
  galyx_fail("windows_release_zip did not make ${zip}; there is: ${made}")
endif()
set(unpacked ${WORK_DIR}/zip)
galyx_fresh_folder(${unpacked})
galyx_run(out ${CMAKE_COMMAND} -E chdir ${unpacked} ${CMAKE_COMMAND} -E tar xf ${zip})
file(GLOB_RECURSE found RELATIVE ${unpacked} LIST_DIRECTORIES false ${unpacked}/*)
list(SORT found)
set(expected LICENSE.txt README.txt THIRD-PARTY-NOTICES.txt galyx-updater-cli.exe galyx-updater.exe)
if(NOT found STREQUAL expected)
  galyx_fail("the zip holds ${found}, expected ${expected}")
endif()

# The DLLs every Windows installation has; anything else (a toolchain runtime
# such as libstdc++-6.dll or libwinpthread-1.dll, zlib1.dll) would have to
# travel with the executables.
set(system_dlls advapi32.dll bcrypt.dll cfgmgr32.dll comctl32.dll comdlg32.dll gdi32.dll hid.dll kernel32.dll
                msvcrt.dll ntdll.dll ole32.dll oleaut32.dll setupapi.dll shell32.dll shlwapi.dll user32.dll
                uxtheme.dll winusb.dll ws2_32.dll)
set(objdump "${OBJDUMP}")
if(NOT objdump)
  find_program(found_objdump NAMES x86_64-w64-mingw32-objdump objdump)
  set(objdump "${found_objdump}")
endif()
if(NOT objdump)
  galyx_fail("no objdump to read the executables' import tables")
endif()
# A text as the UTF-16LE bytes (hex) a compiled resource holds it in.
function(utf16_hex text out)
  string(HEX "${text}" ascii)
  string(REGEX REPLACE "(..)" "\\100" wide "${ascii}")
  set(${out} "${wide}" PARENT_SCOPE)
endfunction()
foreach(exe galyx-updater.exe galyx-updater-cli.exe)
  galyx_run(headers ${objdump} -p -h ${unpacked}/${exe})
  string(REGEX MATCHALL "DLL Name: [^\n]*" imports "${headers}")
  if(NOT imports)
    galyx_fail("${exe}: objdump shows no imported DLL:\n${headers}")
  endif()
  foreach(import IN LISTS imports)
    string(REGEX REPLACE "^DLL Name: *" "" dll "${import}")
    string(STRIP "${dll}" dll)
    string(TOLOWER "${dll}" dll_lower)
    if(NOT dll_lower IN_LIST system_dlls)
      galyx_fail("${exe} imports ${dll}, which is not a system DLL: ${imports}")
    endif()
  endforeach()
  if(headers MATCHES "[ \t]\\.debug_[a-z_]+")
    galyx_fail("${exe} in the zip still has debug sections:\n${headers}")
  endif()
  # Its own version resource: its file name as the compiled resource spells it.
  file(READ ${unpacked}/${exe} bytes HEX)
  utf16_hex("${exe}" name_hex)
  string(FIND "${bytes}" "${name_hex}" at)
  if(at LESS 0)
    galyx_fail("${exe} carries no version resource naming it")
  endif()
endforeach()

# Windows line ends throughout: no line feed without its carriage return.
# (Read as bytes: file(READ) drops carriage returns from text.)
foreach(text LICENSE.txt README.txt THIRD-PARTY-NOTICES.txt)
  file(READ ${unpacked}/${text} bytes HEX)
  string(REGEX REPLACE "(..)" "\\1 " bytes "${bytes}")
  string(REPLACE "0d 0a " "" bytes "${bytes}")
  string(FIND "${bytes}" "0a " at)
  if(at GREATER_EQUAL 0)
    galyx_fail("${text} has a line feed without a carriage return")
  endif()
endforeach()

file(READ ${SOURCE_DIR}/LICENSE license)
file(READ ${unpacked}/LICENSE.txt license_txt)
if(NOT license_txt STREQUAL license)
  galyx_fail("LICENSE.txt is not the project's LICENSE")
endif()

file(READ ${unpacked}/README.txt readme)
string(FIND "${readme}" "version ${PROGRAM_VERSION}" at)
if(at LESS 0)
  galyx_fail("README.txt does not name the program's version ${PROGRAM_VERSION}:\n${readme}")
endif()

# Each notice whole, as the toolchain's package states it, and the terms
# that matter to a static executable among them.
file(READ ${unpacked}/THIRD-PARTY-NOTICES.txt notices)
foreach(package libz-mingw-w64-dev g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev)
  file(READ /usr/share/doc/${package}/copyright notice)
  string(FIND "${notices}" "${notice}" at)
  if(at LESS 0)
    galyx_fail("THIRD-PARTY-NOTICES.txt lacks the notice of ${package}")
  endif()
endforeach()
foreach(term "License: Zlib" "GCC RUNTIME LIBRARY EXCEPTION" "License: ZPL-2.1" "mingw-w64-libraries/winpthreads/*")
  string(FIND "${notices}" "${term}" at)
  if(at LESS 0)
    galyx_fail("THIRD-PARTY-NOTICES.txt lacks \"${term}\"")
  endif()
endforeach()
