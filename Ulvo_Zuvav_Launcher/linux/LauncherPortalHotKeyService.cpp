#include "LauncherPortalHotKeyService.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <utility>

#include "UlvoZuvavControl/UlvoZuvavMainActor.hpp"
#include "linux/LauncherDBus.hpp"

namespace {

constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kGlobalShortcuts = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";
constexpr const char* kRegistry = "org.freedesktop.host.portal.Registry";

// One session per launcher process, so the token can be fixed: the session's
// path is then known before the portal answers, which lets a release close a
// session whose creation is still under way.
constexpr const char* kSessionToken = "ulvo_zuvav_launcher";
// One shortcut id per chord: desktops remember the trigger of an id (KDE
// keeps it in its global-shortcut daemon for good), so asking for another
// chord under the same id would get the old trigger back.
const char* shortcutID(UlvoZuvavShortcutChord chord) {
  return chord == UlvoZuvavShortcutChord::optionCommandSpace ? "toggle-option-command-space"
                                                             : "toggle-shift-command-space";
}
const char* shortcutDescription(UlvoZuvavShortcutChord chord) {
  return chord == UlvoZuvavShortcutChord::optionCommandSpace ? "Show or hide Ulvo Zuvav (Super+Alt+Space)"
                                                             : "Show or hide Ulvo Zuvav (Super+Shift+Space)";
}

// A release waits this long for the portal to confirm the close; a portal that
// does not answer in time is treated as gone (its sessions die with it).
constexpr std::chrono::microseconds kCloseTimeout = std::chrono::seconds(2);
// Asking whether the portal is there may start it.
constexpr std::chrono::microseconds kActivationTimeout = std::chrono::seconds(10);
// Any other call: the usual D-Bus reply timeout. Connecting (with Hello)
// is bounded the same way.
constexpr std::chrono::microseconds kCallTimeout = std::chrono::seconds(25);
constexpr std::chrono::milliseconds kConnectTimeout = std::chrono::seconds(25);

// The part of a unique name that portals put in object paths: ":1.42" -> "1_42".
std::string pathComponent(std::string_view uniqueName) {
  std::string out;
  for (char c : uniqueName) {
    if (c == ':') continue;
    out.push_back(c == '.' ? '_' : c);
  }
  return out;
}

// Reads a(sa{sv}) at the cursor: whether our shortcut is in it, and its
// trigger_description (empty when the desktop gave none).
struct ShortcutEntry {
  bool isPresent = false;
  std::string trigger;
};

bool readShortcuts(LauncherDBusReader& reader, std::string_view ourID, ShortcutEntry& entry) {
  LauncherDBusReader list;
  if (reader.nextSignature() != "a(sa{sv})" || !reader.enter(list)) return false;
  while (list.nextElement()) {
    LauncherDBusReader shortcut;
    LauncherDBusReader options;
    std::string_view id;
    if (!list.enter(shortcut) || !shortcut.readString(id) || !shortcut.enter(options)) return false;
    const bool isOurs = id == ourID;
    while (options.nextElement()) {
      LauncherDBusReader option;
      std::string_view key;
      if (!options.enter(option) || !option.readString(key)) return false;
      LauncherDBusReader value;
      std::string_view trigger;
      if (isOurs && key == "trigger_description" && option.enter(value, "s") && value.readString(trigger)) {
        entry.trigger = trigger;
      }
      if (!options.leave(option)) return false;  // passes over any other value
    }
    if (!shortcut.leave(options) || !list.leave(shortcut)) return false;
    entry.isPresent = entry.isPresent || isOurs;
  }
  return reader.leave(list);
}

// Appends the one shortcut as a(sa{sv}).
void appendShortcuts(LauncherDBusWriter& body, UlvoZuvavShortcutChord chord) {
  body.openArray("(sa{sv})").openStruct("sa{sv}").string(shortcutID(chord));
  body.openArray("{sv}")
      .stringOption("description", shortcutDescription(chord))
      .stringOption("preferred_trigger", LauncherPortalHotKeyService::preferredTrigger(chord))
      .closeArray();
  body.closeStruct().closeArray();
}

// Errors after which nothing of ours is held by the portal any more.
bool meansNothingHeld(std::string_view errorName) {
  static constexpr std::string_view kNames[] = {
      "org.freedesktop.DBus.Error.UnknownObject",    "org.freedesktop.DBus.Error.UnknownMethod",
      "org.freedesktop.DBus.Error.UnknownInterface", "org.freedesktop.DBus.Error.ServiceUnknown",
      "org.freedesktop.DBus.Error.NameHasNoOwner",   "org.freedesktop.DBus.Error.Timeout",
      kLauncherDBusNoReply,                          kLauncherDBusDisconnected};
  for (std::string_view name : kNames) {
    if (errorName == name) return true;
  }
  return false;
}

LauncherDBusCall busDaemonCall(std::string member) {
  return {.destination = "org.freedesktop.DBus",
          .path = "/org/freedesktop/DBus",
          .interface = "org.freedesktop.DBus",
          .member = std::move(member)};
}

}  // namespace

