# The Debian package of the Linux updater: cpack -G DEB in the build folder.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME galyx-updater)
set(CPACK_PACKAGE_VERSION ${GALYX_RELEASE_VERSION})
if(GALYX_VENDOR_COMPANY)
  set(CPACK_PACKAGE_VENDOR "${GALYX_VENDOR_COMPANY}")
else()
  set(CPACK_PACKAGE_VENDOR "VARNEX")
endif()
set(CPACK_PACKAGE_CONTACT "${GALYX_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "VARNEX gaLyx Firmware Updater")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "VARNEX gaLyx Firmware Updater
 Brings a VARNEX gaLyx instrument connected over USB up to the firmware and
 display files carried inside the program (bundle version ${GALYX_RELEASE_VERSION}).
 A udev rule lets the user at the seat update an instrument without root.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies from the program's shared libraries when dpkg-shlibdeps
# (dpkg-dev) is there; else the libraries it links, named by hand.
find_program(GALYX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(GALYX_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libqt6widgets6, libqt6gui6, libqt6core6, libusb-1.0-0, libhidapi-hidraw0, zlib1g, libstdc++6, libc6")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES ON)
include(CPack)
