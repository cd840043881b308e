# Writes PLC_Veldra.pc at install time (install(SCRIPT) from host/), for the
# prefix of this install: CMAKE_INSTALL_PREFIX is that of `cmake --install
# --prefix` or the package's (/usr), not the one the build was configured with.
# Set before it: PLC_PC_TEMPLATE, PLC_PC_OUTPUT, PLC_PC_INCLUDEDIR,
# PLC_PC_LIBDIR and PLC_PC_LIBRARYDIR (the library's directory; each relative
# to the prefix or absolute),
# PLC_PC_MODULE_SUFFIX, PLC_PC_VERSION; PLC_PC_RELOCATABLE for a tree that is
# unpacked anywhere (the Windows ZIP): its prefix is then found from the .pc
# file's own place.
set(PLC_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
cmake_path(NORMAL_PATH PLC_PC_PREFIX)
string(REGEX REPLACE "(.)/$" "\\1" PLC_PC_PREFIX "${PLC_PC_PREFIX}")
if(PLC_PC_RELOCATABLE)
  file(RELATIVE_PATH to_prefix "/prefix/${PLC_PC_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" to_prefix "${to_prefix}")
  set(PLC_PC_PREFIX "\${pcfiledir}/${to_prefix}")
endif()

# A directory below the prefix is written relative to ${prefix}, one given
# absolute as it is; both in normal form (no "..", no doubled or trailing "/").
foreach(dir INCLUDEDIR LIBDIR LIBRARYDIR)
  set(path "${PLC_PC_${dir}}")
  cmake_path(NORMAL_PATH path)
  string(REGEX REPLACE "(.)/$" "\\1" path "${path}")
  if(IS_ABSOLUTE "${path}")
    set(PLC_PC_${dir} "${path}")
  else()
    set(PLC_PC_${dir} "\${prefix}/${path}")
  endif()
endforeach()

configure_file("${PLC_PC_TEMPLATE}" "${PLC_PC_OUTPUT}" @ONLY)
