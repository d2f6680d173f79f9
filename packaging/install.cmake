# Install layout (GNUInstallDirs): programs in bin/, the zstd dictionary that subscribers
# decompress with in share/tarnwheel/, the service configuration in /etc/tarnwheel/, the
# systemd units, the Prometheus rules, and the documentation with the example configuration.
set(CMAKE_INSTALL_DOCDIR share/doc/tarnwheel-server CACHE PATH "Documentation (DATAROOTDIR/doc/tarnwheel-server)")
include(GNUInstallDirs)

set(TARNWHEEL_SYSTEMD_UNITDIR lib/systemd/system CACHE PATH "systemd system units, relative to the prefix or absolute")

install(TARGETS tarnwheel-server tarnwheel-translator-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET tarnwheel-tail)
  install(TARGETS tarnwheel-tail RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(FILES ${PROJECT_SOURCE_DIR}/dict/tarnwheel.dict DESTINATION ${CMAKE_INSTALL_DATADIR}/tarnwheel)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/packaging/prometheus/ DESTINATION ${CMAKE_INSTALL_DATADIR}/tarnwheel/prometheus
        FILES_MATCHING PATTERN "*.yml")

# With the prefix /usr the FULL form is /etc, elsewhere PREFIX/etc.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tarnwheel.toml DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/tarnwheel)

# Both units come from one template, so they share every hardening setting: one instance
# reads tarnwheel.toml, the template unit reads NAME.toml for tarnwheel-server@NAME.
function(tarnwheel_unit file description config)
  set(TARNWHEEL_UNIT_DESCRIPTION "${description}")
  set(TARNWHEEL_UNIT_CONFIG "${config}")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/systemd/tarnwheel-server.service.in
                 ${PROJECT_BINARY_DIR}/packaging/${file} @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/${file} DESTINATION ${TARNWHEEL_SYSTEMD_UNITDIR})
endfunction()
tarnwheel_unit(tarnwheel-server.service "tarnwheel event relay"
               ${CMAKE_INSTALL_FULL_SYSCONFDIR}/tarnwheel/tarnwheel.toml)
tarnwheel_unit(tarnwheel-server@.service "tarnwheel event relay %i"
               ${CMAKE_INSTALL_FULL_SYSCONFDIR}/tarnwheel/%i.toml)

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/operations.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/config/example.toml DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
