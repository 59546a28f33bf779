# Run by cpack after it made the .deb (CPACK_POST_BUILD_SCRIPTS), before the
# package is copied to its folder:
# - CPack gives the three ar members (debian-binary, control.tar.*, data.tar.*)
#   the modes of its temporary files, which follow the umask: they become
#   100644, as dpkg-deb writes them, so every build gives the same bytes;
# - SHA256SUMS beside the package holds its hash.
find_program(_galyx_dd dd REQUIRED)
set(_galyx_mode_file ${CPACK_TOPLEVEL_DIRECTORY}/ar-member-mode)
file(WRITE ${_galyx_mode_file} "100644  ")

set(_galyx_sums "")
foreach(_galyx_package IN LISTS CPACK_PACKAGE_FILES)
  file(READ ${_galyx_package} _galyx_magic LIMIT 8)
  if(NOT _galyx_magic STREQUAL "!<arch>\n")
    message(FATAL_ERROR "${_galyx_package} is not an ar archive")
  endif()
  file(SIZE ${_galyx_package} _galyx_size)
  # Each member: a 60-byte header (name 16, time 12, owner 6, group 6, mode 8,
  # size 10, "`\n"), then its data, padded to an even length.
  set(_galyx_at 8)
  while(_galyx_at LESS _galyx_size)
    file(READ ${_galyx_package} _galyx_header OFFSET ${_galyx_at} LIMIT 60)
    string(SUBSTRING "${_galyx_header}" 58 2 _galyx_end)
    if(NOT _galyx_end STREQUAL "`\n")
      message(FATAL_ERROR "${_galyx_package}: no ar member header at byte ${_galyx_at}")
    endif()
    string(SUBSTRING "${_galyx_header}" 40 8 _galyx_mode)
    if(NOT _galyx_mode STREQUAL "100644  ")
      math(EXPR _galyx_mode_at "${_galyx_at} + 40")
      execute_process(COMMAND ${_galyx_dd} of=${_galyx_package} bs=1 seek=${_galyx_mode_at} count=8 conv=notrunc
                              status=none
                      INPUT_FILE ${_galyx_mode_file} RESULT_VARIABLE _galyx_rc)
      if(NOT _galyx_rc EQUAL 0)
        message(FATAL_ERROR "dd could not set the mode of an ar member of ${_galyx_package}")
      endif()
    endif()
    string(SUBSTRING "${_galyx_header}" 48 10 _galyx_member_size)
    string(STRIP "${_galyx_member_size}" _galyx_member_size)
    math(EXPR _galyx_at "${_galyx_at} + 60 + ${_galyx_member_size} + ${_galyx_member_size} % 2")
  endwhile()
  file(SHA256 ${_galyx_package} _galyx_hash)
  get_filename_component(_galyx_name ${_galyx_package} NAME)
  string(APPEND _galyx_sums "${_galyx_hash}  ${_galyx_name}\n")
endforeach()
file(WRITE ${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS "${_galyx_sums}")
