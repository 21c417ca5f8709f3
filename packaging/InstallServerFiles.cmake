# Runs inside `cmake --install` and cpack's staging, with the VALSKARN_* variables Packaging.cmake
# sets: places the systemd unit and the server's settings, whose paths are those of the prefix
# installed to (DESTDIR, as cpack uses it, is added by file(INSTALL) itself).
include("${VALSKARN_SOURCE_DIR}/packaging/InstallDirs.cmake")
valskarn_install_dirs("${CMAKE_INSTALL_PREFIX}")

# A folder of its own per destination, removed once installed, so that cpack staging and a plain
# installation from the same build tree at the same time do not meet.
string(MD5 valskarn_destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(valskarn_configured "${VALSKARN_BINARY_DIR}/packaging/installed-${valskarn_destination}")
configure_file("${VALSKARN_SOURCE_DIR}/packaging/valskarn-server.service.in"
               "${valskarn_configured}/valskarn-server.service" @ONLY)
file(INSTALL "${valskarn_configured}/valskarn-server.service"
     DESTINATION "${VALSKARN_FULL_SYSTEMD_UNIT_DIR}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${VALSKARN_SOURCE_DIR}/packaging/server.conf"
     DESTINATION "${VALSKARN_FULL_SYSCONFDIR}/valskarn"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(REMOVE_RECURSE "${valskarn_configured}")
