#include "LauncherSwayHotKeyService.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "UlvoZuvavControl/UlvoZuvavMainActor.hpp"

namespace {

using Json = nlohmann::json;

constexpr std::array<char, 6> kMagic{'i', '3', '-', 'i', 'p', 'c'};
constexpr std::size_t kHeaderSize = kMagic.size() + 2 * sizeof(std::uint32_t);
// Far above any reply or event sway sends us; a larger length means the
// stream is not what we think it is.
constexpr std::uint32_t kMaximumPayload = 16u << 20;

constexpr std::uint32_t kRunCommand = 0;
constexpr std::uint32_t kSubscribe = 2;
constexpr std::uint32_t kEventFlag = 0x80000000u;
constexpr std::uint32_t kWorkspaceEvent = kEventFlag | 0;
constexpr std::uint32_t kBindingEvent = kEventFlag | 5;

// A command is answered at once by a working sway; this only keeps a hung
// one from hanging the launcher.
constexpr int kReplyTimeoutMilliseconds = 2000;

// A new sway's socket shows up in the directory a moment before it listens:
// a refused connection is tried again, from the loop, this many times.
constexpr int kConnectAttempts = 200;

std::string frame(std::uint32_t type, std::string_view payload) {
  std::string out(kMagic.begin(), kMagic.end());
  const auto length = static_cast<std::uint32_t>(payload.size());
  out.append(reinterpret_cast<const char*>(&length), sizeof length);
  out.append(reinterpret_cast<const char*>(&type), sizeof type);
  out.append(payload);
  return out;
}

// A connection to `path`, only when the peer is a process of our own user:
// $SWAYSOCK (or a file in the runtime directory) must not lead us to send
// commands to, or take presses from, anyone else.
int connectToOwnSway(const std::filesystem::path& path, uid_t owner, bool* refused = nullptr) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.empty() || text.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int r = 0;
  do {
    r = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    if (refused) *refused = errno == ECONNREFUSED;
    ::close(fd);
    return -1;
  }
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != owner) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Takes one whole message off the front of `buffer`, if there is one.
// Returns false when the stream is malformed.
bool takeMessage(std::string& buffer, std::optional<std::pair<std::uint32_t, std::string>>& message) {
  message.reset();
  if (buffer.size() < kHeaderSize) return true;
  if (!std::equal(kMagic.begin(), kMagic.end(), buffer.begin())) return false;
  std::uint32_t length = 0;
  std::uint32_t type = 0;
  std::memcpy(&length, buffer.data() + kMagic.size(), sizeof length);
  std::memcpy(&type, buffer.data() + kMagic.size() + sizeof length, sizeof type);
  if (length > kMaximumPayload) return false;
  if (buffer.size() < kHeaderSize + length) return true;
  message.emplace(type, buffer.substr(kHeaderSize, length));
  buffer.erase(0, kHeaderSize + length);
  return true;
}

// Sends one command and waits (bounded) for its reply.
std::optional<Json> request(int fd, std::uint32_t type, std::string_view payload) {
  if (fd < 0 || !writeAll(fd, frame(type, payload))) return std::nullopt;
  std::string buffer;
  for (;;) {
    std::optional<std::pair<std::uint32_t, std::string>> message;
    if (!takeMessage(buffer, message)) return std::nullopt;
    if (message) {
      if (message->first != type) continue;  // not ours; the command connection has no events
      Json reply = Json::parse(message->second, nullptr, false);
      if (reply.is_discarded()) return std::nullopt;
      return reply;
    }
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, kReplyTimeoutMilliseconds);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
}

// RUN_COMMAND answers with one {"success": bool, ...} per command.
bool commandSucceeded(const std::optional<Json>& reply) {
  if (!reply || !reply->is_array() || reply->empty()) return false;
  for (const auto& result : *reply) {
    if (!result.is_object() || result.value("success", false) != true) return false;
  }
  return true;
}

}  // namespace

struct LauncherSwayHotKeyService::State : std::enable_shared_from_this<State> {
  State(UlvoZuvavMainActor& actor, std::filesystem::path path, uid_t owner)
      : mainActor(actor), socketPath(std::move(path)), swayUser(owner) {}
  ~State() {
    closeConnections();
    stopWatchingDirectory();
  }

