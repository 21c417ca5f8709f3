# What `cmake --install` puts in place, and the Debian package CPack builds of it:
#   component "server": valskarn-server, valskarn-admin, valskarn-bot, valskarn-load, the systemd
#                       unit, the server's settings file and the operators' documentation;
#   component "app":    the game app and its assets.
include(GNUInstallDirs)

set(VALSKARN_SERVER_PROGRAMS valskarn-server valskarn-admin valskarn-bot valskarn-load)
foreach(program IN LISTS VALSKARN_SERVER_PROGRAMS)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
  endif()
endforeach()

set(VALSKARN_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit of valskarn-server is installed, below the prefix")
configure_file(${PROJECT_SOURCE_DIR}/packaging/valskarn-server.service.in
               ${PROJECT_BINARY_DIR}/packaging/valskarn-server.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/valskarn-server.service
        DESTINATION ${VALSKARN_SYSTEMD_UNIT_DIR} COMPONENT server)
# The full form: with the prefix /usr the settings belong in /etc, not /usr/etc.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/server.conf
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/valskarn COMPONENT server)
install(FILES ${PROJECT_SOURCE_DIR}/docs/server.md ${PROJECT_SOURCE_DIR}/docs/operators.md
              ${PROJECT_SOURCE_DIR}/docs/rules.md ${PROJECT_SOURCE_DIR}/docs/protocol.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT server)

if(TARGET valskarn)
  install(TARGETS valskarn RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT app)
endif()
# The app finds them through VALSKARN_ASSETS or beside its build; installed copies live here.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/assets/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/valskarn/assets COMPONENT app)

# cpack: a Debian package of the server and its tools. Configure with -DCMAKE_INSTALL_PREFIX=/usr
# so that the unit and the settings file name /usr/bin and /etc (docs/operators.md).
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "valskarn-server")
set(CPACK_PACKAGE_VENDOR "Valskarn")
set(CPACK_PACKAGE_CONTACT "Valskarn operators <operators@valskarn.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Valskarn game server (document store, realtime tree, push) and its operators' tools")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_COMPONENTS_ALL server)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};server;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "games")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
foreach(control IN ITEMS conffiles postinst)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/${control}.in
                 ${PROJECT_BINARY_DIR}/packaging/debian/${control} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_BINARY_DIR}/packaging/debian/postinst;${PROJECT_SOURCE_DIR}/packaging/debian/prerm;${PROJECT_BINARY_DIR}/packaging/debian/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
