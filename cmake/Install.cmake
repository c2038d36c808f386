# What `cmake --install` and the Debian package put where, as Debian lays a
# machine out: the executables in lib/quarlin-av/, the database they ship in
# share/quarlin-av/Data/ (read only), the machine's settings in
# /etc/quarlin-av/ (<prefix>/etc for a prefix other than /usr). The machine's
# database in /var/lib/quarlin-av/ is made by the package's scripts and
# kept by its update timer; nothing is written under the prefix at run time.

install(TARGETS quarlin-scan quarlin-quarantine quarlin-update quarlin-db quarlin-av quarlin-execguard RUNTIME DESTINATION ${QAV_INSTALL_DIR})
install(DIRECTORY data/Data/ DESTINATION ${CMAKE_INSTALL_DATADIR}/quarlin-av/Data)
# /etc for /usr, as the programs find it (store/linux/program_folder.cpp).
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(qav_etc /etc/quarlin-av)
  else()
    set(qav_etc \${CMAKE_INSTALL_PREFIX}/etc/quarlin-av)
  endif()
  file(INSTALL ${CMAKE_SOURCE_DIR}/data/Options/UpdateServer ${CMAKE_SOURCE_DIR}/packaging/UpdateKey
    ${CMAKE_SOURCE_DIR}/packaging/ExecGuardFailure
    ${CMAKE_SOURCE_DIR}/data/Options/Options ${CMAKE_SOURCE_DIR}/data/Options/SPList
    DESTINATION \${qav_etc})")
foreach(program quarlin-scan quarlin-quarantine quarlin-update quarlin-db quarlin-av)
  install(CODE "file(MAKE_DIRECTORY \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR})
    file(CREATE_LINK ../${QAV_INSTALL_DIR}/${program} \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program} SYMBOLIC)")
endforeach()

install(FILES src/ui/icons/program.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
  RENAME quarlin-av.svg)
install(FILES desktop/quarlin-av.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES desktop/quarlin-av.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo
  RENAME org.quarlin.AntiVirus.metainfo.xml)

# Manual pages and the changelog, compressed as Debian wants them.
find_program(GZIP gzip REQUIRED)
set(QAV_VERSION ${PROJECT_VERSION})
set(QAV_MAN_PAGES quarlin-av.1 quarlin-scan.1 quarlin-quarantine.1 quarlin-update.1 quarlin-db.1 quarlin-execguard.8)
set(compressed)
foreach(page IN LISTS QAV_MAN_PAGES)
  configure_file(man/${page} ${CMAKE_BINARY_DIR}/man/${page} @ONLY)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${page}.gz
    COMMAND ${GZIP} -9nf -k ${CMAKE_BINARY_DIR}/man/${page}
    DEPENDS ${CMAKE_BINARY_DIR}/man/${page})
  list(APPEND compressed ${CMAKE_BINARY_DIR}/man/${page}.gz)
  install(FILES ${CMAKE_BINARY_DIR}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
configure_file(packaging/changelog.in ${CMAKE_BINARY_DIR}/doc/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/doc/changelog.gz
  COMMAND ${GZIP} -9nf -k ${CMAKE_BINARY_DIR}/doc/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/doc/changelog)
list(APPEND compressed ${CMAKE_BINARY_DIR}/doc/changelog.gz)
add_custom_target(qav_compressed_docs ALL DEPENDS ${compressed})
install(FILES packaging/README.md docs/update-server.md packaging/copyright ${CMAKE_BINARY_DIR}/doc/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The services: the exec guard's, installed but not enabled, and the
# machine's database update with its timer. Their paths are those of the
# install (the package's /usr, not the build's prefix); Debian 12 keeps
# units in /lib/systemd/system.
set(QAV_EXECGUARD ${CMAKE_INSTALL_PREFIX}/${QAV_INSTALL_DIR}/quarlin-execguard)
configure_file(desktop/quarlin-execguard.service.in ${CMAKE_BINARY_DIR}/quarlin-execguard.service @ONLY)
install(CODE "
  set(QAV_EXECGUARD \${CMAKE_INSTALL_PREFIX}/${QAV_INSTALL_DIR}/quarlin-execguard)
  set(QAV_UPDATE \${CMAKE_INSTALL_PREFIX}/${QAV_INSTALL_DIR}/quarlin-update)
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(unit_dir /lib/systemd/system)
  else()
    set(unit_dir \${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
  endif()
  foreach(unit quarlin-execguard.service quarlin-update.service)
    configure_file(${CMAKE_SOURCE_DIR}/desktop/\${unit}.in \$ENV{DESTDIR}\${unit_dir}/\${unit} @ONLY)
    message(STATUS \"Installing: \$ENV{DESTDIR}\${unit_dir}/\${unit}\")
  endforeach()
  # file(INSTALL) puts DESTDIR before the folder itself.
  file(INSTALL ${CMAKE_SOURCE_DIR}/desktop/quarlin-update.timer DESTINATION \${unit_dir})")
