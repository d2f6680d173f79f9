# Install layout (GNUInstallDirs): programs in bin/, the zstd dictionary that subscribers
# decompress with in share/tarnwheel/, the service configuration in /etc/tarnwheel/, the
# systemd units, the Prometheus rules, the Grafana dashboard, and the documentation with the
# examples, laid out as in this repository so that the README's and the documents' links
# resolve in the installed tree.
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
install(FILES ${PROJECT_SOURCE_DIR}/packaging/grafana/tarnwheel.json DESTINATION ${CMAKE_INSTALL_DATADIR}/tarnwheel/grafana)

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

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/operations.md ${PROJECT_SOURCE_DIR}/docs/subscribing.md
              ${PROJECT_SOURCE_DIR}/docs/scaling.md ${PROJECT_SOURCE_DIR}/docs/design.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
# The examples as in the repository, without what npm or git put beside them (the browser
# and Node examples install their packages with `npm ci` where they are used).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        PATTERN node_modules EXCLUDE PATTERN ".*" EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/config/example.toml DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# Relative links, made at configure time and installed as links: the units' Documentation=
# and the service configuration name DOCDIR/operations.md; the documents and the browser
# example reach the dictionary as dict/tarnwheel.dict.
function(tarnwheel_install_link link_dir link_name target)
  file(RELATIVE_PATH relative ${CMAKE_INSTALL_PREFIX}/${link_dir} ${CMAKE_INSTALL_PREFIX}/${target})
  set(staged ${PROJECT_BINARY_DIR}/packaging/links/${link_dir}/${link_name})
  get_filename_component(staged_dir ${staged} DIRECTORY)
  file(MAKE_DIRECTORY ${staged_dir})
  file(CREATE_LINK ${relative} ${staged} SYMBOLIC)
  install(FILES ${staged} DESTINATION ${link_dir})
endfunction()
tarnwheel_install_link(${CMAKE_INSTALL_DOCDIR} operations.md ${CMAKE_INSTALL_DOCDIR}/docs/operations.md)
tarnwheel_install_link(${CMAKE_INSTALL_DOCDIR}/dict tarnwheel.dict ${CMAKE_INSTALL_DATADIR}/tarnwheel/tarnwheel.dict)
