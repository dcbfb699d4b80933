/*
 * Implements the Linux workspace by handing each question to a helper. running_ looks for
 * processes and launches_ starts and follows them. mainBundleURL keeps the first bundle it finds.
 * Options are settled once, at construction, including the app slice.
 */
#include "linux/LauncherLinuxWorkspace.hpp"

#include <unistd.h>

#include <climits>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace {

LauncherRunningApplications::Options runningOptions(const LauncherLinuxWorkspace::Options& options) {
  LauncherRunningApplications::Options running;
  // With no slice given, discovery runs here once, not on every running check.
  running.appSlice = options.appSlice ? options.appSlice : LauncherRunningApplications::discoverAppSlice();
  running.processRoot = options.processRoot;
  return running;
}

}  // namespace

LauncherLinuxWorkspace::LauncherLinuxWorkspace(fs::path executablePath)
    : LauncherLinuxWorkspace([&] {
        Options options;
        options.executablePath = std::move(executablePath);
        return options;
      }()) {}

LauncherLinuxWorkspace::LauncherLinuxWorkspace(Options options)
    : executablePath_(std::move(options.executablePath)),
      running_(runningOptions(options)),
      launches_(options.soonAfterLaunch) {}

LauncherLinuxWorkspace::~LauncherLinuxWorkspace() = default;

void LauncherLinuxWorkspace::setFailureHandler(FailureHandler handler) { launches_.setFailureHandler(std::move(handler)); }

fs::path LauncherLinuxWorkspace::mainBundleURL() {
  // The cache is filled only after a bundle is found, so a bare executable is looked up again on
  // every call.
  if (!mainBundle_.empty()) return mainBundle_;
  std::error_code ec;
  fs::path executable;
  if (executablePath_.empty()) {
    // One readlink, where read_symlink makes three.
    char target[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", target, sizeof target);
    // readlink does not null-terminate, and n is the length to copy. A result filling the whole
    // buffer may be cut short, so it is treated as a failure.
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof target) return {};
    executable.assign(target, target + n);
  } else {
    // A failure sets ec, which the check below catches. The readlink branch leaves ec clear.
    executable = fs::weakly_canonical(executablePath_, ec);
  }
  if (ec || executable.empty()) return {};
  if (auto bundle = launcherNearestBundle(executable)) {
    mainBundle_ = *bundle;
    return mainBundle_;
  }
  // A bare executable: looked at again next time, in case its bundle is
  // being laid out around it.
  return executable.parent_path();
}

std::optional<std::string> LauncherLinuxWorkspace::bundleIdentifier(const fs::path& bundleURL) {
  auto manifest = LauncherBundleManifest::read(bundleURL);
  // A missing or unreadable manifest gives no identifier.
  if (!manifest) return std::nullopt;
  return manifest->identifier;
}

std::optional<LauncherRunningApplication> LauncherLinuxWorkspace::runningApplication(
    std::string_view bundleIdentifier) {
  // An empty identifier is answered as not running without any lookup.
  if (bundleIdentifier.empty()) return std::nullopt;
  // Each process this workspace launched is confirmed through running_.process against the
  // identifier before it counts.
  auto launched = launches_.findRunning(bundleIdentifier,
                                        [&](pid_t pid) { return running_.process(pid, bundleIdentifier); });
  if (launched) return launched;
  if (auto inUnit = running_.inApplicationUnits(bundleIdentifier)) return inUnit;
  // The full /proc scan runs only after both cheaper looks have found nothing.
  return running_.inAllProcesses(bundleIdentifier);
}

void LauncherLinuxWorkspace::openApplication(const fs::path& bundleURL, const OpenConfiguration& /*configuration*/,
                                             OpenCompletion completion) {
  // The configuration is not passed on; launches_ alone decides the start and the completion.
  launches_.open(bundleURL, std::move(completion));
}
