#pragma once

// Running a short-lived settings tool (GNOME's `gsettings`) to its end: posix_spawn with an argument
// vector (no shell ever sees the arguments), standard input from /dev/null, standard output and
// standard error read through pipes, the launcher's own descriptors closed in the child, its blocked
// signals unblocked. One deadline bounds the whole run; a tool still running then is killed by its
// pid and reaped.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

// The directory entry of `name` on $PATH that is an executable file; empty when none is.
std::filesystem::path launcherFindOnPath(std::string_view name);

// `program arguments...`: its standard output when it exits with status 0, otherwise one line naming
// the command and what went wrong (not started, its status and first line of standard error, killed
// at the deadline).
std::expected<std::string, std::string> launcherRunTool(const std::filesystem::path& program,
                                                        const std::vector<std::string>& arguments,
                                                        std::chrono::steady_clock::time_point deadline);
