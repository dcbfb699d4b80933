#include "LauncherSwayHotKeyService.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <deque>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "UlvoZuvavControl/UlvoZuvavMainActor.hpp"
#include "linux/LauncherPosix.hpp"
#include "linux/LauncherTimerFdTimer.hpp"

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

// How long one command may wait for its reply. A working sway answers at
// once; past this the exchange has failed, whatever arrived of it.
constexpr std::chrono::milliseconds kDefaultExchangeDeadline(2000);

// The most read from one connection per wake-up of the loop: a peer that
// never stops sending (a flood of events) must not keep the loop from its
// other descriptors and tasks. The rest is read on the next turn.
constexpr std::size_t kReadPerWakeUp = 64 * 1024;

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
LauncherFd connectToOwnSway(const std::filesystem::path& path, uid_t owner) {
  const auto address = LauncherSocketAddress::path(path.string());
  if (!address) return {};
  LauncherFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  if (launcherRetryAfterSignal([&] { return ::connect(fd.get(), address->get(), address->length); }) < 0) return {};
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != owner) return {};
  return fd;
}

// Never waits: a peer that does not read its socket fails the write instead.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written =
        launcherRetryAfterSignal([&] { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT); });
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

// RUN_COMMAND answers with one {"success": bool, "error": text, ...} per
// command: empty when all succeeded, else sway's reason (or a stand-in).
std::optional<std::string> commandFailure(std::string_view payload) {
  const Json reply = Json::parse(payload, nullptr, false);
  if (reply.is_discarded() || !reply.is_array() || reply.empty()) return "sway's reply cannot be read";
  for (const auto& result : reply) {
    if (!result.is_object()) return "sway's reply cannot be read";
    if (result.value("success", false) == true) continue;
    const auto error = result.find("error");
    return error != result.end() && error->is_string() ? error->get<std::string>() : "sway refused it";
  }
  return std::nullopt;
}

// Reads what is there, up to kReadPerWakeUp, onto `buffer`. False when the
// peer closed the connection or it failed.
bool readAvailable(int fd, std::string& buffer) {
  char chunk[8192];
  std::size_t taken = 0;
  while (taken < kReadPerWakeUp) {
    const ssize_t got = launcherRetryAfterSignal([&] { return ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT); });
    if (got > 0) {
      buffer.append(chunk, static_cast<std::size_t>(got));
      taken += static_cast<std::size_t>(got);
      continue;
    }
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

}  // namespace

struct LauncherSwayHotKeyService::State : std::enable_shared_from_this<State> {
  State(UlvoZuvavMainActor& actor, std::filesystem::path path, uid_t owner, std::chrono::milliseconds deadline)
      : mainActor(actor), socketPath(std::move(path)), swayUser(owner), exchangeDeadline(deadline), timer(actor) {}
  ~State() { closeConnections(); }

  // A command sent and not yet answered. Replies come in the order the
  // commands went out.
  struct Exchange {
    bool isBind;
    UlvoZuvavShortcutChord chord;
    std::uint64_t generation;
    std::uint64_t id = 0;  // set by send(), in sending order
  };

  UlvoZuvavMainActor& mainActor;
  const std::filesystem::path socketPath;
  const uid_t swayUser;
  const std::chrono::milliseconds exchangeDeadline;
  LauncherTimerFdTimer timer;
  Events events;
  LauncherFd commandFd;
  LauncherFd eventFd;
  std::string commandBuffer;
  std::string eventBuffer;
  std::deque<Exchange> exchanges;
  std::uint64_t lastSent = 0;
  std::uint64_t lastAnswered = 0;  // replies come in sending order
  std::optional<UlvoZuvavShortcutChord> bound;   // sent to sway and not released: presses count
  std::optional<UlvoZuvavShortcutChord> wanted;  // applied again after a reload
  std::uint64_t generation = 0;
  bool lossReported = false;

  static std::string triggerText(UlvoZuvavShortcutChord chord) {
    return std::string(LauncherSwayHotKeyService::swayChord(chord)) +
           ", in place of sway's own binding of that chord while the launcher runs";
  }

  std::string describeUnreachable(int error) const {
    return "sway IPC socket " + socketPath.string() + " cannot be reached" +
           (error != 0 ? std::string(" (") + std::strerror(error) + ")" : std::string(" (not sway of this user)"));
  }

  bool connectCommands() {
    if (commandFd) return true;
    errno = 0;
    commandFd = connectToOwnSway(socketPath, swayUser);
    if (!commandFd) return false;
    mainActor.watchReadable(commandFd.get(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->readReplies();
    });
    return true;
  }

