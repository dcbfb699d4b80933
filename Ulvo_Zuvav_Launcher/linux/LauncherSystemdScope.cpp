#include "linux/LauncherSystemdScope.hpp"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "linux/LauncherSdBus.hpp"

namespace {

// Whether a user bus could be there at all: an address given, or the
// standard socket in the runtime directory (where sd_bus_open_user looks).
// Without one there is no manager to ask, and loading the library to find
// that out costs a launch a millisecond of CPU and a hundred page faults.
bool userBusMayExist() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    return true;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime != '/') return true;  // the library's own rules decide
  struct stat st {};
  const std::string socket = std::string(runtime) + "/bus";
  return ::stat(socket.c_str(), &st) == 0 || errno != ENOENT;
}

constexpr const char* kManagerService = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
// A manager that does not answer within this is as good as none; the wait is
// on the launch's own thread, never the main loop.
constexpr std::uint64_t kCallTimeoutMicroseconds = 5'000'000;
// systemd refuses longer unit names.
constexpr std::size_t kUnitNameMax = 255;

// The bus and messages of one move, released through the library's own
// table before the reference on the library goes.
struct BusUnref {
  const LauncherSdBus* sd;
  void operator()(sd_bus* bus) const { sd->sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  const LauncherSdBus* sd;
  void operator()(sd_bus_message* message) const { sd->sd_bus_message_unref(message); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

bool keptInUnitName(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
         c == '.';
}

std::string randomHex() {
  unsigned char bytes[16]{};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::string hex;
  for (unsigned char byte : bytes) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  return hex;
}

LauncherScopeError failure(LauncherScopeError::Kind kind, std::string step, int negativeErrno) {
  return {kind, std::move(step) + ": " + std::strerror(-negativeErrno)};
}

}  // namespace

std::string launcherEscapedUnitNameComponent(std::string_view identifier) {
  std::string escaped;
  escaped.reserve(identifier.size());
  for (std::size_t i = 0; i < identifier.size(); ++i) {
    const auto c = static_cast<unsigned char>(identifier[i]);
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

std::expected<std::string, LauncherScopeError> launcherMoveIntoNewScope(pid_t pid, std::string_view identifier,
                                                                       const char* sdBusLibrary) {
  using Kind = LauncherScopeError::Kind;
  const std::string unit = launcherAppScopePrefix(identifier) + randomHex() + ".scope";
  if (identifier.empty() || unit.size() > kUnitNameMax) {
    return std::unexpected(LauncherScopeError{Kind::failed, "no valid scope name for this identifier"});
  }

  if (!userBusMayExist()) return std::unexpected(LauncherScopeError{Kind::noManager, "user bus: none"});

  // Declared first, so the bus and messages below are gone before the
  // library they came from is closed.
  const std::shared_ptr<const LauncherSdBus> library =
      LauncherSdBus::open(sdBusLibrary != nullptr ? sdBusLibrary : kLauncherSdBusLibrary);
  if (!library) return std::unexpected(LauncherScopeError{Kind::noManager, "user bus: no D-Bus library"});
  const LauncherSdBus& sd = *library;

  sd_bus* raw = nullptr;
  if (int r = sd.sd_bus_open_user(&raw); r < 0) return std::unexpected(failure(Kind::noManager, "user bus", r));
  Bus bus(raw, BusUnref{&sd});

  sd_bus_message* rawCall = nullptr;
  if (int r = sd.sd_bus_message_new_method_call(bus.get(), &rawCall, kManagerService, kManagerPath,
                                                kManagerInterface, "StartTransientUnit");
      r < 0) {
    return std::unexpected(failure(Kind::failed, "building the request", r));
  }
  Message call(rawCall, MessageUnref{&sd});
  // A bus that would start a manager for us is no manager of this session.
  sd.sd_bus_message_set_auto_start(call.get(), 0);
  const std::string description = "Application " + std::string(identifier) + " started by its launcher";
  int r = sd.sd_bus_message_append(call.get(), "ss", unit.c_str(), "fail");
  if (r >= 0) r = sd.sd_bus_message_open_container(call.get(), 'a', "(sv)");
  if (r >= 0) r = sd.sd_bus_message_append(call.get(), "(sv)", "Description", "s", description.c_str());
  if (r >= 0) r = sd.sd_bus_message_append(call.get(), "(sv)", "Slice", "s", "app.slice");
  if (r >= 0) r = sd.sd_bus_message_append(call.get(), "(sv)", "CollectMode", "s", "inactive-or-failed");
  if (r >= 0) r = sd.sd_bus_message_append(call.get(), "(sv)", "PIDs", "au", 1, static_cast<std::uint32_t>(pid));
  if (r >= 0) r = sd.sd_bus_message_close_container(call.get());
  if (r >= 0) r = sd.sd_bus_message_append(call.get(), "a(sa(sv))", 0);
  if (r < 0) return std::unexpected(failure(Kind::failed, "building the request", r));

  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* rawReply = nullptr;
  r = sd.sd_bus_call(bus.get(), call.get(), kCallTimeoutMicroseconds, &error, &rawReply);
  Message reply(rawReply, MessageUnref{&sd});
  if (r < 0) {
    const bool nobodyThere = sd.sd_bus_error_has_names_sentinel(
        &error, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER, SD_BUS_ERROR_UNKNOWN_OBJECT,
        SD_BUS_ERROR_UNKNOWN_INTERFACE, SD_BUS_ERROR_UNKNOWN_METHOD, static_cast<const char*>(nullptr));
    std::string message = error.message != nullptr ? error.message : std::strerror(-r);
    if (error.name != nullptr) message = std::string(error.name) + ": " + message;
    sd.sd_bus_error_free(&error);
    return std::unexpected(LauncherScopeError{nobodyThere ? Kind::noManager : Kind::failed, std::move(message)});
  }
  return unit;
}
