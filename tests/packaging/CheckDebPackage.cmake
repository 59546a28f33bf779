# cpack -G DEB makes galyx-updater_BUNDLE+PROGRAM_ARCH.deb with the installed
# files below /usr (both programs among them), the bundle's version followed
# by the program's (PROGRAM_VERSION), the runtime libraries as dependencies,
# a description whose synopsis and body differ, a changelog whose newest entry
# is this version, the postinst that applies the udev rule to a plugged-in
# instrument, and the postrm that reloads the rules after removal.
include(${CMAKE_CURRENT_LIST_DIR}/PackagingChecks.cmake)
find_program(DPKG_DEB dpkg-deb)
if(NOT DPKG_DEB)
  galyx_skip("dpkg-deb not found")
  return()
endif()
galyx_fresh_folder(${WORK_DIR})

get_filename_component(cmake_bin ${CMAKE_COMMAND} DIRECTORY)
find_program(CPACK cpack HINTS ${cmake_bin} REQUIRED)
execute_process(COMMAND ${CPACK} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}
                WORKING_DIRECTORY ${BUILD_DIR} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  galyx_fail("cpack -G DEB failed (${rc}):\n${out}\n${err}")
endif()
file(GLOB debs ${WORK_DIR}/*.deb)
list(LENGTH debs n)
if(NOT n EQUAL 1)
  galyx_fail("cpack made ${n} .deb files: ${debs}")
endif()
get_filename_component(deb_name ${debs} NAME)

# The version is the embedded bundle's, read back from the archive built.
file(READ ${BUILD_DIR}/CMakeCache.txt cache)
string(REGEX MATCH "GALYX_BUNDLE:FILEPATH=([^\n]*)" _ "${cache}")
set(bundle "${CMAKE_MATCH_1}")
if(NOT bundle)
  set(bundle ${BUILD_DIR}/sample-bundle.zip)
endif()
galyx_bundle_version(${bundle} ${WORK_DIR}/bundle bundle_version)

set(version "${bundle_version}+${PROGRAM_VERSION}")
galyx_run(fields ${DPKG_DEB} -f ${debs} Package Version Architecture Depends)
galyx_expect_line("${fields}" "Package: galyx-updater" "the control fields")
galyx_expect_line("${fields}" "Version: ${version}" "the control fields")
string(REGEX MATCH "Architecture: ([^\n]*)" _ "${fields}")
if(NOT deb_name STREQUAL "galyx-updater_${version}_${CMAKE_MATCH_1}.deb")
  galyx_fail("package file name ${deb_name}")
endif()

galyx_run(description ${DPKG_DEB} -f ${debs} Description)
string(REPLACE "\n" ";" description_lines "${description}")
list(GET description_lines 0 synopsis)
list(GET description_lines 1 body_first)
string(STRIP "${body_first}" body_first)
string(TOLOWER "${synopsis}" synopsis_lower)
string(TOLOWER "${body_first}" body_lower)
string(FIND "${body_lower}" "${synopsis_lower}" at)
if(at EQUAL 0)
  galyx_fail("the description's body repeats its synopsis:\n${description}")
endif()
string(REGEX MATCH "Depends: ([^\n]*)" _ "${fields}")
set(depends "${CMAKE_MATCH_1}")
foreach(lib libqt6widgets6 libusb-1.0-0 libhidapi-hidraw0 libudev1 zlib1g)
  if(NOT ", ${depends}," MATCHES ", ${lib}[ ,]")
    galyx_fail("Depends lacks ${lib}: ${depends}")
  endif()
endforeach()

galyx_run(listing ${DPKG_DEB} -c ${debs})
galyx_appstream_id(${BUILD_DIR} appstream_id)
foreach(path usr/bin/galyx-updater usr/bin/galyx-updater-cli usr/lib/udev/rules.d/70-galyx.rules
             usr/share/applications/galyx-updater.desktop usr/share/metainfo/${appstream_id}.metainfo.xml
             usr/share/icons/hicolor/16x16/apps/galyx-updater.png usr/share/icons/hicolor/32x32/apps/galyx-updater.png
             usr/share/icons/hicolor/48x48/apps/galyx-updater.png usr/share/icons/hicolor/256x256/apps/galyx-updater.png
             usr/share/man/man1/galyx-updater.1.gz usr/share/man/man1/galyx-updater-cli.1.gz
             usr/share/bash-completion/completions/galyx-updater-cli usr/share/doc/galyx-updater/copyright
             usr/share/doc/galyx-updater/changelog.gz)
  if(NOT listing MATCHES "[ \n]\\./${path}\n")
    galyx_fail("the package lacks /${path}:\n${listing}")
  endif()
endforeach()
foreach(program galyx-updater galyx-updater-cli)
  if(NOT listing MATCHES "-rwxr-xr-x [^\n]* \\./usr/bin/${program}\n")
    galyx_fail("/usr/bin/${program} is not mode 755 in the package:\n${listing}")
  endif()
endforeach()

# The changelog as dpkg reads it: the newest entry is this package's version,
# by its maintainer.
find_program(DPKG_PARSECHANGELOG dpkg-parsechangelog)
if(DPKG_PARSECHANGELOG)
  galyx_fresh_folder(${WORK_DIR}/unpacked)
  galyx_run(out ${DPKG_DEB} -x ${debs} ${WORK_DIR}/unpacked)
  galyx_read_gzip_9n(${WORK_DIR}/unpacked/usr/share/doc/galyx-updater/changelog.gz changelog)
  file(WRITE ${WORK_DIR}/changelog "${changelog}")
  galyx_run(parsed ${DPKG_PARSECHANGELOG} -l ${WORK_DIR}/changelog -S Version)
  string(STRIP "${parsed}" parsed)
  if(NOT parsed STREQUAL version)
    galyx_fail("the changelog's newest entry is ${parsed}, the package ${version}")
  endif()
  galyx_run(maintainer ${DPKG_DEB} -f ${debs} Maintainer)
  galyx_run(entry_maintainer ${DPKG_PARSECHANGELOG} -l ${WORK_DIR}/changelog -S Maintainer)
  string(STRIP "${maintainer}" maintainer)
  string(STRIP "${entry_maintainer}" entry_maintainer)
  if(NOT maintainer STREQUAL entry_maintainer)
    galyx_fail("the changelog's maintainer ${entry_maintainer} is not the package's ${maintainer}")
  endif()
else()
  message("dpkg-parsechangelog not found (dpkg-dev): the changelog was not parsed")
endif()

galyx_run(postinst ${DPKG_DEB} -I ${debs} postinst)
if(NOT postinst MATCHES "udevadm trigger")
  galyx_fail("the postinst does not apply the udev rule:\n${postinst}")
endif()
galyx_run(postrm ${DPKG_DEB} -I ${debs} postrm)
if(NOT postrm MATCHES "udevadm control --reload-rules")
  galyx_fail("the postrm does not reload the udev rules:\n${postrm}")
endif()
