# Packages made with CPack from an installed build (`cpack -G DEB` on Linux,
# `cpack -G ZIP` on Windows), holding whatever the project installs: the
# library, its header, plc-host, the CMake package and the pkg-config file,
# and what the front ends install beside them.
#   cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build
#   (cd build && cpack -G DEB)       # plc-veldra_<version>_<arch>.deb
set(CPACK_PACKAGE_NAME plc-veldra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "PLC_Veldra")
set(CPACK_PACKAGE_CONTACT "PLC_Veldra developers <plc-veldra@example.org>" CACHE STRING
  "Maintainer named in the packages")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "soft-PLC runtime library with one IEC 61131-3 program, and its host")
set(CPACK_PACKAGE_DESCRIPTION "PLC_Veldra is a small PLC runtime and one compiled IEC 61131-3 program
in a library that a host loads by path. plc-host runs it from the command
line: it shows and forces variables, shows log messages, answers Python
requests and writes traces. The package also holds the C header, a CMake
package and a pkg-config file for hosts of the library.")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)

# ---- Debian -------------------------------------------------------------------------
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies read by dpkg-shlibdeps from what the binaries link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The OPC UA gateway, plc-opcua.js, runs on Node.js.
if(TARGET plc_host_opcua)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "nodejs")
endif()
# Control files with the permissions Debian's tools give them (lintian checks).
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The service's configuration (cmake/install-service.cmake puts it in /etc for
# the package's /usr) is the operator's: dpkg keeps their changes.
file(WRITE ${PROJECT_BINARY_DIR}/debian/conffiles "/etc/plc-host/plc-host.toml\n")
# Maintainer scripts of our own, so that CPack writes none calling ldconfig
# for the plug-in below /usr/lib (it has no soname; lintian warns on them).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/conffiles
  ${PROJECT_SOURCE_DIR}/cmake/debian/postinst ${PROJECT_SOURCE_DIR}/cmake/debian/postrm)

# A Debian package's copyright and changelog (gzip -9n), in its own doc directory.
if(NOT WIN32)
  find_program(PLC_GZIP gzip)
  if(PLC_GZIP)
    set(PLC_PACKAGE_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_PACKAGE_NAME})
    # The date of the build's sources (SOURCE_DATE_EPOCH where set).
    string(TIMESTAMP PLC_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
      COMMAND ${PLC_GZIP} -9nf -k ${PROJECT_BINARY_DIR}/debian/changelog
      DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog)
    add_custom_target(plc_package_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
      DESTINATION ${PLC_PACKAGE_DOCDIR})
  endif()
endif()

# ---- Windows ------------------------------------------------------------------------
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-win64")
  install(FILES ${PROJECT_SOURCE_DIR}/docs/windows-package-readme.txt DESTINATION . RENAME README.txt)
else()
  set(CPACK_GENERATOR DEB)
endif()

include(CPack)
