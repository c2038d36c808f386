# The Debian package: `cpack -G DEB` in the build folder (or
# scripts/package.sh) makes quarlin-av_<version>_<arch>.deb of what
# cmake/Install.cmake installs (under /usr, /etc and /lib/systemd).
set(CPACK_PACKAGE_NAME quarlin-av)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quarlin Anti-Virus developers")
set(CPACK_PACKAGE_CONTACT "Quarlin Anti-Virus developers <help@quarlin.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "anti-virus and process guard in the notification area")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://quarlin.example/)
# The synopsis comes first, from the summary above.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Quarlin Anti-Virus guards the start of programs against the user's allow
and deny list: an unknown program is held while the user decides about it,
and with the optional exec guard service blocked programs never start.
It scans program files by CRC-32 signature against its signature database
(also from the command line, with quarlin-scan), shows the running
processes with terminate and information commands, and updates its
database over HTTP (also with quarlin-update): the machine's database is
kept by a timer for every user.")
# Libraries from dpkg-shlibdeps; Qt's platform plugins are loaded at run
# time, so no library names them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser makes the system user of the machine's update; init-system-helpers
# (deb-systemd-helper) handles the units as debhelper's scripts do.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, adduser, init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland")
# The maintainer scripts (the system user, /var/lib/quarlin-av, the units)
# and the settings in /etc that an administrator's changes survive.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/debian/postinst ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
  ${CMAKE_SOURCE_DIR}/packaging/debian/postrm ${CMAKE_SOURCE_DIR}/packaging/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
