# A Debian package of the install rules, under /usr: `cpack --config build/CPackConfig.cmake`
# (scripts/package.sh). Library dependencies come from dpkg-shlibdeps; the relay needs python3.
include(${CMAKE_CURRENT_LIST_DIR}/Releases.cmake)

set(QUILLMAR_PACKAGE_MAINTAINER "The Quillmar developers <packaging@quillmar.io>"
  CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmar)
set(CPACK_PACKAGE_VENDOR "The Quillmar developers")
set(CPACK_PACKAGE_CONTACT "${QUILLMAR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "control panel for your 3D printer")
# The extended description: plain sentences, paragraphs apart by a blank line. It is wrapped
# here to lines that Debian's tools show whole (lintian warns past 80 columns), so a sentence
# is added without reflowing anything by hand.
set(QUILLMAR_PACKAGE_DESCRIPTION [[
Quillmar runs the printer relay that owns the printer's USB link and shows its web control
panel in a native window, with menus, keyboard shortcuts, help search and a guard against
quitting during a print. G-code files opened with Quillmar go into the relay's file store.

A printer on USB needs your account in its port's group, usually dialout: run
sudo usermod -aG dialout $USER, then log out and in again.
]])
quillmar_wrap_paragraphs(CPACK_PACKAGE_DESCRIPTION 72 "${QUILLMAR_PACKAGE_DESCRIPTION}")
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

# What Debian asks of every package besides the program: the copyright file, in the
# machine-readable format, and the changelog of the package's releases, compressed as dpkg's
# own tools do it (gzip -9n: no name or time stamp, so the same sources give the same bytes).
set(QUILLMAR_DOC_DIR ${CMAKE_BINARY_DIR}/share/doc/quillmar)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${QUILLMAR_DOC_DIR}/copyright COPYONLY)
quillmar_write_debian_changelog(${CMAKE_BINARY_DIR}/changelog.Debian quillmar
  ${CPACK_DEBIAN_PACKAGE_RELEASE} "${QUILLMAR_PACKAGE_MAINTAINER}")
add_custom_command(OUTPUT ${QUILLMAR_DOC_DIR}/changelog.Debian.gz
  COMMAND gzip -9n -c ${CMAKE_BINARY_DIR}/changelog.Debian > ${QUILLMAR_DOC_DIR}/changelog.Debian.gz
  DEPENDS ${CMAKE_BINARY_DIR}/changelog.Debian
  COMMENT "Compressing the Debian changelog")
add_custom_target(quillmar_debian_changelog ALL DEPENDS ${QUILLMAR_DOC_DIR}/changelog.Debian.gz)
install(FILES ${QUILLMAR_DOC_DIR}/copyright ${QUILLMAR_DOC_DIR}/changelog.Debian.gz DESTINATION share/doc/quillmar)
# The tags of Debian's checker that do not apply to this package, each with its reason.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/lintian-overrides DESTINATION share/lintian/overrides RENAME quillmar)

include(CPack)