struct LauncherPortalHotKeyService::State : std::enable_shared_from_this<State> {
  enum class Step { idle, waitingForPortal, registering, creating, binding, bound };
  // The one method call that may be outstanding, by what its answer means.
  enum class Awaiting { nothing, registration, requestHandle };

  State(UlvoZuvavMainActor& actor, Options opts) : mainActor(actor), options(std::move(opts)) {}
  ~State() { disconnect(); }

  UlvoZuvavMainActor& mainActor;
  const Options options;
  Events events;

  std::unique_ptr<LauncherDBusConnection> bus;
  int timerFd = -1;
  bool isProcessingPosted = false;
  std::string uniqueName;
  std::string portalOwner;
  std::string registeredWith;  // the portal owner our application id was given to

  std::optional<UlvoZuvavShortcutChord> wanted;
  Step step = Step::idle;
  std::uint64_t attempt = 0;  // replies and responses of older attempts are stale
  std::uint64_t requestCounter = 0;
  Awaiting awaiting = Awaiting::nothing;
  std::uint32_t callSerial = 0;
  std::chrono::steady_clock::time_point callDeadline;
  std::string requestPath;
  // The match rules added on the bus for the request's Response and the
  // session's Closed; empty when none.
  std::string responseRule;
  std::string closedRule;
  bool hasSession = false;  // the session may exist on the portal's side

  std::string sessionPath() const {
    return std::string(kPortalPath) + "/session/" + pathComponent(uniqueName) + "/" + kSessionToken;
  }

  // --- connection and loop -------------------------------------------------

  // Whether connected; on failure nothing is left open or watched.
  bool connect() {
    if (bus) return true;
    if (establish()) return true;
    disconnect();
    return false;
  }

  bool establish() {
    const std::string address =
        options.busAddress.empty() ? LauncherDBusConnection::sessionBusAddress() : options.busAddress;
    auto opened = LauncherDBusConnection::open(address, kConnectTimeout);
    if (!opened) return false;
    bus = std::move(*opened);
    uniqueName = bus->uniqueName();
    timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (timerFd < 0) return false;

    // Follow the portal's name first, then ask who owns it now: an owner
    // change between the two still arrives as a signal. The bus handles a
    // connection's messages in order, so each rule is in place before the
    // calls sent after it are answered.
    addMatch(
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
        options.portalName + "'");
    addMatch("type='signal',sender='" + options.portalName + "',path='" + kPortalPath + "',interface='" +
             kGlobalShortcuts + "'");
    portalOwner = currentOwner();
    if (!bus->isConnected()) return false;

    std::weak_ptr<State> weak = weak_from_this();
    mainActor.watchReadable(bus->fd(), [weak] {
      if (auto self = weak.lock()) self->process();
    });
    mainActor.watchReadable(timerFd, [weak] {
      if (auto self = weak.lock()) {
        std::uint64_t expirations = 0;
        (void)::read(self->timerFd, &expirations, sizeof expirations);
        self->process();
      }
    });
    // GetNameOwner may have read messages ahead.
    if (bus->hasPending()) postProcessing();
    return true;
  }

