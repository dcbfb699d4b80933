#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tools/support/ChildProcess.hpp"

// A dbus-daemon of the test's own, listening at `listen` (by default a
// socket "bus" in `directory`), that lets every peer talk to every other.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& directory, std::string listen = {}) {
    if (listen.empty()) listen = "unix:path=" + (directory / "bus").string();
    const std::filesystem::path config = directory / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>"
                          << listen
                          << "</listen><auth>EXTERNAL</auth>"
                             "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    daemon_ = std::make_unique<toolsupport::ChildProcess>(
        "/usr/bin/dbus-daemon", std::vector<std::string>{"--config-file=" + config.string(), "--nofork",
                                                         "--print-address=1"},
        toolsupport::environmentWith({}));
    // The address is printed once the bus listens.
    if (daemon_->waitForOutput("\n")) address_ = daemon_->out().substr(0, daemon_->out().find('\n'));
  }
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<toolsupport::ChildProcess> daemon_;
  std::string address_;
};
