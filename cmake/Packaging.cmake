# Installed layout of the data files and the Debian package (cpack -G DEB).
# The programs' own install rules sit in their folders; GNUInstallDirs is
# included at the top of the build, before the first of them.
add_subdirectory(${PROJECT_SOURCE_DIR}/packaging ${PROJECT_BINARY_DIR}/packaging)

set(KORRIN_PACKAGE_MAINTAINER "Korrin Data Loader maintainers <maintainers@korrin.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME korrin-data-loader)
set(CPACK_PACKAGE_VENDOR Korrin)
set(CPACK_PACKAGE_CONTACT "${KORRIN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "send and receive record files with a Korrin remote unit")
set(CPACK_PACKAGE_DESCRIPTION
    "Finds a Korrin remote unit on a serial port (COM1 to COM9, mapped to
./COM<n> links or /dev/ttyS<n-1>), sends it a file of hex record lines block
by block with checksums, acknowledgements and retries, and receives its
records back into a file.
.
The package holds the window (korrin-data-loader), the same engine without a
window for scripts and machines without a display (korrin-dl), and a simulated
remote unit on a pseudo-terminal for trying the loader without hardware
(korrin-unit-sim).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Library dependencies come from dpkg-shlibdeps (dpkg-dev). Qt loads the
# window's platform plugin at run time, which it cannot see: without it the
# window does not open, and libqt6gui6 only recommends it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS qt6-qpa-plugins)
# The machine's port table folder, /var/lib/korrin-dl, made at install and
# removed at purge.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/packaging/debian/postinst"
                                       "${PROJECT_SOURCE_DIR}/packaging/debian/postrm")

include(CPack)