  std::string currentOwner() {
    LauncherDBusCall call = busDaemonCall("GetNameOwner");
    call.body.string(options.portalName);
    const auto reply = bus->call(call, kCallTimeout);
    std::string_view owner;
    if (!reply || !reply->reader().readString(owner)) return {};
    return std::string(owner);
  }

  // Match rules go without waiting for the bus's answer: a rule it refused
  // only means a signal we will not hear.
  void addMatch(const std::string& rule) {
    LauncherDBusCall call = busDaemonCall("AddMatch");
    call.body.string(rule);
    call.expectsReply = false;
    (void)bus->send(call);
  }

  void removeMatch(std::string& rule) {
    if (!rule.empty() && bus) {
      LauncherDBusCall call = busDaemonCall("RemoveMatch");
      call.body.string(rule);
      call.expectsReply = false;
      (void)bus->send(call);
    }
    rule.clear();
  }

  void disconnect() {
    // The bus drops a connection's rules with it.
    responseRule.clear();
    closedRule.clear();
    dropAttempt();
    if (bus) mainActor.unwatch(bus->fd());
    if (timerFd >= 0) {
      mainActor.unwatch(timerFd);
      ::close(timerFd);
    }
    timerFd = -1;
    bus.reset();
  }

  // Handles whatever has arrived or can be read now, then arms the timer for
  // the outstanding call's deadline, if there is one.
  void process() {
    if (!bus) return;
    auto keepAlive = shared_from_this();
    while (bus) {
      auto message = bus->next();
      if (!message) break;
      handle(*message);
    }
    if (!bus) return;  // a handler dropped the connection
    if (!bus->isConnected()) {
      connectionLost();
      return;
    }
    if (awaiting != Awaiting::nothing && std::chrono::steady_clock::now() >= callDeadline) {
      answered(nullptr);
      if (!bus) return;
    }
    armTimer();
  }

  void armTimer() {
    if (timerFd < 0) return;
    itimerspec expiry{};
    if (awaiting != Awaiting::nothing) {
      // steady_clock is CLOCK_MONOTONIC.
      const auto deadline =
          std::chrono::duration_cast<std::chrono::nanoseconds>(callDeadline.time_since_epoch()).count();
      expiry.it_value.tv_sec = static_cast<time_t>(deadline / 1'000'000'000);
      expiry.it_value.tv_nsec = static_cast<long>(deadline % 1'000'000'000);
      if (expiry.it_value.tv_sec == 0 && expiry.it_value.tv_nsec == 0) expiry.it_value.tv_nsec = 1;
    }
    (void)::timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &expiry, nullptr);
  }

  // A synchronous call may have read messages that the descriptor will not
  // announce again; a posted task runs them (only then: a task costs the
  // loop a wake-up of its own).
  void postProcessing() {
    if (isProcessingPosted) return;
    isProcessingPosted = true;
    mainActor.post([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->isProcessingPosted = false;
        self->process();
      }
    });
  }

  void connectionLost() {
    const bool wasBound = step == Step::bound;
    const bool wasPending = step != Step::idle && step != Step::bound;
    disconnect();
    step = Step::idle;
    hasSession = false;
    if (wasBound || wasPending) report({false, {}});
  }

  void report(const LauncherHotKeyBinding& binding) {
    if (events.bindingChanged) events.bindingChanged(binding);
  }

  bool isFromPortal(const LauncherDBusMessage& m) const {
    return !portalOwner.empty() && m.sender == portalOwner;
  }

