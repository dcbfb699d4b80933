#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

// A launched application in a transient scope of its own under the user's
// systemd manager, as desktop shells start applications: it then outlives the
// launcher's own unit (its stop, crash or restart) and its resources and logs
// are its own.
//
// The scope is named "app-<escaped identifier>-<32 hex digits>.scope" (the XDG
// naming for applications started by a launcher), lives in app.slice and is
// created with the process already running: the process is spawned first and
// moved afterwards, so the bus round trip never delays the start. A process
// the application forks before it has been moved stays where it was started.

// The identifier as one component of a unit name: ASCII letters, digits, ':',
// '_' and '.' are kept (a leading '.' is escaped), every other byte becomes
// "\xNN" (so '-', which separates the name's parts, is "\x2d").
std::string launcherEscapedUnitNameComponent(std::string_view identifier);

// "app-<escaped identifier>-": every scope this file creates for the
// identifier starts so.
std::string launcherAppScopePrefix(std::string_view identifier);

// Whether a unit name in app.slice is an instance of the application with this
// identifier, under the XDG naming that desktop shells use too:
//   app-<id>-<random>.scope, app-<launcher>-<id>-<random>.scope,
//   app-<id>@<random>.service, app-<launcher>-<id>@<random>.service,
//   app-<id>.service
// where <id> is the escaped identifier.
bool launcherIsAppUnitOf(std::string_view unitName, std::string_view identifier);

struct LauncherScopeError {
  enum class Kind {
    // No user bus, or nothing on it answers for org.freedesktop.systemd1: the
    // desktop has no user manager and the process simply stays where it is.
    noManager,
    // The manager is there and refused, or the call failed half way.
    failed,
  };
  Kind kind;
  std::string message;
};

// Moves `pid` into a new scope for `identifier`, asking the manager on the
// user bus (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus); never starts
// a bus or a manager by activation. Blocks for one bus round trip (bounded by
// a timeout), so it belongs on a thread that may wait. Returns the unit name.
// A bus that cannot be reached is `noManager`.
[[nodiscard]] std::expected<std::string, LauncherScopeError> launcherMoveIntoNewScope(pid_t pid,
                                                                                    std::string_view identifier);
