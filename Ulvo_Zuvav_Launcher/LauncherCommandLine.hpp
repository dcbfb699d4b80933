#pragma once

#include <cstdio>
#include <optional>
#include <span>
#include <string_view>

// The launcher's command line. The agent itself takes no arguments: it is
// started by the session (user service, autostart entry, sway's exec) and
// everything it does follows from the store. A person who runs it by hand
// with `--help` or `--version` gets an answer and nothing else: no store is
// resolved, no display is opened, no log line is written. Any other argument
// is a mistake, reported as a usage error rather than ignored, so a typo
// does not start a second agent.

// Exit status of a usage error, as for other command-line programs.
inline constexpr int launcherUsageExitStatus = 2;

// What main does with its arguments: no value means "run the agent"; a value
// is the status to exit with at once, after the answer has been written to
// `out` (help, version) or `err` (usage error). `arguments` excludes the
// program name.
[[nodiscard]] std::optional<int> launcherHandleCommandLine(std::span<const std::string_view> arguments,
                                                           std::FILE* out, std::FILE* err);

// The same for main's own argc/argv, writing to stdout and stderr.
[[nodiscard]] std::optional<int> launcherHandleCommandLine(int argc, char** argv);

// The text of --help and --version (also the source of the manual page).
std::string_view launcherHelpText();
std::string_view launcherVersionText();
