# The Debian package: `cpack -G DEB` in a tree configured with -DCMAKE_INSTALL_PREFIX=/usr
# (so that the library lands in the multiarch folder) makes ostrana_<version>_<arch>.deb with
# everything `cmake --install` puts in the prefix.
include(GNUInstallDirs)
set(CPACK_PACKAGE_NAME ostrana)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Ostrana")
set(CPACK_PACKAGE_CONTACT "Ostrana maintainers <ostrana@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware update of motion controllers over a serial line")
set(CPACK_PACKAGE_DESCRIPTION
  "Ostrana is a library that a host program loads to update the firmware of a
motion controller over a serial line and to talk to the controllers on that
line. The package holds the shared library with its header, pkg-config and
CMake files, the command-line host ostrana, the controller simulator
ostrana-sim, the image tool and the Python binding.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # libc6, libstdc++6, libgcc-s1 as the binaries need them
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3")  # the image tool and the Python package
# python3-intelhex: the image tool's Intel HEX input. python3-aiohttp: the HTTP server of
# `python3 -m ostrana station`, a Recommends as the library, the CLI and the binding run without it
# (the station says what to install when it is missing).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-intelhex, python3-aiohttp")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The dynamic linker's cache is refreshed by dpkg's trigger, not by maintainer scripts: the
# ldconfig-only scripts CPack writes are taken out after it (deb_drop_ldconfig_scripts.cmake).
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/deb-control/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/deb-control/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb_drop_ldconfig_scripts.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/package_deb_check.cmake)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/package_deb_check.cmake
  "if(CPACK_GENERATOR STREQUAL \"DEB\" AND NOT \"${CMAKE_INSTALL_PREFIX}\" STREQUAL \"/usr\")\n"
  "  message(FATAL_ERROR \"the Debian package needs a tree configured with -DCMAKE_INSTALL_PREFIX=/usr "
  "(this one installs to ${CMAKE_INSTALL_PREFIX})\")\n"
  "endif()\n")

# What Debian asks of every package: its copyright and a compressed changelog.
set(deb_doc ${CMAKE_CURRENT_BINARY_DIR}/deb-doc)
file(MAKE_DIRECTORY ${deb_doc})
# The licence is LICENSE's (MIT, which Debian calls Expat), its text indented as the format asks.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
string(STRIP "${license_text}" license_text)
string(REGEX REPLACE "\n\n" "\n.\n" license_text "${license_text}")
string(REPLACE "\n" "\n " license_text "${license_text}")
file(WRITE ${deb_doc}/copyright
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: ostrana\n\nFiles: *\nCopyright: 2026 The Ostrana developers\nLicense: Expat\n"
  " ${license_text}\n")
string(TIMESTAMP deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${deb_doc}/changelog
  "ostrana (${PROJECT_VERSION}) unstable; urgency=medium\n\n  * Release ${PROJECT_VERSION}.\n\n"
  " -- ${CPACK_PACKAGE_CONTACT}  ${deb_date}\n")
find_program(OSTRANA_GZIP gzip)
if(OSTRANA_GZIP)
  execute_process(COMMAND ${OSTRANA_GZIP} -9nf ${deb_doc}/changelog)
  install(FILES ${deb_doc}/copyright ${deb_doc}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/ostrana)
endif()

# What lintian says and the package keeps, with the reasons (the package's tree has the prefix /usr).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
          RENAME ostrana)
endif()

set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb_compress_man.cmake)

include(CPack)
