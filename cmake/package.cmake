# The Debian package, built with CPack's DEB generator:
#
#   cmake --workflow --preset package   ->  build/package/pagefix_VERSION_ARCH.deb
#
# It holds /usr/bin/pagefix (stripped), the man page (gzip-compressed) and,
# in /usr/share/doc/pagefix, the README and docs/, a machine-readable
# copyright file and a Debian changelog. The documents are added to CPack's staging tree
# by packaging/stage.cmake, so `cmake --install` is not changed.
#
# The version is PROJECT_VERSION, used as it is: the packaging lives in the
# project's own tree and is released with it, which is what Debian calls a
# native package (no Debian revision, changelog.gz rather than
# changelog.Debian.gz).

set(PAGEFIX_DEB_MAINTAINER "The pagefix authors <pagefix@example.org>"
    CACHE STRING "Maintainer field of the Debian package: Name <address>")
option(PAGEFIX_LINTIAN "Add a test that checks the built .deb with lintian" OFF)

execute_process(COMMAND dpkg --print-architecture
                OUTPUT_VARIABLE pagefix_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE pagefix_dpkg_result ERROR_QUIET)
if(NOT pagefix_dpkg_result EQUAL 0 OR NOT pagefix_deb_arch)
  set(pagefix_deb_arch amd64)  # dpkg is missing; the DEB generator needs it anyway
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pagefix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "fix up the HTML pages of a folder in place")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME pagefix)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${pagefix_deb_arch})
set(CPACK_DEBIAN_FILE_NAME "pagefix_${PROJECT_VERSION}_${pagefix_deb_arch}.deb")
# Read here rather than named in CPACK_PACKAGE_DESCRIPTION_FILE, which
# cpack would XML-escape (an apostrophe would become &apos;).
file(READ ${CMAKE_SOURCE_DIR}/packaging/description.txt CPACK_DEBIAN_PACKAGE_DESCRIPTION)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PAGEFIX_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # Depends: from dpkg-shlibdeps
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

# Read by packaging/stage.cmake when cpack runs.
set(CPACK_PAGEFIX_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(CPACK_PAGEFIX_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/stage.cmake)

include(CPack)

if(PAGEFIX_LINTIAN)
  # Run after the package step: Debian's checks on the .deb, failing on
  # errors; warnings and notes (I:) are shown in the test's output.
  find_program(PAGEFIX_LINTIAN_PROGRAM lintian REQUIRED)
  set(pagefix_deb ${CMAKE_BINARY_DIR}/${CPACK_DEBIAN_FILE_NAME})
  add_test(NAME package_lintian
           COMMAND ${PAGEFIX_LINTIAN_PROGRAM} --fail-on error --display-info ${pagefix_deb})
  # Without the .deb (cpack not run yet) ctest says so instead of lintian.
  set_tests_properties(package_lintian PROPERTIES REQUIRED_FILES ${pagefix_deb} TIMEOUT 300)
endif()
