# Debian packages, made by scripts/package.sh (cpack -G DEB on a build
# configured with the prefix /usr):
#   ulvo-zuvav      COMPONENT runtime: the bundle under /usr/lib/ulvo-zuvav,
#                   ulvo-zuvav-control, the user service and its enablement,
#                   the XDG autostart entry
#   ulvo-zuvav-dev  COMPONENT dev: headers, the library, its CMake package and
#                   pkg-config file, the main application's entitlements
# Library dependencies come from the binaries (dpkg-shlibdeps), except
# libxcb: the launcher loads it at run time (dlopen) when its X11 back end
# connects, which dpkg-shlibdeps cannot see, so the runtime package names it.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ulvo-zuvav)
set(CPACK_PACKAGE_VENDOR "Tarnwheel")
set(CPACK_PACKAGE_CONTACT "Ulvo Zuvav maintainers <ulvo-zuvav@tarnwheel.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Background launcher agent owning the Ulvo Zuvav global shortcut")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ulvo-zuvav)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION x11)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libxcb1")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "Background launcher agent owning the Ulvo Zuvav global shortcut\n The agent, nested in the main application's bundle under /usr/lib/ulvo-zuvav,\n starts with the graphical session (systemd user service or XDG autostart).")
# The autostart entry is configuration: kept on remove, gone on purge.
file(WRITE ${PROJECT_BINARY_DIR}/packaging/conffiles "${ULVO_ZUVAV_AUTOSTART_INSTALL_PATH}\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/conffiles)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ulvo-zuvav-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "pkg-config | pkgconf")
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "Ulvo Zuvav control library for main applications (development files)\n Headers, static library, CMake package, pkg-config file and the main\n application's entitlements.")

include(CPack)