  UlvoZuvavMainActor& mainActor;
  std::filesystem::path socketPath;
  const uid_t swayUser;
  Events events;
  int commandFd = -1;
  int eventFd = -1;
  std::string eventBuffer;
  int directoryWatch = -1;
  std::filesystem::path watchedDirectory;
  int connectAttemptsLeft = 0;
  std::optional<UlvoZuvavShortcutChord> bound;  // the chord in force, as far as sway told us
  std::optional<UlvoZuvavShortcutChord> wanted;
  std::uint64_t generation = 0;

  static std::string triggerText(UlvoZuvavShortcutChord chord) {
    return std::string(LauncherSwayHotKeyService::swayChord(chord)) +
           ", in place of sway's own binding of that chord while the launcher runs";
  }

  bool connect() {
    if (commandFd >= 0) return true;
    bool refused = false;
    commandFd = connectToOwnSway(socketPath, swayUser, &refused);
    eventFd = commandFd >= 0 ? connectToOwnSway(socketPath, swayUser) : -1;
    if (eventFd < 0) {
      closeConnections();
      return false;
    }
    const Json kinds = Json::array({"binding", "workspace"});
    if (!writeAll(eventFd, frame(kSubscribe, kinds.dump()))) {
      closeConnections();
      return false;
    }
    ::fcntl(eventFd, F_SETFL, ::fcntl(eventFd, F_GETFL) | O_NONBLOCK);
    mainActor.watchReadable(eventFd, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->readEvents();
    });
    return true;
  }

  void closeConnections() {
    if (eventFd >= 0) {
      mainActor.unwatch(eventFd);
      ::close(eventFd);
    }
    if (commandFd >= 0) ::close(commandFd);
    eventFd = commandFd = -1;
    eventBuffer.clear();
  }

  bool run(const std::string& command) { return commandSucceeded(request(commandFd, kRunCommand, command)); }

  // Binds now; reports through bindingChanged from a task, so the caller has
  // returned `pending` first.
  bool apply(UlvoZuvavShortcutChord chord) {
    if (!run("bindsym --no-repeat " + std::string(LauncherSwayHotKeyService::swayChord(chord)) + " " +
             std::string(LauncherSwayHotKeyService::bindingCommand))) {
      return false;
    }
    bound = chord;
    const std::uint64_t expected = ++generation;
    mainActor.post([weak = weak_from_this(), expected, chord] {
      auto self = weak.lock();
      if (!self || self->generation != expected || self->bound != chord) return;
      if (self->events.bindingChanged) self->events.bindingChanged({true, triggerText(chord)});
    });
    return true;
  }

  void readEvents() {
    char chunk[8192];
    for (;;) {
      const ssize_t got = ::recv(eventFd, chunk, sizeof chunk, 0);
      if (got > 0) {
        eventBuffer.append(chunk, static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      swayLost();
      return;
    }
    auto keepAlive = shared_from_this();
    for (;;) {
      std::optional<std::pair<std::uint32_t, std::string>> message;
      if (!takeMessage(eventBuffer, message)) {
        swayLost();
        return;
      }
      if (!message) return;
      handleEvent(message->first, message->second);
      if (eventFd < 0) return;
    }
  }

  void handleEvent(std::uint32_t type, const std::string& payload) {
    if (type != kBindingEvent && type != kWorkspaceEvent) return;  // the subscribe reply, other kinds
    const Json event = Json::parse(payload, nullptr, false);
    if (event.is_discarded() || !event.is_object()) return;
    if (type == kBindingEvent) {
      const auto binding = event.find("binding");
      if (!bound || binding == event.end() || !binding->is_object()) return;
      const auto command = binding->find("command");
      if (command == binding->end() || !command->is_string() ||
          command->get<std::string>() != LauncherSwayHotKeyService::bindingCommand) {
        return;
      }
      if (events.pressed) events.pressed();
    } else if (event.value("change", "") == "reload" && wanted) {
      // A reload dropped our runtime binding: apply it again.
      bound.reset();
      ++generation;
      if (!apply(*wanted) && events.bindingChanged) events.bindingChanged({false, {}});
    }
  }

  void swayLost() {
    const bool wasBound = bound.has_value();
    closeConnections();
    bound.reset();
    ++generation;
    if (wasBound && events.bindingChanged) events.bindingChanged({false, {}});
    watchForNewSway();
  }

  // --- a new sway in the same runtime directory -------------------------------

  void watchForNewSway() {
    if (directoryWatch >= 0) return;
    // sway puts its socket into the user's runtime directory: the next one
    // appears beside the last.
    watchedDirectory = socketPath.parent_path();
    if (watchedDirectory.empty()) return;
    directoryWatch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (directoryWatch < 0) return;
    if (::inotify_add_watch(directoryWatch, watchedDirectory.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
      stopWatchingDirectory();
      return;
    }
    mainActor.watchReadable(directoryWatch, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->onDirectoryChanged();
    });
    // The new sway may already be there: look once the watch is in place.
    std::optional<std::filesystem::path> newest;
    std::filesystem::file_time_type newestTime{};
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(watchedDirectory, error)) {
      const auto& path = entry.path();
      if (!isSwaySocketName(path.filename().string()) || path == socketPath) continue;
      const auto time = entry.last_write_time(error);
      if (!error && (!newest || time > newestTime)) {
        newest = path;
        newestTime = time;
      }
    }
    if (newest) {
      socketPath = *newest;
      connectAttemptsLeft = kConnectAttempts;
      tryReconnect();
    }
  }

  bool isSwaySocketName(const std::string& name) const {
    return name.starts_with("sway-ipc." + std::to_string(swayUser) + ".") && name.ends_with(".sock");
  }

  void stopWatchingDirectory() {
    if (directoryWatch < 0) return;
    mainActor.unwatch(directoryWatch);
    ::close(directoryWatch);
    directoryWatch = -1;
  }

  void onDirectoryChanged() {
    alignas(inotify_event) char buffer[4096];
    std::optional<std::filesystem::path> candidate;
    for (;;) {
      const ssize_t got = ::read(directoryWatch, buffer, sizeof buffer);
      if (got <= 0) break;
      for (ssize_t offset = 0; offset < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        const std::string name = event->len ? event->name : "";
        if (isSwaySocketName(name)) candidate = watchedDirectory / name;
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    if (!candidate) return;
    socketPath = *candidate;
    connectAttemptsLeft = kConnectAttempts;
    tryReconnect();
  }

  void tryReconnect() {
    bool refused = false;
    commandFd = connectToOwnSway(socketPath, swayUser, &refused);
    if (commandFd < 0) {
      if (refused && --connectAttemptsLeft > 0) {
        mainActor.post([weak = weak_from_this()] {
          if (auto self = weak.lock(); self && self->commandFd < 0) self->tryReconnect();
        });
      }
      return;
    }
    ::close(commandFd);
    commandFd = -1;
    if (!connect()) return;
    stopWatchingDirectory();
    if (wanted && !apply(*wanted) && events.bindingChanged) events.bindingChanged({false, {}});
  }
};

LauncherSwayHotKeyService::LauncherSwayHotKeyService(UlvoZuvavMainActor& mainActor, std::filesystem::path socketPath,
                                                     std::optional<uid_t> swayUser)
    : state_(std::make_shared<State>(
          mainActor,
          [&]() -> std::filesystem::path {
            if (!socketPath.empty()) return socketPath;
            const char* fromEnvironment = std::getenv("SWAYSOCK");
            return fromEnvironment ? fromEnvironment : "";
          }(),
          swayUser.value_or(::getuid()))) {}

LauncherSwayHotKeyService::~LauncherSwayHotKeyService() = default;

bool LauncherSwayHotKeyService::start(Events events) {
  state_->events = std::move(events);
  return state_->connect();
}

LauncherBindResult LauncherSwayHotKeyService::bind(UlvoZuvavShortcutChord chord) {
  if (!release()) return LauncherBindResult::failed;
  if (state_->commandFd < 0) return LauncherBindResult::failed;
  state_->wanted = chord;
  if (!state_->apply(chord)) {
    state_->wanted.reset();
    return LauncherBindResult::failed;
  }
  return LauncherBindResult::pending;
}

bool LauncherSwayHotKeyService::release() {
  auto& state = *state_;
  state.wanted.reset();
  ++state.generation;
  if (!state.bound) return true;
  if (state.commandFd < 0) {
    state.bound.reset();
    return true;
  }
  if (!state.run("unbindsym " + std::string(swayChord(*state.bound)))) {
    // Refused, or sway stopped answering: if the connection is gone, so is
    // the binding.
    pollfd entry{state.commandFd, POLLRDHUP, 0};
    if (::poll(&entry, 1, 0) == 1) {
      state.bound.reset();
      return true;
    }
    state.wanted = state.bound;
    return false;
  }
  state.bound.reset();
  return true;
}

std::string_view LauncherSwayHotKeyService::swayChord(UlvoZuvavShortcutChord chord) {
  return chord == UlvoZuvavShortcutChord::optionCommandSpace ? "Mod4+Mod1+space" : "Mod4+Shift+space";
}
