# The package's maintainer scripts against a stand-in udevadm that records
# its arguments: the postinst triggers the instrument's two USB identities
# (and the devices below them) and nothing else; the postrm reloads the rules
# when the package is removed.
include(${CMAKE_CURRENT_LIST_DIR}/PackagingChecks.cmake)
find_program(SH sh REQUIRED)
galyx_fresh_folder(${WORK_DIR})
set(log ${WORK_DIR}/udevadm.log)
# One plugged-in device of each identity, and the other devices of the vendor
# the dry run would list without the product filter.
file(WRITE ${WORK_DIR}/bin/udevadm "#!/bin/sh
echo \"$*\" >> '${log}'
case \"$*\" in
  *--dry-run*idVendor=04d8*idProduct=fe0b*) echo /sys/devices/pci0000:00/usb1/1-1 ;;
  *--dry-run*idVendor=04d8*idProduct=003c*) echo /sys/devices/pci0000:00/usb1/1-2 ;;
  *--dry-run*idVendor=04d8*) echo /sys/devices/pci0000:00/usb1/1-1; echo /sys/devices/pci0000:00/usb1/1-3 ;;
esac
exit 0
")
file(CHMOD ${WORK_DIR}/bin/udevadm PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

function(run_script script)
  file(REMOVE ${log})
  file(TOUCH ${log})
  galyx_run(out ${CMAKE_COMMAND} -E env "PATH=${WORK_DIR}/bin:$ENV{PATH}" ${SH} -e ${SOURCE_DIR}/packaging/debian/${script} ${ARGN})
endfunction()

run_script(postinst configure)
file(READ ${log} calls)
string(STRIP "${calls}" calls)
set(expected "control --reload-rules
trigger --dry-run --verbose --subsystem-match=usb --attr-match=idVendor=04d8 --attr-match=idProduct=fe0b
trigger --parent-match=/sys/devices/pci0000:00/usb1/1-1
trigger --dry-run --verbose --subsystem-match=usb --attr-match=idVendor=04d8 --attr-match=idProduct=003c
trigger --parent-match=/sys/devices/pci0000:00/usb1/1-2")
if(NOT calls STREQUAL expected)
  galyx_fail("postinst configure calls udevadm as:\n${calls}\n--- expected:\n${expected}")
endif()

# Nothing but configure does anything.
run_script(postinst abort-upgrade)
file(READ ${log} calls)
if(NOT calls STREQUAL "")
  galyx_fail("postinst abort-upgrade calls udevadm:\n${calls}")
endif()

foreach(action remove purge)
  run_script(postrm ${action})
  file(READ ${log} calls)
  string(STRIP "${calls}" calls)
  if(NOT calls STREQUAL "control --reload-rules")
    galyx_fail("postrm ${action} calls udevadm as:\n${calls}")
  endif()
endforeach()
run_script(postrm upgrade)
file(READ ${log} calls)
if(NOT calls STREQUAL "")
  galyx_fail("postrm upgrade calls udevadm (the new package's postinst reloads the rules):\n${calls}")
endif()
