#include "LauncherCommandLine.hpp"

#include <string>
#include <vector>

#ifndef ULVO_ZUVAV_VERSION
#define ULVO_ZUVAV_VERSION "unknown"
#endif

namespace {

// help2man builds the manual page from this text: the first paragraph is the
// usage line, option lines start with two spaces and a dash, and sections are
// lines ending with a colon.
constexpr std::string_view helpText =
    "Usage: ulvo-zuvav-launcher [--help | --version]\n"
    "\n"
    "Background agent that owns the Ulvo Zuvav global keyboard shortcut\n"
    "(Super+Shift+Space by default). On each press it queues a toggle for the\n"
    "main application and wakes it, starting the main application when it is not\n"
    "running. It is started with the graphical session (systemd user service,\n"
    "XDG autostart entry, or sway's configuration) and takes no arguments.\n"
    "\n"
    "Options:\n"
    "  -h, --help     print this text and exit\n"
    "  -V, --version  print the version and exit\n"
    "\n"
    "The main application steers the agent through ulvo-zuvav-control\n"
    "(set-shortcut, stop, status). Log lines go to the journal when started by\n"
    "systemd, otherwise to standard error.\n"
    "\n"
    "Exit status: 0 when stopped by the main application or by SIGTERM; 1 when\n"
    "the X display is unavailable or lost; 2 on a usage error.\n";

constexpr std::string_view versionText = "ulvo-zuvav-launcher " ULVO_ZUVAV_VERSION "\n";

void write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

std::string_view launcherHelpText() { return helpText; }
std::string_view launcherVersionText() { return versionText; }

std::optional<int> launcherHandleCommandLine(std::span<const std::string_view> arguments, std::FILE* out,
                                             std::FILE* err) {
  if (arguments.empty()) return std::nullopt;
  // One argument at most: "--help --version" is as much a mistake as any
  // other pair, and answering only the first would hide it.
  if (arguments.size() == 1) {
    const auto argument = arguments.front();
    if (argument == "--help" || argument == "-h") {
      write(out, helpText);
      return 0;
    }
    if (argument == "--version" || argument == "-V") {
      write(out, versionText);
      return 0;
    }
  }
  std::string message = "ulvo-zuvav-launcher: ";
  message += arguments.size() == 1 ? "unknown argument '" + std::string(arguments.front()) + "'"
                                   : std::string("too many arguments");
  message +=
      "\nUsage: ulvo-zuvav-launcher [--help | --version]\n"
      "The agent takes no arguments; run with --help for more information.\n";
  write(err, message);
  return launcherUsageExitStatus;
}

std::optional<int> launcherHandleCommandLine(int argc, char** argv) {
  std::vector<std::string_view> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return launcherHandleCommandLine(arguments, stdout, stderr);
}