  void handle(const LauncherDBusMessage& m) {
    using Type = LauncherDBusMessage::Type;
    if (m.type == Type::methodReturn || m.type == Type::error) {
      if (awaiting != Awaiting::nothing && m.replySerial == callSerial) answered(&m);
      return;  // the answers to calls we did not wait for
    }
    if (m.isSignal("org.freedesktop.DBus", "NameOwnerChanged")) {
      onOwnerChanged(m);
    } else if (m.isSignal(kRequest, "Response")) {
      onResponse(m);
    } else if (m.isSignal(kSession, "Closed")) {
      onSessionClosed(m);
    } else if (m.interface == kGlobalShortcuts && m.path == kPortalPath) {
      onShortcutsSignal(m);
    }
  }

  // --- binding ---------------------------------------------------------------

  void dropAttempt() {
    ++attempt;
    awaiting = Awaiting::nothing;
    callSerial = 0;
    removeMatch(responseRule);
    requestPath.clear();
  }

  void await(Awaiting what, std::uint32_t serial) {
    awaiting = serial != 0 ? what : Awaiting::nothing;
    callSerial = serial;
    callDeadline = std::chrono::steady_clock::now() + kCallTimeout;
    armTimer();
  }

  void beginBind() {
    dropAttempt();
    if (portalOwner.empty()) {
      step = Step::waitingForPortal;
      return;
    }
    if (registeredWith != portalOwner) {
      step = Step::registering;
      LauncherDBusCall call{.destination = options.portalName,
                            .path = kPortalPath,
                            .interface = kRegistry,
                            .member = "Register"};
      call.body.string(options.applicationID).openArray("{sv}").closeArray();
      await(Awaiting::registration, bus->send(call));
      if (awaiting == Awaiting::nothing) failBind();
      return;
    }
    createSession();
  }

  void failBind() {
    dropAttempt();
    step = Step::idle;
    report({false, {}});
  }

  std::string responseRuleFor(std::string_view path) const {
    return "type='signal',sender='" + options.portalName + "',path='" + std::string(path) + "',interface='" +
           kRequest + "',member='Response'";
  }

  // Subscribes to the Response of the request that `token` will create, then
  // sends the call that `build` finished.
  bool sendRequest(const char* method,
                   const std::function<void(LauncherDBusWriter&, const std::string& token)>& build) {
    const std::string token = "ulvo_zuvav_" + std::to_string(++requestCounter);
    requestPath = std::string(kPortalPath) + "/request/" + pathComponent(uniqueName) + "/" + token;
    responseRule = responseRuleFor(requestPath);
    addMatch(responseRule);
    LauncherDBusCall call{.destination = options.portalName,
                          .path = kPortalPath,
                          .interface = kGlobalShortcuts,
                          .member = method};
    build(call.body, token);
    await(Awaiting::requestHandle, bus->send(call));
    return awaiting != Awaiting::nothing;
  }

  void createSession() {
    step = Step::creating;
    hasSession = true;
    const UlvoZuvavShortcutChord chord = *wanted;
    const bool sent = sendRequest("CreateSession", [chord](LauncherDBusWriter& body, const std::string& token) {
      body.openArray("{sv}").stringOption("handle_token", token).stringOption("session_handle_token", kSessionToken);
      body.openDictEntry("sv").string("shortcuts").openVariant("a(sa{sv})");
      appendShortcuts(body, chord);
      body.closeVariant().closeStruct().closeArray();
    });
    if (!sent) failBind();
  }

  void bindShortcuts() {
    step = Step::binding;
    const UlvoZuvavShortcutChord chord = *wanted;
    const std::string session = sessionPath();
    const bool sent = sendRequest("BindShortcuts", [&](LauncherDBusWriter& body, const std::string& token) {
      body.objectPath(session);
      appendShortcuts(body, chord);
      body.string("").openArray("{sv}").stringOption("handle_token", token).closeArray();
    });
    if (!sent) failBind();
  }

