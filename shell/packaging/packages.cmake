# CPack: a Debian and an RPM package and an AppImage of the install tree
# above. Run `cpack -G "DEB;RPM;External"` (or `cmake --build <dir> --target
# package`) in the build directory of a Release build.

set(CPACK_GENERATOR "DEB;RPM")
set(CPACK_PACKAGE_NAME "${TAVRO_PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "${TAVRO_PACKAGE_VENDOR}")
set(CPACK_PACKAGE_CONTACT "${TAVRO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${TAVRO_PACKAGE_SUMMARY}")
set(CPACK_PACKAGING_INSTALL_PREFIX "${TAVRO_PACKAGE_PREFIX}")
set(CPACK_STRIP_FILES ON)
# Only what the install rules name; no source package.
set(CPACK_SOURCE_GENERATOR "")

# Debian: runtime dependencies come from dpkg-shlibdeps over what the
# executable actually links.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TAVRO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${TAVRO_PACKAGE_LONG_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_SECTION "misc")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Nothing links these, so no scan of the executable finds them: the TSS
# loader opens the TPM's device TCTI by name at run time, and the web engine
# runs the page's process in bubblewrap, with xdg-dbus-proxy between it and
# the session bus.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libtss2-tcti-device0, bubblewrap, xdg-dbus-proxy")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_CURRENT_BINARY_DIR}/debian/postinst;${CMAKE_CURRENT_BINARY_DIR}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# RPM: rpmbuild's automatic requirements list the libraries the executable
# links. Directories the system owns stay out of the package.
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_SUMMARY "${TAVRO_PACKAGE_SUMMARY}")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${TAVRO_PACKAGE_LONG_DESCRIPTION}")
set(CPACK_RPM_PACKAGE_AUTOREQ ON)
set(CPACK_RPM_PACKAGE_REQUIRES "libtss2-tcti-device.so.0()(64bit), bubblewrap, xdg-dbus-proxy")
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
  /usr/share/applications
  /usr/share/metainfo
  /usr/share/icons
  /usr/share/icons/hicolor
  /usr/share/icons/hicolor/192x192
  /usr/share/icons/hicolor/192x192/apps
  /usr/share/icons/hicolor/512x512
  /usr/share/icons/hicolor/512x512/apps
  /usr/share/man
  /usr/share/man/man1)
# CPack has stripped the executable already; rpmbuild's own post-install
# pass would strip it again differently, and build-id links would add files
# the Debian package lacks. Both packages carry the same bytes.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define _build_id_links none\n%define __os_install_post %{nil}")

include(appimage.cmake)
include(CPack)
