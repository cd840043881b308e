# Installs the systemd unit and the configuration file it reads, for the
# prefix of this install (install(SCRIPT) from host/): CMAKE_INSTALL_PREFIX is
# that of `cmake --install --prefix` or the package's (/usr), so the unit
# names the plc-host and the file this install puts in place. With the prefix
# /usr the file goes to /etc, as Debian has it; elsewhere to PREFIX/etc.
# Set before it: PLC_SERVICE_TEMPLATE, PLC_SERVICE_OUTPUT, PLC_SERVICE_BINDIR,
# PLC_SERVICE_EXAMPLE (the example configuration).
set(prefix "${CMAKE_INSTALL_PREFIX}")
cmake_path(NORMAL_PATH prefix)
string(REGEX REPLACE "(.)/$" "\\1" prefix "${prefix}")
if(prefix STREQUAL "/usr")
  set(etc "/etc")
else()
  set(etc "${prefix}/etc")
endif()
set(PLC_HOST_BIN "${prefix}/${PLC_SERVICE_BINDIR}/plc-host")
set(PLC_HOST_CONFIG "${etc}/plc-host/plc-host.toml")
configure_file("${PLC_SERVICE_TEMPLATE}" "${PLC_SERVICE_OUTPUT}" @ONLY)
file(INSTALL "${PLC_SERVICE_OUTPUT}" DESTINATION "${prefix}/lib/systemd/system")
# An operator's configuration is never written over by a later install.
if(EXISTS "$ENV{DESTDIR}${PLC_HOST_CONFIG}")
  message(STATUS "Kept: $ENV{DESTDIR}${PLC_HOST_CONFIG}")
else()
  file(INSTALL "${PLC_SERVICE_EXAMPLE}" DESTINATION "${etc}/plc-host" RENAME plc-host.toml)
endif()
