#pragma once

// A session bus as a distribution ships it, and what any client of it can do
// to another: for tests of the launcher's D-Bus client against hostile peers.

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "linux/LauncherDBus.hpp"
#include "tools/support/ChildProcess.hpp"

// dbus-daemon with the distribution's own session configuration (whose
// policy delivers replies nobody asked for), listening at a socket "bus" in
// `directory`, ended by its pid with the object. Service activation is the
// distribution's too: tests call no name a desktop could start.
class StockSessionBus {
 public:
  explicit StockSessionBus(const std::filesystem::path& directory)
      : address_("unix:path=" + (directory / "bus").string()) {
    daemon_ = std::make_unique<toolsupport::ChildProcess>(
        "/usr/bin/dbus-daemon",
        std::vector<std::string>{"--config-file=/usr/share/dbus-1/session.conf", "--address=" + address_,
                                 "--nofork", "--nopidfile", "--print-address=1"},
        toolsupport::environmentWith({}));
    if (!daemon_->waitForOutput("\n")) address_.clear();
  }
  // Empty when the daemon did not start.
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<toolsupport::ChildProcess> daemon_;
  std::string address_;
};

// Writes all of `bytes` to a connection's socket, waiting while it is full.
inline bool launcherTestWriteRaw(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd entry{fd, POLLOUT, 0};
      if (::poll(&entry, 1, 20'000) != 1) return false;
      continue;
    }
    return false;
  }
  return true;
}

// A round trip to the bus on `peer`: what it sent before has been routed.
inline bool launcherTestRoundTrip(LauncherDBusConnection& peer) {
  const LauncherDBusCall ping{.destination = "org.freedesktop.DBus",
                              .path = "/org/freedesktop/DBus",
                              .interface = "org.freedesktop.DBus",
                              .member = "GetId"};
  return peer.call(ping, std::chrono::seconds(20)).has_value();
}

// From a connection of its own, replies to the calls `serials` made by
// `destination`, as any client can send (serials are guessable): an error,
// and a return holding an object path. Returns once the bus has routed them.
inline bool launcherTestForgeReplies(const std::string& busAddress, const std::string& destination,
                                     const std::vector<std::uint32_t>& serials) {
  auto forger = LauncherDBusConnection::open(busAddress, std::chrono::seconds(20));
  if (!forger) return false;
  std::string bytes;
  std::uint32_t serial = 1000;
  for (std::uint32_t replySerial : serials) {
    LauncherDBusMessage call;
    call.serial = replySerial;
    call.sender = destination;
    LauncherDBusWriter error;
    error.string("forged");
    LauncherDBusWriter handle;
    handle.objectPath("/org/freedesktop/portal/desktop/request/forged");
    bytes += launcherDBusMarshalReply(call, ++serial, error, "org.freedesktop.DBus.Error.AccessDenied");
    bytes += launcherDBusMarshalReply(call, ++serial, handle);
  }
  return launcherTestWriteRaw((*forger)->fd(), bytes) && launcherTestRoundTrip(**forger);
}
