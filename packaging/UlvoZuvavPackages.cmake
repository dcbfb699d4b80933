# Debian packages, made by scripts/package.sh (cpack -G DEB on a build
# configured with the prefix /usr), split so that a product replaces only the
# stand-in main application:
#   ulvo-zuvav           COMPONENT runtime: the launcher nested in the main
#                        application's bundle under /usr/lib/ulvo-zuvav,
#                        ulvo-zuvav-launcher and ulvo-zuvav-control in
#                        /usr/bin, the user service and its enablement, the
#                        XDG autostart entry, sway's configuration snippet
#   ulvo-zuvav-demo-app  COMPONENT demo: the stand-in main application (the
#                        outer bundle's manifest and executable); provides
#                        the virtual package ulvo-zuvav-main-application,
#                        which a product's own package provides in its place
#                        (conflicting with and replacing the stand-in)
#   ulvo-zuvav-dev       COMPONENT dev: headers, the library, its CMake
#                        package (with ulvo_zuvav_add_main_application) and
#                        pkg-config file, the main application's entitlements
#   <package>-dbgsym     the debug symbols of each, by build id
# Library dependencies come from the binaries (dpkg-shlibdeps), except
# libxcb: the launcher loads it at run time (dlopen) when its X11 back end
# connects, which dpkg-shlibdeps cannot see, so the runtime package names it.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ulvo-zuvav)
set(CPACK_PACKAGE_VENDOR "Tarnwheel")
set(CPACK_PACKAGE_CONTACT "Ulvo Zuvav maintainers <ulvo-zuvav@tarnwheel.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# A Debian revision: the packaging is versioned apart from the program, and
# its changelog is changelog.Debian.gz (packaging/debian/changelog).
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
# Each package's description is its component's: the first line is the
# synopsis. (A CPACK_PACKAGE_DESCRIPTION_SUMMARY would be put in front of
# every one of them as a second synopsis.)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime demo dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Stripped binaries, their debug symbols in -dbgsym packages under
# /usr/lib/debug/.build-id: the Debian generator splits and strips every
# unstripped program itself (CPACK_STRIP_FILES would strip the installed
# targets first and leave nothing to split off).
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(_version "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ulvo-zuvav)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION x11)
# The agent starts the main application nested around it: the stand-in, or a
# product's own.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libxcb1, ulvo-zuvav-demo-app | ulvo-zuvav-main-application")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "background agent owning a global shortcut for a main application
The agent owns one system-wide keyboard shortcut (Super+Shift+Space by
default). Each press queues a toggle for the product's main application in a
private per-user store and wakes it, starting the main application when it
is not running. It binds the shortcut through X11, the desktop's
GlobalShortcuts portal or sway.

This package holds the agent, nested in the main application's bundle under
/usr/lib/ulvo-zuvav, the ulvo-zuvav-launcher and ulvo-zuvav-control
commands, and what starts the agent with the graphical session: a systemd
user service, an XDG autostart entry and a sway configuration snippet.")
# Configuration, kept on remove and gone on purge.
file(WRITE ${PROJECT_BINARY_DIR}/packaging/conffiles
     "${ULVO_ZUVAV_AUTOSTART_INSTALL_PATH}\n${ULVO_ZUVAV_SWAY_INSTALL_PATH}\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/conffiles)

set(CPACK_DEBIAN_DEMO_PACKAGE_NAME ulvo-zuvav-demo-app)
set(CPACK_DEBIAN_DEMO_PACKAGE_SECTION x11)
set(CPACK_DEBIAN_DEMO_PACKAGE_DEPENDS "ulvo-zuvav (= ${_version})")
# One main application at a time: every provider conflicts with the virtual
# package, which Debian reads as "with every other provider".
set(CPACK_DEBIAN_DEMO_PACKAGE_PROVIDES "ulvo-zuvav-main-application")
set(CPACK_DEBIAN_DEMO_PACKAGE_CONFLICTS "ulvo-zuvav-main-application")
set(CPACK_COMPONENT_DEMO_DESCRIPTION
    "stand-in main application for the Ulvo Zuvav agent
A small program in the main application's bundle that the agent starts on a
press when no main application runs. It takes the queued toggles, logs them
and answers the agent's stop handshake.

A product installs its own main application in its place: its package
provides ulvo-zuvav-main-application and replaces this one.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ulvo-zuvav-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "pkgconf | pkg-config")
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "control library for the Ulvo Zuvav agent's main application
The static library UlvoZuvavControl and its headers: the protocol records,
the per-user store and the change signal a main application uses to take the
agent's toggles and steer it. With a CMake package (find_package, with
ulvo_zuvav_add_main_application to lay out the main application's bundle and
ulvo_zuvav_embed_entitlements), a pkg-config file, the main application's
entitlements and ulvo-zuvav-embed-entitlements.")

include(CPack)
