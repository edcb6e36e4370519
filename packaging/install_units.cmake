# Run at install time (install(CODE) in packaging.cmake): copies the systemd
# units with ExecStart naming the installed binary under this install's
# prefix, into <prefix>/lib/systemd/system (under DESTDIR when set).
# The units in the source tree name /usr/bin/ostrel-server and
# /usr/bin/ostrel-ctl, the package's paths.
if(IS_ABSOLUTE "${OSTREL_BINDIR}")
  set(bindir "${OSTREL_BINDIR}")
else()
  set(bindir "${CMAKE_INSTALL_PREFIX}/${OSTREL_BINDIR}")
endif()
set(bin "${bindir}/ostrel-server")
# One staging folder per destination, so that installs to different places
# (make install, cpack, the package test) may run at once.
string(MD5 dest "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(OSTREL_UNIT_STAGING_DIR "${OSTREL_UNIT_STAGING_ROOT}/${dest}")
file(MAKE_DIRECTORY "${OSTREL_UNIT_STAGING_DIR}")
set(units)
foreach(name ostrel-server.service ostrel-server@.service ostrel-ctl-export.service ostrel-ctl-apply.service
             ostrel-local@.service)
  file(READ "${OSTREL_UNIT_SOURCE_DIR}/${name}" text)
  # ExecStart=, ExecStartPre= and ExecReload= name the binary.
  string(REPLACE "=/usr/bin/ostrel-server " "=${bin} " text "${text}")
  string(REPLACE "=/usr/bin/ostrel-ctl " "=${bindir}/ostrel-ctl " text "${text}")
  string(REPLACE "=/usr/bin/ostrel-local " "=${bindir}/ostrel-local " text "${text}")
  file(WRITE "${OSTREL_UNIT_STAGING_DIR}/${name}" "${text}")
  list(APPEND units "${OSTREL_UNIT_STAGING_DIR}/${name}")
endforeach()
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES ${units})