  bool closeSession() {
    removeMatch(closedRule);
    if (!hasSession || !bus) {
      hasSession = false;
      return true;
    }
    const LauncherDBusCall call{
        .destination = options.portalName, .path = sessionPath(), .interface = kSession, .member = "Close"};
    const auto reply = bus->call(call, kCloseTimeout);
    if (bus->hasPending()) postProcessing();
    if (!reply && !meansNothingHeld(reply.error().name)) return false;
    hasSession = false;
    return true;
  }

  // --- answers and signals ---------------------------------------------------

  // The outstanding call's answer; none when it timed out.
  void answered(const LauncherDBusMessage* reply) {
    const Awaiting what = awaiting;
    awaiting = Awaiting::nothing;
    callSerial = 0;
    if (what == Awaiting::registration) {
      // An error here is an older portal without the registry: go on.
      registeredWith = portalOwner;
      createSession();
      return;
    }
    // The reply to CreateSession/BindShortcuts: the request's handle. A
    // portal older than handle_token answers with another path; follow it.
    std::string_view handle;
    if (reply == nullptr || reply->type != LauncherDBusMessage::Type::methodReturn ||
        reply->signature != "o" || !reply->reader().readString(handle)) {
      failBind();
      return;
    }
    if (requestPath != handle) {
      removeMatch(responseRule);
      requestPath = handle;
      responseRule = responseRuleFor(requestPath);
      addMatch(responseRule);
    }
  }

  void onResponse(const LauncherDBusMessage& m) {
    if (requestPath.empty() || !isFromPortal(m) || requestPath != m.path) return;
    removeMatch(responseRule);
    requestPath.clear();

    std::uint32_t response = 2;
    ShortcutEntry entry;
    bool hasShortcuts = false;
    LauncherDBusReader body = m.reader();
    LauncherDBusReader results;
    bool isRead = body.readUint32(response) && body.nextSignature() == "a{sv}" && body.enter(results);
    while (isRead && results.nextElement()) {
      LauncherDBusReader result;
      std::string_view key;
      isRead = results.enter(result) && result.readString(key);
      LauncherDBusReader value;
      if (isRead && key == "shortcuts" && result.enter(value, "a(sa{sv})")) {
        isRead = readShortcuts(value, wanted ? shortcutID(*wanted) : "", entry);
        hasShortcuts = isRead;
      }
      isRead = isRead && results.leave(result);
    }
    if (!isRead || response != 0) {
      // Refused or cancelled: nothing is bound; a session that was created
      // for it is closed.
      if (step == Step::binding) (void)closeSession();
      if (step == Step::creating) hasSession = false;
      failBind();
      return;
    }

    if (step == Step::creating) {
      // Hear about the portal (or the user) ending the session.
      removeMatch(closedRule);
      closedRule = "type='signal',sender='" + options.portalName + "',path='" + sessionPath() + "',interface='" +
                   kSession + "',member='Closed'";
      addMatch(closedRule);
      bindShortcuts();
    } else if (step == Step::binding) {
      step = Step::bound;
      report({hasShortcuts ? entry.isPresent : true, entry.trigger});
    }
  }

  void onSessionClosed(const LauncherDBusMessage& m) {
    if (closedRule.empty() || !isFromPortal(m) || m.path != sessionPath()) return;
    removeMatch(closedRule);
    const bool wasHeld = step != Step::idle;
    hasSession = false;
    dropAttempt();
    step = Step::idle;
    if (wasHeld) report({false, {}});
  }

  void onShortcutsSignal(const LauncherDBusMessage& m) {
    if (!isFromPortal(m) || !hasSession) return;
    LauncherDBusReader body = m.reader();
    std::string_view session;
    if (body.nextType() != 'o' || !body.readString(session) || sessionPath() != session) return;

    if (m.member == "Activated") {
      std::string_view id;
      if (!body.readString(id) || !wanted || id != shortcutID(*wanted)) return;
      // Only a session whose creation we still stand by (not one being closed).
      if (step == Step::binding || step == Step::bound) {
        if (events.pressed) events.pressed();
      }
    } else if (m.member == "ShortcutsChanged") {
      ShortcutEntry entry;
      if (step != Step::bound || !wanted || !readShortcuts(body, shortcutID(*wanted), entry)) return;
      report({entry.isPresent, entry.trigger});
    }
  }

