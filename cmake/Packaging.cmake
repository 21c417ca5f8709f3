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
# Debian keeps a package's documentation and copyright under the package's name.
set(VALSKARN_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/valskarn-server" CACHE STRING
    "Where the operators' documentation is installed, below the prefix")
# The unit and the settings name absolute paths (/usr/bin, /etc), which follow the prefix
# installed to: `cmake --install --prefix` may change it, and cpack stages the package below /usr
# whatever the build tree was configured with. So they are placed at install time.
install(CODE "
  set(VALSKARN_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
  set(VALSKARN_BINARY_DIR \"${PROJECT_BINARY_DIR}\")
  set(CMAKE_INSTALL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(CMAKE_INSTALL_SYSCONFDIR \"${CMAKE_INSTALL_SYSCONFDIR}\")
  set(VALSKARN_DOC_DIR \"${VALSKARN_DOC_DIR}\")
  set(VALSKARN_SYSTEMD_UNIT_DIR \"${VALSKARN_SYSTEMD_UNIT_DIR}\")
  include(\"${PROJECT_SOURCE_DIR}/packaging/InstallServerFiles.cmake\")"
  COMPONENT server)
# Every page: they link one another, and the settings point at scaling and performance.
file(GLOB VALSKARN_DOC_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${VALSKARN_DOC_PAGES} ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
        DESTINATION ${VALSKARN_DOC_DIR} COMPONENT server)

if(TARGET valskarn)
  install(TARGETS valskarn RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT app)
endif()
# The app looks for them here, relative to its own folder (src/engine); VALSKARN_ASSETS overrides.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/assets/
        DESTINATION ${VALSKARN_ASSETS_INSTALL_DIR} COMPONENT app)

# cpack: a Debian package of the server and its tools, always below /usr with its settings in
# /etc, from any build tree (the ci one included, so the package test rebuilds nothing).
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "valskarn-server")
set(CPACK_PACKAGE_VENDOR "Valskarn")
set(CPACK_PACKAGE_CONTACT "Valskarn operators <operators@valskarn.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Valskarn game server (document store, realtime tree, push) and its operators' tools")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_COMPONENTS_ALL server)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};server;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "games")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Stripped, as Debian ships programs: a tenth of the size of a build with debug information.
set(CPACK_STRIP_FILES ON)
include(${PROJECT_SOURCE_DIR}/packaging/InstallDirs.cmake)
function(valskarn_configure_debian_scripts)
  valskarn_install_dirs("${CPACK_PACKAGING_INSTALL_PREFIX}")
  foreach(control IN ITEMS conffiles postinst postrm)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/${control}.in
                   ${PROJECT_BINARY_DIR}/packaging/debian/${control} @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                    WORLD_READ WORLD_EXECUTE)
  endforeach()
endfunction()
valskarn_configure_debian_scripts()
set(VALSKARN_DEBIAN_SCRIPTS "${PROJECT_BINARY_DIR}/packaging/debian")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${VALSKARN_DEBIAN_SCRIPTS}/postinst;${PROJECT_SOURCE_DIR}/packaging/debian/prerm;${VALSKARN_DEBIAN_SCRIPTS}/postrm;${VALSKARN_DEBIAN_SCRIPTS}/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The package installed, upgraded, removed and purged in a throwaway root; quick (seconds), as it
# packs the programs this tree has built rather than building them again.
if(VALSKARN_BUILD_TESTS)
  add_test(NAME debian_package
           COMMAND ${PROJECT_SOURCE_DIR}/tests/packaging/debian_package_test.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(debian_package PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
