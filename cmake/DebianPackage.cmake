# A Debian package of the install rules, under /usr: `cpack --config build/CPackConfig.cmake`
# (scripts/package.sh). Library dependencies come from dpkg-shlibdeps; the relay needs python3.
set(QUILLMAR_PACKAGE_MAINTAINER "The Quillmar developers <packaging@quillmar.io>"
  CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmar)
set(CPACK_PACKAGE_VENDOR "The Quillmar developers")
set(CPACK_PACKAGE_CONTACT "${QUILLMAR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "control panel for your 3D printer")
set(CPACK_PACKAGE_DESCRIPTION
  "Quillmar runs the printer relay that owns the printer's USB link and shows its web control panel in a native window, with menus, keyboard shortcuts, help search and a guard against quitting during a print. G-code files opened with Quillmar go into the relay's file store.")
# Serial ports belong to a group a new account is not in: say so where a user looks first.
string(APPEND CPACK_PACKAGE_DESCRIPTION "\n"
  "A printer on USB needs your account in its port's group, usually dialout:\n"
  "run sudo usermod -aG dialout $USER, then log out and in again.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The debug information stays in the build tree; the package gets a stripped binary.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://quillmar.io/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The relay runs as /usr/bin/python3 -I -B; it needs nothing beyond the standard library.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3")
# gzip: several times faster to build than xz, for a package of a few megabytes.
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