  void onOwnerChanged(const LauncherDBusMessage& m) {
    if (m.sender != "org.freedesktop.DBus" || m.path != "/org/freedesktop/DBus") return;
    LauncherDBusReader body = m.reader();
    std::string_view name;
    std::string_view oldOwner;
    std::string_view newOwner;
    if (m.signature != "sss" || !body.readString(name) || !body.readString(oldOwner) ||
        !body.readString(newOwner) || options.portalName != name) {
      return;
    }
    if (portalOwner == newOwner) return;

    // Whatever the old owner held for us died with it.
    const bool wasBound = step == Step::bound;
    portalOwner = newOwner;
    hasSession = false;
    removeMatch(closedRule);
    dropAttempt();
    step = wanted ? Step::waitingForPortal : Step::idle;
    if (wasBound) report({false, {}});
    if (wanted && !portalOwner.empty()) {
      // The portal's back end may outlive the front end and still hold a
      // session at our old path, refusing a new one there: come back on a
      // new connection, whose unique name gives new paths. Not from inside
      // the connection's own dispatch.
      mainActor.post([weak = weak_from_this()] {
        auto state = weak.lock();
        if (!state || !state->wanted || state->step != Step::waitingForPortal) return;
        state->disconnect();
        if (!state->connect()) {
          state->step = Step::idle;
          state->report({false, {}});
          return;
        }
        state->beginBind();
      });
    }
  }
};

LauncherPortalHotKeyService::LauncherPortalHotKeyService(UlvoZuvavMainActor& mainActor, Options options)
    : state_(std::make_shared<State>(mainActor, std::move(options))) {}

LauncherPortalHotKeyService::~LauncherPortalHotKeyService() { state_->disconnect(); }

bool LauncherPortalHotKeyService::start(Events events) {
  state_->events = std::move(events);
  return state_->connect();
}

LauncherBindResult LauncherPortalHotKeyService::bind(UlvoZuvavShortcutChord chord) {
  if (!state_->bus) return LauncherBindResult::failed;
  if (!release()) return LauncherBindResult::failed;
  state_->wanted = chord;
  state_->beginBind();
  if (state_->step == State::Step::idle) return LauncherBindResult::failed;
  return LauncherBindResult::pending;
}

bool LauncherPortalHotKeyService::release() {
  auto& state = *state_;
  state.dropAttempt();
  if (!state.closeSession()) {
    // The portal keeps the session: so does this service, with the chord.
    state.step = state.wanted ? State::Step::bound : State::Step::idle;
    return false;
  }
  state.wanted.reset();
  state.step = State::Step::idle;
  return true;
}

bool LauncherPortalHotKeyService::isOfferedOnSessionBus(std::string_view busAddress, std::string_view portalName) {
  const std::string address =
      busAddress.empty() ? LauncherDBusConnection::sessionBusAddress() : std::string(busAddress);
  auto bus = LauncherDBusConnection::open(address, kConnectTimeout);
  if (!bus) return false;
  // A property read rather than introspection: the portal answers for the
  // interfaces it actually serves. Desktops start the portal on demand, so
  // the call may activate it, which takes a moment.
  LauncherDBusCall call{.destination = std::string(portalName),
                        .path = kPortalPath,
                        .interface = "org.freedesktop.DBus.Properties",
                        .member = "Get"};
  call.body.string(kGlobalShortcuts).string("version");
  return (*bus)->call(call, kActivationTimeout).has_value();
}

std::string_view LauncherPortalHotKeyService::preferredTrigger(UlvoZuvavShortcutChord chord) {
  return chord == UlvoZuvavShortcutChord::optionCommandSpace ? "LOGO+ALT+space" : "LOGO+SHIFT+space";
}
