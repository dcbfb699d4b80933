/*
 * Names, escapes and creates transient systemd scopes for launched applications over the user's
 * session bus. launcherEscapedUnitNameComponent is the one escaping rule: the scope prefix is
 * built with it, and launcherIsAppUnitOf escapes the identifier the same way before matching.
 * launcherMoveIntoNewScope builds "app-<escaped>-<32 hex>.scope" and opens the bus under one
 * deadline. It then sends a single StartTransientUnit call to the systemd manager and sorts any
 * failure into noManager or failed.
 */
#include "linux/LauncherSystemdScope.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "linux/LauncherDBus.hpp"
#include "linux/LauncherPosix.hpp"

namespace {

constexpr const char* kManagerService = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
// A manager that does not answer within this is as good as none; the wait is
// on the launch's own thread, never the main loop.
constexpr std::chrono::milliseconds kCallTimeout{5000};
// systemd refuses longer unit names.
constexpr std::size_t kUnitNameMax = 255;

// The bytes kept verbatim in a unit name component; every other byte, '-' included, is
// hex-escaped.
bool keptInUnitName(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
         c == '.';
}

std::string randomHex() {
  unsigned char bytes[16]{};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // Filling may take several getrandom calls, each retried when a signal interrupts it; the loop
    // stops at the first call that returns nothing.
    const ssize_t n = launcherRetryAfterSignal([&] { return ::getrandom(bytes + got, sizeof bytes - got, 0); });
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::string hex;
  // 16 bytes as two lowercase hex digits each give the 32 hex digits of the scope name.
  for (unsigned char byte : bytes) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  return hex;
}

}  // namespace

std::string launcherEscapedUnitNameComponent(std::string_view identifier) {
  std::string escaped;
  escaped.reserve(identifier.size());
  for (std::size_t i = 0; i < identifier.size(); ++i) {
    const auto c = static_cast<unsigned char>(identifier[i]);
    // A leading '.' is escaped too: ".foo" becomes "\x2efoo", and "org.example-App" becomes
    // "org.example\x2dApp".
    if (keptInUnitName(c) && !(i == 0 && c == '.')) {
      escaped += static_cast<char>(c);
    } else {
      char code[5];
      std::snprintf(code, sizeof code, "\\x%02x", c);
      escaped += code;
    }
  }
  return escaped;
}

std::string launcherAppScopePrefix(std::string_view identifier) {
  return "app-" + launcherEscapedUnitNameComponent(identifier) + "-";
}

// An empty identifier matches nothing, and only ".scope" and ".service" units are considered.
bool launcherIsAppUnitOf(std::string_view unitName, std::string_view identifier) {
  if (identifier.empty() || !unitName.starts_with("app-")) return false;
  std::string_view rest = unitName.substr(4);
  if (rest.ends_with(".scope")) {
    rest.remove_suffix(6);
  } else if (rest.ends_with(".service")) {
    rest.remove_suffix(8);
  } else {
    return false;
  }
  const std::string id = launcherEscapedUnitNameComponent(identifier);
  // The escaped identifier holds no '-', so it is one whole '-'-separated
  // part: the first, or the second after a launcher's name.
  for (int part = 0; part < 2 && !rest.empty(); ++part) {
    std::size_t dash = rest.find('-');
    std::string_view token = rest.substr(0, dash);
    if (token.substr(0, token.find('@')) == id) return true;
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  return false;
}

std::expected<std::string, LauncherScopeError> launcherMoveIntoNewScope(pid_t pid, std::string_view identifier) {
  using Kind = LauncherScopeError::Kind;
  const std::string unit = launcherAppScopePrefix(identifier) + randomHex() + ".scope";
  // The fixed parts ("app-", "-", 32 hex digits, ".scope") take 43 characters, so the escaped
  // identifier may be at most 212.
  if (identifier.empty() || unit.size() > kUnitNameMax) {
    return std::unexpected(LauncherScopeError{Kind::failed, "no valid scope name for this identifier"});
  }

  const std::string address = LauncherDBusConnection::sessionBusAddress();
  if (address.empty()) {
    return std::unexpected(LauncherScopeError{Kind::noManager, "user bus: none"});
  }
  // One deadline for the whole exchange: connecting, Hello and the call.
  const auto deadline = LauncherDBusConnection::Clock::now() + kCallTimeout;
  auto bus = LauncherDBusConnection::open(address, deadline);
  if (!bus) return std::unexpected(LauncherScopeError{Kind::noManager, "user bus: " + bus.error()});

  LauncherDBusCall call{.destination = kManagerService,
                        .path = kManagerPath,
                        .interface = kManagerInterface,
                        .member = "StartTransientUnit",
                        // A bus that would start a manager for us is no
                        // manager of this session.
                        .allowsAutoStart = false};
  const std::string description = "Application " + std::string(identifier) + " started by its launcher";
  // Arguments in the order the method takes them: unit name, job mode "fail", then an array of
  // (name, variant) properties.
  call.body.string(unit).string("fail").openArray("(sv)");
  const std::pair<std::string_view, std::string_view> properties[] = {
      {"Description", description}, {"Slice", "app.slice"}, {"CollectMode", "inactive-or-failed"}};
  for (const auto& [name, value] : properties) {
    call.body.openStruct("sv").string(name).openVariant("s").string(value).closeVariant().closeStruct();
  }
  // PIDs is a variant of type "au" holding a one-element array with the spawned process.
  call.body.openStruct("sv").string("PIDs").openVariant("au");
  call.body.openArray("u").uint32(static_cast<std::uint32_t>(pid)).closeArray();
  call.body.closeVariant().closeStruct().closeArray();
  // An empty array for the auxiliary units, which the call's signature still requires.
  call.body.openArray("(sa(sv))").closeArray();

  // Only the manager's own answer counts (another peer could send one with
  // a guessed serial): call() checks it came from the name's owner.
  const auto reply = (*bus)->call(call, deadline);
  if (!reply) {
    const std::string& name = reply.error().name;
    // These errors mean nothing on the bus serves the manager's name, path, interface or method,
    // which counts as no manager. Any other error is a refusal by a manager that is there.
    const bool nobodyThere = name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
                             name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
                             name == "org.freedesktop.DBus.Error.UnknownObject" ||
                             name == "org.freedesktop.DBus.Error.UnknownInterface" ||
                             name == "org.freedesktop.DBus.Error.UnknownMethod";
    return std::unexpected(
        LauncherScopeError{nobodyThere ? Kind::noManager : Kind::failed, name + ": " + reply.error().message});
  }
  return unit;
}