  bool connect() {
    if (eventFd) return true;
    if (!connectCommands()) return false;
    eventFd = connectToOwnSway(socketPath, swayUser);
    const Json kinds = Json::array({"binding", "workspace"});
    if (!eventFd || !writeAll(eventFd.get(), frame(kSubscribe, kinds.dump()))) {
      closeConnections();
      return false;
    }
    mainActor.watchReadable(eventFd.get(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->readEvents();
    });
    return true;
  }

  void closeCommands() {
    if (commandFd) mainActor.unwatch(commandFd.get());
    commandFd.reset();
    commandBuffer.clear();
    exchanges.clear();
    timer.cancel();
  }

  void closeConnections() {
    closeCommands();
    if (eventFd) mainActor.unwatch(eventFd.get());
    eventFd.reset();
    eventBuffer.clear();
  }

  // Sends one command without waiting for its answer, which readReplies()
  // takes from the loop. A command connection dropped after a stalled
  // exchange is made anew here. The exchange's id, or 0 when sway cannot be
  // reached or does not take the command.
  std::uint64_t send(const std::string& command, Exchange exchange) {
    if (!eventFd || !connectCommands()) return 0;
    if (!writeAll(commandFd.get(), frame(kRunCommand, command))) {
      closeCommands();
      return 0;
    }
    exchange.id = ++lastSent;
    exchanges.push_back(exchange);
    if (exchanges.size() == 1) armDeadline();
    return exchange.id;
  }

  enum class Wait { answered, stalled, lost };

  // Waits until exchange `id` is answered, reading only the command
  // connection, for no longer than one exchange's deadline in all: a reply
  // that drips or never comes, or noise in its place, fails the exchange
  // then (the connection is dropped, as after any stall).
  Wait waitFor(std::uint64_t id) {
    auto keepAlive = shared_from_this();
    const auto deadline = std::chrono::steady_clock::now() + exchangeDeadline;
    while (lastAnswered < id) {
      if (!eventFd) return Wait::lost;
      if (!commandFd) return Wait::stalled;  // out of step, dropped
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        exchangeStalled();
        return Wait::stalled;
      }
      pollfd entry{commandFd.get(), POLLIN, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
      if (ready <= 0) continue;  // EINTR, or the deadline: looked at above
      if (!readAvailable(commandFd.get(), commandBuffer)) {
        swayLost();
        return Wait::lost;
      }
      takeReplies();
    }
    return Wait::answered;
  }

  void armDeadline() {
    // Without a timer the exchange has no bound, but the loop is not held:
    // nothing waits for it.
    (void)timer.schedule(exchangeDeadline, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->exchangeStalled();
    });
  }

  // The reply at the head is overdue: whatever part of it arrived leaves the
  // stream out of step, so the command connection goes and the next command
  // opens another. Every command still waiting has failed.
  void exchangeStalled() {
    const bool bindFailed = std::ranges::any_of(
        exchanges, [&](const Exchange& each) { return each.isBind && each.generation == generation; });
    closeCommands();
    if (!bindFailed || !bound) return;
    const auto chord = *bound;
    bound.reset();
    report({false, {}, "sway did not answer the binding of " + std::string(LauncherSwayHotKeyService::swayChord(chord)) +
                           " in time; apply the shortcut again (ulvo-zuvav-control set-shortcut) once sway answers"});
  }

  void report(const LauncherHotKeyBinding& binding) {
    if (events.bindingChanged) events.bindingChanged(binding);
  }

  bool sendBind(UlvoZuvavShortcutChord chord) {
    const std::uint64_t expected = ++generation;
    if (send("bindsym --no-repeat " + std::string(LauncherSwayHotKeyService::swayChord(chord)) + " " +
                 std::string(LauncherSwayHotKeyService::bindingCommand),
             {true, chord, expected}) == 0) {
      return false;
    }
    bound = chord;
    return true;
  }

  void readReplies() {
    auto keepAlive = shared_from_this();
    if (!readAvailable(commandFd.get(), commandBuffer)) {
      swayLost();
      return;
    }
    takeReplies();
  }

  void takeReplies() {
    for (;;) {
      std::optional<std::pair<std::uint32_t, std::string>> message;
      if (!takeMessage(commandBuffer, message)) {
        // Not the protocol: out of step for good on this connection.
        exchangeStalled();
        return;
      }
      if (!message) return;
      // The command connection subscribes to nothing; anything else is noise.
      if (message->first != kRunCommand || exchanges.empty()) continue;
      const Exchange exchange = exchanges.front();
      exchanges.pop_front();
      lastAnswered = exchange.id;
      timer.cancel();
      if (!exchanges.empty()) armDeadline();
      answered(exchange, commandFailure(message->second));
      if (!commandFd) return;
    }
  }

  void answered(const Exchange& exchange, const std::optional<std::string>& failure) {
    // A release needs no answer: one sway refuses is for a binding it does
    // not have. A bind superseded since is not reported.
    if (!exchange.isBind || exchange.generation != generation || bound != exchange.chord) return;
    if (failure) {
      bound.reset();
      const bool shift = exchange.chord == UlvoZuvavShortcutChord::shiftCommandSpace;
      report({false, {},
              "sway refused to bind " + std::string(LauncherSwayHotKeyService::swayChord(exchange.chord)) + ": " +
                  *failure + "; choose the other chord: ulvo-zuvav-control set-shortcut " +
                  (shift ? "option-command-space" : "shift-command-space")});
      return;
    }
    report({true, triggerText(exchange.chord), {}});
  }

  void readEvents() {
    auto keepAlive = shared_from_this();
    if (!readAvailable(eventFd.get(), eventBuffer)) {
      swayLost();
      return;
    }
    for (;;) {
      std::optional<std::pair<std::uint32_t, std::string>> message;
      if (!takeMessage(eventBuffer, message)) {
        swayLost();
        return;
      }
      if (!message) return;
      handleEvent(message->first, message->second);
      if (!eventFd) return;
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
      if (!sendBind(*wanted)) report({false, {}, "sway does not take the binding again after its reload"});
    }
  }

  // sway closed a connection: it exited or restarted. The binding went with
  // it, and the environment this process was started with (the display, the
  // socket) names a compositor that is gone, so there is nothing to bind
  // again here. Said once.
  void swayLost() {
    const bool wasBound = bound.has_value();
    closeConnections();
    bound.reset();
    wanted.reset();
    ++generation;
    if (wasBound) report({});
    if (lossReported) return;
    lossReported = true;
    if (events.connectionLost) events.connectionLost("sway IPC connection lost (sway exited or restarted)");
  }
};

