# The Debian package of the Linux updater: cpack -G DEB in the build folder.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME galyx-updater)
# The bundle's firmware version, then the program's: galyx-updater_1.62+1.0.0_amd64.deb.
set(CPACK_PACKAGE_VERSION ${GALYX_PACKAGE_VERSION})
if(GALYX_VENDOR_COMPANY)
  set(CPACK_PACKAGE_VENDOR "${GALYX_VENDOR_COMPANY}")
else()
  set(CPACK_PACKAGE_VENDOR "VARNEX")
endif()
set(CPACK_PACKAGE_CONTACT "${GALYX_MAINTAINER}")
# The synopsis, then the body (CPack indents its lines).
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for VARNEX gaLyx instruments")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "A window with one button: the first VARNEX gaLyx instrument connected over
USB whose firmware is older than the bundle carried inside the program
(version ${GALYX_RELEASE_VERSION}) gets the bundle's display files copied into its file
store, is restarted into its bootloader and has the firmware image programmed.
For service benches, galyx-updater-cli does the same from the console for
every connected instrument at once. A udev rule lets the user at the seat
update an instrument without root.")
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
      "libqt6widgets6, libqt6gui6, libqt6core6, libusb-1.0-0, libhidapi-hidraw0, libudev1, zlib1g, libstdc++6, libc6")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
                                      ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES ON)
# The same package from every build of one commit: the times from
# SOURCE_DATE_EPOCH or the commit (CPackProject.cmake), folders 755 whatever
# the umask (DebPreBuild.cmake), the ar members' modes fixed and SHA256SUMS
# written beside the package (DebPostBuild.cmake).
set(CPACK_GALYX_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/debian/CPackProject.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debian/DebPreBuild.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debian/DebPostBuild.cmake)
include(CPack)
