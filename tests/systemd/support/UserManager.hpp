#pragma once

// A real `systemd --user` for an unprivileged user, in a machine (or container) whose PID 1 is not
// systemd: the manager gets a cgroup v2 subtree delegated to the user (root makes and hands it over)
// and a mount namespace of its own in which /run/systemd/system exists, so that it believes it was
// booted with systemd. Its user bus comes from its own dbus.socket, as in a login. Needs root.
//
// The manager is a real child of the test, ended by its pid (SIGTERM makes a user manager exit); the
// delegated cgroups are removed afterwards, deepest first.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "wayland/support/WaylandSessions.hpp"

namespace systemd_test {

class UserManager {
 public:
  static constexpr uid_t kUser = 65534;  // nobody

  // `directory` must exist; the user's home and runtime directory go below it.
  static std::expected<UserManager, std::string> start(const std::filesystem::path& directory);
  UserManager(UserManager&&) = default;
  UserManager& operator=(UserManager&&) = default;
  ~UserManager();

  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& runtimeDirectory() const { return runtime_; }
  // The environment of a program the user runs in this login.
  std::vector<std::string> userEnvironment(const std::map<std::string, std::string>& more = {}) const;
  // `systemctl --user ARGUMENTS` as the user; its exit status (output in the directory's log).
  std::optional<int> systemctl(const std::vector<std::string>& arguments) const;
  // The cgroup `pid` is in, as /proc/PID/cgroup names it on the unified hierarchy ("/.../app.slice/x.scope").
  static std::string cgroupOf(pid_t pid);

 private:
  UserManager() = default;
  std::filesystem::path directory_;
  std::filesystem::path home_;
  std::filesystem::path runtime_;
  std::filesystem::path cgroup_;
  wayland_test::Process manager_;
};

// Root, cgroup v2 and the programs are there; none when all is.
std::optional<std::string> missingUserManagerParts();

}  // namespace systemd_test
