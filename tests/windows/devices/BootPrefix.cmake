# Boots the device tests' Wine prefix once: cmake -DPREFIX=dir -P BootPrefix.cmake
# Drivers installed right after the first boot are lost unless the boot has
# finished writing the registry: the prefix's server is waited for.
if(EXISTS ${PREFIX}/system.reg)
  return()
endif()
set(ENV{WINEPREFIX} ${PREFIX})
set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=")
execute_process(COMMAND wineboot -i RESULT_VARIABLE booted OUTPUT_QUIET ERROR_QUIET)
execute_process(COMMAND wineserver -w)
if(NOT booted EQUAL 0 OR NOT EXISTS ${PREFIX}/system.reg)
  message(FATAL_ERROR "wineboot could not set up ${PREFIX}")
endif()