LauncherSwayHotKeyService::LauncherSwayHotKeyService(UlvoZuvavMainActor& mainActor, std::filesystem::path socketPath,
                                                     std::optional<uid_t> swayUser,
                                                     std::optional<std::chrono::milliseconds> exchangeDeadline)
    : state_(std::make_shared<State>(
          mainActor,
          [&]() -> std::filesystem::path {
            if (!socketPath.empty()) return socketPath;
            const char* fromEnvironment = std::getenv("SWAYSOCK");
            return fromEnvironment ? fromEnvironment : "";
          }(),
          swayUser.value_or(::getuid()), exchangeDeadline.value_or(kDefaultExchangeDeadline))) {}

LauncherSwayHotKeyService::~LauncherSwayHotKeyService() = default;

bool LauncherSwayHotKeyService::start(Events events) {
  State& state = *state_;
  state.events = std::move(events);
  if (state.connect()) return true;
  const int error = errno;
  // Told before the caller reports the failed start, so the cause comes first.
  if (!state.lossReported) {
    state.lossReported = true;
    if (state.events.connectionLost) state.events.connectionLost(state.describeUnreachable(error));
  }
  return false;
}

LauncherBindResult LauncherSwayHotKeyService::bind(UlvoZuvavShortcutChord chord) {
  State& state = *state_;
  // What is held stays held when sway does not answer its release.
  if (!release()) return LauncherBindResult::failed;
  if (!state.eventFd) return LauncherBindResult::failed;
  state.wanted = chord;
  if (!state.sendBind(chord)) {
    state.wanted.reset();
    state.report({false, {}, "sway does not take commands on " + state.socketPath.string()});
    return LauncherBindResult::failed;
  }
  return LauncherBindResult::pending;
}

bool LauncherSwayHotKeyService::release() {
  State& state = *state_;
  state.wanted.reset();
  ++state.generation;
  if (!state.bound) return true;
  const auto chord = *state.bound;
  state.bound.reset();
  // Waited for: the owner tells the main application the shortcut is free,
  // and a launcher that exits next must not leave sway's unbind unread
  // (sway drops what a closed client sent). When sway cannot take the
  // command, its connection is gone or going, and its bindings with it.
  const std::uint64_t id = state.send("unbindsym " + std::string(swayChord(chord)), {false, chord, state.generation});
  if (id == 0 || state.waitFor(id) != State::Wait::stalled) return true;
  // No answer in time: as far as anyone can tell the binding is still there.
  state.bound = chord;
  state.wanted = chord;
  return false;
}

std::string_view LauncherSwayHotKeyService::swayChord(UlvoZuvavShortcutChord chord) {
  return chord == UlvoZuvavShortcutChord::optionCommandSpace ? "Mod4+Mod1+space" : "Mod4+Shift+space";
}
