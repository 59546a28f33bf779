# The Windows program asks for no elevation: its manifest requests asInvoker
# without UI access, and the resource script embeds it as the process
# manifest (resource 1 of type 24).
include(${CMAKE_CURRENT_LIST_DIR}/PackagingChecks.cmake)
file(READ ${SOURCE_DIR}/res/windows/galyx.manifest manifest)
string(REGEX MATCHALL "<requestedExecutionLevel[^>]*>" levels "${manifest}")
list(LENGTH levels n)
if(NOT n EQUAL 1)
  galyx_fail("the manifest has ${n} requestedExecutionLevel elements:\n${manifest}")
endif()
if(NOT levels MATCHES "level=\"asInvoker\"")
  galyx_fail("the manifest does not request asInvoker: ${levels}")
endif()
if(NOT levels MATCHES "uiAccess=\"false\"")
  galyx_fail("the manifest does not set uiAccess=\"false\": ${levels}")
endif()
if(manifest MATCHES "requireAdministrator|highestAvailable")
  galyx_fail("the manifest mentions an elevated level:\n${manifest}")
endif()

file(STRINGS ${SOURCE_DIR}/res/windows/galyx.rc rc_lines REGEX "galyx\\.manifest")
if(NOT rc_lines MATCHES "^[ \t]*1[ \t]+(24|RT_MANIFEST)[ \t]+\"galyx\\.manifest\"")
  galyx_fail("galyx.rc does not embed galyx.manifest as resource 1 of type 24: ${rc_lines}")
endif()
