# Gives the installed files below PLC_NODE_MODULES the mode their first
# bytes ask for: 0755 for a script ("#!"), 0644 for everything else. npm
# keeps whatever modes the packages were published with.
file(GLOB_RECURSE files LIST_DIRECTORIES false "${PLC_NODE_MODULES}/*")
foreach(f IN LISTS files)
  if(IS_SYMLINK "${f}")
    continue()
  endif()
  file(READ "${f}" head LIMIT 2 HEX)
  if(head STREQUAL "2321")
    file(CHMOD "${f}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  else()
    file(CHMOD "${f}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endforeach()
