# The manual pages, written in Markdown (docs/man/*.md) and made into man
# source by pandoc at build time, gzip -9n as Debian wants them; installed
# under share/man. tests/man_pages_check.py holds them against --help.
# Also the README and the guides, under share/doc/plc-veldra (the
# configuration's comments name those paths).
if(WIN32)
  return()
endif()
find_program(PLC_PANDOC pandoc)
find_program(PLC_GZIP gzip)
if(NOT PLC_PANDOC OR NOT PLC_GZIP)
  message(WARNING "pandoc or gzip not found: no manual pages (apt-get install pandoc)")
else()
  set(plc_manuals)
  set(plc_pages plc-host.1 plc-host.toml.5)
  if(TARGET plc_host_opcua)
    list(APPEND plc_pages plc-opcua.1)
  endif()
  foreach(page ${plc_pages})
    set(source ${PROJECT_SOURCE_DIR}/docs/man/${page}.md)
    set(man ${PROJECT_BINARY_DIR}/man/${page})
    string(REGEX MATCH "[0-9]$" section ${page})
    add_custom_command(OUTPUT ${man}.gz
      COMMAND ${PLC_PANDOC} --standalone --from markdown --to man
        --metadata date=${PROJECT_VERSION} --output ${man} ${source}
      COMMAND ${PLC_GZIP} -9nf ${man}
      DEPENDS ${source} COMMENT "pandoc: ${page}" VERBATIM)
    list(APPEND plc_manuals ${man}.gz)
    install(FILES ${man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endforeach()
  add_custom_target(plc_manuals ALL DEPENDS ${plc_manuals})
endif()

file(GLOB PLC_GUIDES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PLC_GUIDES} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/plc-veldra)
