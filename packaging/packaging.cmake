# Installation (make install: cmake --install, PREFIX and DESTDIR) and the
# Debian package (make deb: cpack -G DEB). Included last by the top-level
# CMakeLists.txt, so that every program target exists here.
include(GNUInstallDirs)

set(OSTREL_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

# The version (OSTREL_VERSION, OSTREL_DEB_REVISION) is VERSION's, read by
# cmake/version.cmake: the programs print it, the man pages and the package
# name it.

# The programs.
install(TARGETS ostrel-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET ostrel-ctl)
  install(TARGETS ostrel-ctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET ostrel-local)
  install(TARGETS ostrel-local RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# Every man page in packaging/man (NAME.1.in, with @OSTREL_VERSION@ in its
# title line), compressed as Debian installs them (-n: no name or time stamp
# inside, so the same page gives the same bytes).
find_program(OSTREL_GZIP gzip REQUIRED)
file(GLOB OSTREL_MAN_PAGES CONFIGURE_DEPENDS ${OSTREL_PACKAGING_DIR}/man/*.1.in)
set(OSTREL_MAN_GZ)
foreach(source ${OSTREL_MAN_PAGES})
  get_filename_component(name ${source} NAME_WLE)
  set(page ${CMAKE_BINARY_DIR}/packaging/man/${name})
  configure_file(${source} ${page} @ONLY)
  set(gz ${page}.gz)
  add_custom_command(OUTPUT ${gz}
                     COMMAND ${OSTREL_GZIP} -9 -n -c ${page} > ${gz}
                     DEPENDS ${page} VERBATIM)
  list(APPEND OSTREL_MAN_GZ ${gz})
endforeach()
add_custom_target(ostrel_man_pages ALL DEPENDS ${OSTREL_MAN_GZ})
install(FILES ${OSTREL_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The package's documentation that Debian asks for: the machine-readable
# copyright file and the changelog (gzip -n, as for the man pages), both
# naming the maintainer of OSTREL_PACKAGE_MAINTAINER.
set(OSTREL_PACKAGE_MAINTAINER "ostrel-server maintainers <maintainers@ostrel.example.org>"
    CACHE STRING "Maintainer of the Debian package: \"Name <address>\" (control file, changelog, copyright)")
# Build folders configured before kept the former placeholder in their cache.
if(OSTREL_PACKAGE_MAINTAINER STREQUAL "ostrel-server maintainers <root@localhost>")
  set(OSTREL_PACKAGE_MAINTAINER "ostrel-server maintainers <maintainers@ostrel.example.org>"
      CACHE STRING "Maintainer of the Debian package: \"Name <address>\" (control file, changelog, copyright)" FORCE)
endif()
if(OSTREL_PACKAGE_MAINTAINER MATCHES "@(localhost|[^.>]*>)|root@")
  message(FATAL_ERROR "OSTREL_PACKAGE_MAINTAINER needs a real name and a mail address on a real host, not '${OSTREL_PACKAGE_MAINTAINER}'")
endif()
set(OSTREL_DEB_VERSION ${OSTREL_VERSION}-${OSTREL_DEB_REVISION})
set(OSTREL_DOC_DIR ${CMAKE_BINARY_DIR}/packaging/doc)
configure_file(${OSTREL_PACKAGING_DIR}/debian/copyright ${OSTREL_DOC_DIR}/copyright @ONLY)
configure_file(${OSTREL_PACKAGING_DIR}/debian/changelog.in ${OSTREL_DOC_DIR}/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${OSTREL_DOC_DIR}/changelog.Debian.gz
                   COMMAND ${OSTREL_GZIP} -9 -n -c ${OSTREL_DOC_DIR}/changelog.Debian > ${OSTREL_DOC_DIR}/changelog.Debian.gz
                   DEPENDS ${OSTREL_DOC_DIR}/changelog.Debian VERBATIM)
add_custom_target(ostrel_package_docs ALL DEPENDS ${OSTREL_DOC_DIR}/changelog.Debian.gz)
install(FILES ${OSTREL_DOC_DIR}/copyright ${OSTREL_DOC_DIR}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/ostrel-server)

# The example configuration: documentation, not a live file in /etc (its
# password is empty, so the server refuses it until one is set).
install(FILES ${OSTREL_PACKAGING_DIR}/config.example.json ${OSTREL_PACKAGING_DIR}/ctl-export.env
              ${OSTREL_PACKAGING_DIR}/ctl-apply.env
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/ostrel-server/examples)

# Prometheus alert rules, and bash completion for the programs.
install(FILES ${OSTREL_PACKAGING_DIR}/prometheus/ostrel-rules.yml
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/ostrel-server/prometheus)
install(FILES ${OSTREL_PACKAGING_DIR}/bash-completion/ostrel-server ${OSTREL_PACKAGING_DIR}/bash-completion/ostrel-ctl
              ${OSTREL_PACKAGING_DIR}/bash-completion/ostrel-local
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)

# The group that may read /etc/ostrel-server (systemd-sysusers creates it).
install(FILES ${OSTREL_PACKAGING_DIR}/sysusers.conf
        DESTINATION lib/sysusers.d RENAME ostrel-server.conf)

# The systemd units, with ExecStart pointing at the binary where this
# install puts it: the prefix is only known at install time (cmake --install
# --prefix, or /usr under cpack).
install(CODE "
  set(OSTREL_UNIT_SOURCE_DIR \"${OSTREL_PACKAGING_DIR}/systemd\")
  set(OSTREL_UNIT_STAGING_ROOT \"${CMAKE_BINARY_DIR}/packaging/systemd\")
  set(OSTREL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  include(\"${OSTREL_PACKAGING_DIR}/install_units.cmake\")
")

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostrel-server)
set(CPACK_PACKAGE_VERSION ${OSTREL_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${OSTREL_DEB_REVISION})
set(CPACK_PACKAGE_VENDOR "ostrel")
set(CPACK_PACKAGE_CONTACT "${OSTREL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${OSTREL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "console server for an encrypted relay protocol")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "ostrel-server listens on TCP ports, each guarded by its own password, and
relays each client's encrypted stream to the target named in its first
bytes. Ports can be added, re-keyed and removed while it runs.

This package ships the server, its man page, an example configuration and
systemd units (ostrel-server.service and ostrel-server@.service) that run it
as an unprivileged dynamic user, ostrel-ctl with ostrel-ctl-export.service,
which serves the servers' traffic reports to Prometheus, and the client
ostrel-local, a SOCKS5 and HTTP proxy in front of a server, with its template
unit ostrel-local@.service.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Depends from the libraries the binaries link to (dpkg-shlibdeps): the
# units run only the package's own programs (a reload is ostrel-ctl reload).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# Install into DESTDIR with the prefix /usr, so that the units' ExecStart
# names /usr/bin, not the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${OSTREL_PACKAGING_DIR}/debian/postinst
    ${OSTREL_PACKAGING_DIR}/debian/prerm
    ${OSTREL_PACKAGING_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The package's contents and the units, checked from the built tree.
# (A sanitizer build's binaries are not hardened as shipped: the test leaves
# out lintian and hardening-check there.)
add_test(NAME package_test COMMAND ${CMAKE_SOURCE_DIR}/tests/packaging/package_test.sh ${CMAKE_BINARY_DIR}
         "${OSTREL_SANITIZE}")
set_tests_properties(package_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
# The alert rules: valid, and each behaves as its case in ostrel-rules.test.yml says.
add_test(NAME prometheus_rules_test
         COMMAND sh -c "command -v promtool >/dev/null || { echo 'SKIP: promtool not installed'; exit 77; }
                        promtool check rules ostrel-rules.yml && promtool test rules ostrel-rules.test.yml"
         WORKING_DIRECTORY ${OSTREL_PACKAGING_DIR}/prometheus)
set_tests_properties(prometheus_rules_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)
