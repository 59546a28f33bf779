# Run by cpack between the staged install and packing (CPACK_PRE_BUILD_SCRIPTS):
# the staged folders were made under the builder's umask; in the package
# every folder is 755, so every build gives the same data archive.
file(GLOB_RECURSE _galyx_entries LIST_DIRECTORIES true ${CPACK_TEMPORARY_DIRECTORY}/*)
set(_galyx_folders ${CPACK_TEMPORARY_DIRECTORY})
foreach(_galyx_entry IN LISTS _galyx_entries)
  if(IS_DIRECTORY ${_galyx_entry} AND NOT IS_SYMLINK ${_galyx_entry})
    list(APPEND _galyx_folders ${_galyx_entry})
  endif()
endforeach()
file(CHMOD ${_galyx_folders}
     DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
