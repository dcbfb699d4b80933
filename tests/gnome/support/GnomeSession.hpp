#pragma once

// A real GNOME 43 session, headless, for tests: a private system bus (gnome-shell dies without one),
// a session bus that can start dconf's service and nothing else (no portal: GNOME 43 offers no
// GlobalShortcuts portal), `gnome-shell --headless --wayland --no-x11 --virtual-monitor 1280x720` and
// gsd-media-keys, which grabs custom keyboard shortcuts through gnome-shell and runs their commands.
// All of it runs as an unprivileged user, as a desktop does. Keys are pressed through
// org.gnome.Mutter.RemoteDesktop (no consent dialog on mutter's own API, no /dev/uinput needed).
//
// Every process is a real child with its output in a log file of the session's directory, waited for
// on its bus name, and ended by its pid; processes the session bus started for us are found by their
// environment and ended by their pids too.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wayland/support/WaylandSessions.hpp"

struct sd_bus;
struct sd_bus_slot;

namespace gnome_test {

using namespace std::chrono_literals;

// X keysyms for presses.
inline constexpr std::uint32_t kSuperL = 0xffeb;
inline constexpr std::uint32_t kShiftL = 0xffe1;
inline constexpr std::uint32_t kAltL = 0xffe9;
inline constexpr std::uint32_t kSpace = 0x20;

class GnomeSession {
 public:
  static constexpr uid_t kUser = 65534;  // nobody

  // `directory` must exist; the session's home and runtime directory go below it.
  static std::expected<GnomeSession, std::string> start(const std::filesystem::path& directory);
  GnomeSession(GnomeSession&&) = default;
  GnomeSession& operator=(GnomeSession&&) = default;
  ~GnomeSession();

  const std::string& busAddress() const { return sessionBusAddress_; }
  const std::filesystem::path& home() const { return home_; }
  // The environment a client of this desktop sees.
  std::vector<std::string> clientEnvironment(const std::map<std::string, std::string>& more = {}) const;

  // gsettings as the session's user: its standard output, or none when it failed.
  std::optional<std::string> gsettings(const std::vector<std::string>& arguments) const;

  // Presses the keysyms in order, then lets them go in reverse order, through mutter's remote
  // desktop API; true once mutter took every event.
  bool press(const std::vector<std::uint32_t>& keysyms) const;

 private:
  GnomeSession() = default;
  void stopAll();

  std::filesystem::path directory_;
  std::filesystem::path runtime_;
  std::filesystem::path home_;
  std::string systemBusAddress_;
  std::string sessionBusAddress_;
  // Declared in start order; stopped in reverse.
  wayland_test::Process systemBus_;
  wayland_test::Process sessionBus_;
  wayland_test::Process shell_;
  wayland_test::Process mediaKeys_;
};

// Watches, as a bus monitor, gsd-media-keys asking gnome-shell to grab accelerators, and gnome-shell's
// answers. Start it before the write that leads to the grab.
class AcceleratorGrabWatch {
 public:
  explicit AcceleratorGrabWatch(const std::string& busAddress);
  ~AcceleratorGrabWatch();
  AcceleratorGrabWatch(const AcceleratorGrabWatch&) = delete;
  AcceleratorGrabWatch& operator=(const AcceleratorGrabWatch&) = delete;

  bool isWatching() const { return bus_ != nullptr; }
  // Waits for gnome-shell's answer to a grab of `accelerator` (compared as GTK would: modifier order
  // and case do not matter): true when it granted one, false when it refused or none came in time.
  bool waitForGrab(const std::string& accelerator, std::chrono::milliseconds safetyNet = 20s);

 private:
  struct Pending;
  sd_bus* bus_ = nullptr;
  std::unique_ptr<Pending> pending_;
};

// A desktop notification server on the session bus (org.freedesktop.Notifications), recording the
// body of each notification: headless gnome-shell serves none. It answers only while a wait runs.
class NotificationServer {
 public:
  explicit NotificationServer(const std::string& busAddress);
  ~NotificationServer();
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  bool isServing() const { return bus_ != nullptr; }
  // Serves until a notification whose body holds `text` has come.
  bool waitForBody(const std::string& text, std::chrono::milliseconds safetyNet = 20s);

  std::vector<std::string> bodies;

 private:
  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
};

// What the session needs installed; none when all is there.
std::optional<std::string> missingGnomeParts();

}  // namespace gnome_test
