# What `cmake --install` puts where, and the Debian packages cpack builds from
# it: one component per package, named like the package.
#
#   tessel-gateway     the gateway, its unit, its /etc/default file, tessel-gateway(8)
#   tessel-rendezvous  the rendezvous service, its unit, its /etc/default file, tessel-rendezvous(8)
#   tesselweb          the command-line tool, tesselweb(1)
#
# Each also gets its bash completion, the README and the license (as
# share/doc/PACKAGE/copyright). A program added later installs its files
# with COMPONENT set to its package name and appears in TESSEL_PACKAGES
# below; tesselweb-gui does when its target exists.
#
# The units and /etc/default files follow the install prefix: with
# CMAKE_INSTALL_PREFIX=/usr (the packages) the programs are /usr/bin/...,
# the options /etc/default/..., the units /lib/systemd/system/...; with the
# default /usr/local they land under /usr/local (systemd reads units from
# /usr/local/lib/systemd/system too).
include(GNUInstallDirs)

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(tessel_unit_dir_default "/lib/systemd/system")
else()
  set(tessel_unit_dir_default "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
set(TESSEL_SYSTEMD_UNIT_DIR "${tessel_unit_dir_default}" CACHE PATH
    "Where the systemd units go (default: /lib/systemd/system for the /usr prefix)")
set(TESSEL_BINDIR "${CMAKE_INSTALL_FULL_BINDIR}")
set(TESSEL_DEFAULTS_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default")
set(TESSEL_GATEWAY_CONF_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/tessel-gateway")

set(tessel_packaging_dir "${CMAKE_SOURCE_DIR}/packaging")
set(tessel_packaging_out "${CMAKE_BINARY_DIR}/packaging")

# ---- Files of each package ---------------------------------------------------

# Programs.
install(TARGETS tesselweb RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tesselweb)
install(TARGETS tessel-gateway RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tessel-gateway)
install(TARGETS tessel-rendezvous RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tessel-rendezvous)

# Units and their options.
foreach(service tessel-gateway tessel-rendezvous)
  configure_file(${tessel_packaging_dir}/${service}.service.in
                 ${tessel_packaging_out}/${service}.service @ONLY)
  install(FILES ${tessel_packaging_out}/${service}.service
          DESTINATION ${TESSEL_SYSTEMD_UNIT_DIR} COMPONENT ${service})
  install(FILES ${tessel_packaging_dir}/default/${service}
          DESTINATION ${TESSEL_DEFAULTS_DIR} COMPONENT ${service})
endforeach()
# The password's folder, readable by root only (systemd reads the credential
# as root before it drops to the service's own user).
install(DIRECTORY DESTINATION ${TESSEL_GATEWAY_CONF_DIR}
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
        COMPONENT tessel-gateway)

# Manual pages, compressed as Debian keeps them (-n: no name or time stamp in
# the .gz, so two builds give the same bytes).
find_program(GZIP_PROGRAM gzip REQUIRED)
set(tessel_man_pages tesselweb.1 tessel-gateway.8 tessel-rendezvous.8)
set(tessel_man_outputs)
foreach(page ${tessel_man_pages})
  add_custom_command(
    OUTPUT ${tessel_packaging_out}/man/${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${tessel_packaging_out}/man
    COMMAND ${GZIP_PROGRAM} -9nc ${CMAKE_SOURCE_DIR}/man/${page} > ${tessel_packaging_out}/man/${page}.gz
    DEPENDS ${CMAKE_SOURCE_DIR}/man/${page}
    COMMENT "Compressing man/${page}")
  list(APPEND tessel_man_outputs ${tessel_packaging_out}/man/${page}.gz)
endforeach()
add_custom_target(tessel-man ALL DEPENDS ${tessel_man_outputs})
install(FILES ${tessel_packaging_out}/man/tesselweb.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tesselweb)
install(FILES ${tessel_packaging_out}/man/tessel-gateway.8.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT tessel-gateway)
install(FILES ${tessel_packaging_out}/man/tessel-rendezvous.8.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT tessel-rendezvous)

# Bash completions, the README and the license, for each package.
set(TESSEL_PACKAGES tesselweb tessel-gateway tessel-rendezvous)
if(TARGET tesselweb-gui)
  list(APPEND TESSEL_PACKAGES tesselweb-gui)
endif()
# What the packages are made of, to build before cpack when the whole tree is
# not needed (scripts/package-check).
add_custom_target(tessel-packaged)
add_dependencies(tessel-packaged tesselweb tessel-gateway tessel-rendezvous tessel-man)
if(TARGET tesselweb-gui)
  add_dependencies(tessel-packaged tesselweb-gui)
endif()

foreach(package tesselweb tessel-gateway tessel-rendezvous)
  install(FILES ${tessel_packaging_dir}/completions/${package}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT ${package})
endforeach()
foreach(package ${TESSEL_PACKAGES})
  install(FILES ${CMAKE_SOURCE_DIR}/README.md
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${package})
  install(FILES ${CMAKE_SOURCE_DIR}/LICENSE
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} RENAME copyright COMPONENT ${package})
endforeach()

# ---- Debian packages (cpack -G DEB) ------------------------------------------
#
# Build them from a tree configured with -DCMAKE_INSTALL_PREFIX=/usr, as
# scripts/package-check does. dpkg-shlibdeps (dpkg-dev) works out each
# package's library dependencies.

set(TESSEL_PACKAGE_CONTACT "TesselWebTool developers <packages@tesselwebtool.example>" CACHE STRING
    "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tesselwebtool)
set(CPACK_PACKAGE_VENDOR "TesselWebTool")
set(CPACK_PACKAGE_CONTACT "${TESSEL_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/packages")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${TESSEL_PACKAGES})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tesselwebtool.example/")

set(CPACK_DEBIAN_TESSELWEB_PACKAGE_NAME tesselweb)
set(CPACK_DEBIAN_TESSELWEB_DESCRIPTION
    "Opens web pages inside a remote private network through its gateway
tesselweb finds a gateway by its serial number through a rendezvous
service, builds a UDP path to it through the NATs on both sides (or a
relay), logs in with the gateway's password and forwards a local port on
127.0.0.1 to a web server behind it, or serves that port as an HTTP and
SOCKS proxy into the gateway's network.")

set(CPACK_DEBIAN_TESSEL-GATEWAY_PACKAGE_NAME tessel-gateway)
set(CPACK_DEBIAN_TESSEL-GATEWAY_DESCRIPTION
    "Gateway that lets TesselWebTool users reach web servers in this network
tessel-gateway keeps a session with a rendezvous service under its serial
number, takes up the links that tesselweb users open to it, checks their
password and connects them to the web servers of the networks it allows.
Runs as the systemd service tessel-gateway, set up in
/etc/default/tessel-gateway.")

set(CPACK_DEBIAN_TESSEL-RENDEZVOUS_PACKAGE_NAME tessel-rendezvous)
set(CPACK_DEBIAN_TESSEL-RENDEZVOUS_DESCRIPTION
    "Rendezvous service for TesselWebTool tools and gateways
tessel-rendezvous runs a family of rendezvous servers in one process:
server list, NAT test, login and keep-alive, introduction of links between
tools and gateways, and relay endpoints for those that cannot meet
directly. Runs as the systemd service tessel-rendezvous, set up in
/etc/default/tessel-rendezvous.")

if(TARGET tesselweb-gui)
  set(CPACK_DEBIAN_TESSELWEB-GUI_PACKAGE_NAME tesselweb-gui)
  set(CPACK_DEBIAN_TESSELWEB-GUI_DESCRIPTION
      "Desktop window for opening web pages inside a remote private network
tesselweb-gui is the window of TesselWebTool: it asks for the gateway's
serial number, password and the web server's address, connects through the
rendezvous service and opens the page in the default browser.")
endif()

# Maintainer scripts and conffiles of the two services.
foreach(service tessel-gateway tessel-rendezvous)
  string(TOUPPER ${service} upper)
  set(control_dir ${tessel_packaging_out}/debian/${service})
  file(MAKE_DIRECTORY ${control_dir})
  set(TESSEL_SERVICE ${service})
  foreach(script postinst prerm postrm)
    configure_file(${tessel_packaging_dir}/debian/${script}.in ${control_dir}/${script} @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                    WORLD_READ WORLD_EXECUTE)
  endforeach()
  file(WRITE ${control_dir}/conffiles "${TESSEL_DEFAULTS_DIR}/${service}\n")
  set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA
      ${control_dir}/conffiles ${control_dir}/postinst ${control_dir}/prerm ${control_dir}/postrm)
  set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endforeach()

include(CPack)
