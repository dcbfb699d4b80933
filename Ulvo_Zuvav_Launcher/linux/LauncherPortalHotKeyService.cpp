#include "LauncherPortalHotKeyService.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <utility>

#include "UlvoZuvavControl/UlvoZuvavMainActor.hpp"
#include "linux/LauncherDBus.hpp"
#include "linux/LauncherPosix.hpp"

namespace {

constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kGlobalShortcuts = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";
constexpr const char* kRegistry = "org.freedesktop.host.portal.Registry";

// One session per launcher process, so the token can be fixed: the session's
// path is then known before the portal answers, which lets a release close a
// session whose creation is still under way. Desktops also key what they
// remember on it (KDE names its shortcut component after it), so it stays
// the same across sessions: a new session is created only once the portal
// has answered the close of the one before.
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

// Asking, before the loop runs, whether the portal is there: connecting,
// Hello and the question together. The question may start the portal, which
// takes a moment; a portal slower than this is taken as absent.
constexpr std::chrono::milliseconds kProbeTimeout = std::chrono::seconds(5);
// The bus accepting us and naming the portal's owner, and each method call
// after that: a timer on the loop, which meanwhile goes on handling presses
// and the queue. The bus's own reply timeout is the usual 25 s.
constexpr std::chrono::milliseconds kConnectTimeout = std::chrono::seconds(25);
constexpr std::chrono::milliseconds kCallTimeout = std::chrono::seconds(25);
// Messages handled per turn of the loop: a peer flooding us with signals
// still leaves the loop to the queue and the other descriptors.
constexpr int kMessagesPerTurn = 64;

// The connection the probe made, kept for the service that follows it, so a
// launcher uses one connection for both.
struct ProbeHandoff {
  std::string address;
  std::string portalName;
  std::unique_ptr<LauncherDBusConnection> bus;
};
ProbeHandoff& probeHandoff() {
  static ProbeHandoff handoff;
  return handoff;
}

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

LauncherDBusCall busDaemonCall(std::string member) {
  return {.destination = "org.freedesktop.DBus",
          .path = "/org/freedesktop/DBus",
          .interface = "org.freedesktop.DBus",
          .member = std::move(member)};
}

}  // namespace

struct LauncherPortalHotKeyService::State : std::enable_shared_from_this<State> {
  enum class Step { idle, waitingForPortal, closing, registering, creating, binding, bound };
  // The one method call that may be outstanding, by what its answer means.
  enum class Awaiting { nothing, registration, requestHandle };

  State(UlvoZuvavMainActor& actor, Options opts) : mainActor(actor), options(std::move(opts)) {}
  ~State() { disconnect(); }

  UlvoZuvavMainActor& mainActor;
  const Options options;
  Events events;

  std::unique_ptr<LauncherDBusConnection> bus;
  std::optional<LauncherOneShotTimer> timer;
  bool isProcessingPosted = false;
  bool hasReportedLoss = false;
  // Until the bus has accepted us and said who owns the portal's name.
  bool isSettled = false;
  std::chrono::steady_clock::time_point settleDeadline;
  std::uint32_t ownerSerial = 0;
  std::string uniqueName;
  std::string portalOwner;
  std::string registeredWith;  // the portal owner our application id was given to

  std::optional<UlvoZuvavShortcutChord> wanted;
  Step step = Step::idle;
  std::uint64_t attempt = 0;  // replies and responses of older attempts are stale
  std::uint64_t requestCounter = 0;
  // The Close of the last session, until the portal answers it: a new
  // session at the same path waits for it.
  std::uint32_t closeSerial = 0;
  std::chrono::steady_clock::time_point closeDeadline;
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

  // Whether connected (the bus may still be accepting us); on failure
  // nothing is left open or watched.
  bool connect() {
    if (bus) return true;
    const std::string address =
        options.busAddress.empty() ? LauncherDBusConnection::sessionBusAddress() : options.busAddress;
    ProbeHandoff& handoff = probeHandoff();
    if (handoff.bus && handoff.address == address && handoff.portalName == options.portalName &&
        handoff.bus->isConnected()) {
      bus = std::move(handoff.bus);
    } else {
      auto opened = LauncherDBusConnection::connect(address);
      if (!opened) return false;
      bus = std::move(*opened);
    }
    handoff.bus.reset();
    auto created = LauncherOneShotTimer::create();
    if (!created) {
      disconnect();
      return false;
    }
    timer.emplace(std::move(*created));
    isSettled = false;
    ownerSerial = 0;
    uniqueName.clear();
    portalOwner.clear();
    settleDeadline = std::chrono::steady_clock::now() + kConnectTimeout;
    std::weak_ptr<State> weak = weak_from_this();
    mainActor.watchReadable(bus->fd(), [weak] {
      if (auto self = weak.lock()) self->process();
    });
    mainActor.watchReadable(timer->fd(), [weak] {
      if (auto self = weak.lock()) {
        (void)self->timer->takeExpiry();
        self->process();
      }
    });
    // A connection the probe handed over is ready and may hold messages.
    if (bus->isReady()) onReady();
    postProcessing();
    armTimer();
    return true;
  }

  // The bus has accepted us: follow the portal's name first, then ask who
  // owns it now; an owner change between the two still arrives as a signal.
  // The bus handles a connection's messages in order, so each rule is in
  // place before the calls sent after it are answered.
  void onReady() {
    uniqueName = bus->uniqueName();
    addMatch(
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
        options.portalName + "'");
    addMatch("type='signal',sender='" + options.portalName + "',path='" + kPortalPath + "',interface='" +
             kGlobalShortcuts + "'");
    LauncherDBusCall call = busDaemonCall("GetNameOwner");
    call.body.string(options.portalName);
    ownerSerial = bus->send(call);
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
    if (timer) mainActor.unwatch(timer->fd());
    timer.reset();
    bus.reset();
    isSettled = false;
    closeSerial = 0;
  }

  // Handles what has arrived (a turn's worth), then arms the timer for the
  // next deadline, if there is one.
  void process() {
    if (!bus) return;
    auto keepAlive = shared_from_this();
    int handled = 0;
    while (bus && handled < kMessagesPerTurn) {
      const bool wasReady = bus->isReady();
      auto message = bus->next();
      if (!wasReady && bus->isReady()) onReady();
      if (!message) break;
      ++handled;
      handle(*message);
    }
    if (!bus) return;  // a handler dropped the connection
    if (!bus->isConnected()) {
      lost("the session bus " + bus->failure());
      return;
    }
    if (handled == kMessagesPerTurn) postProcessing();
    const auto now = std::chrono::steady_clock::now();
    if (!isSettled && now >= settleDeadline) {
      lost(bus->isReady() ? "the session bus did not say who owns " + options.portalName + " in time"
                          : "the session bus did not accept the launcher in time");
      return;
    }
    if (awaiting != Awaiting::nothing && now >= callDeadline) {
      answered(nullptr);
      if (!bus) return;
    }
    if (closeSerial != 0 && now >= closeDeadline) closeAnswered();
    armTimer();
  }

  void armTimer() {
    if (!timer) return;
    std::optional<std::chrono::steady_clock::time_point> next;
    if (!isSettled) next = settleDeadline;
    if (awaiting != Awaiting::nothing && (!next || callDeadline < *next)) next = callDeadline;
    if (closeSerial != 0 && (!next || closeDeadline < *next)) next = closeDeadline;
    if (next) {
      (void)timer->armAt(*next);
    } else {
      timer->disarm();
    }
  }

  // Messages already read that the descriptor will not announce again (or
  // more than a turn's worth) run from a posted task; only then: a task
  // costs the loop a wake-up of its own.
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

  // The bus is gone (or never took us): nothing is bound and nothing will
  // be, and the launcher is told so once.
  void lost(const std::string& reason) {
    const bool wasHeld = step != Step::idle;
    disconnect();
    step = Step::idle;
    hasSession = false;
    if (wasHeld) report({false, {}, "The session bus connection was lost"});
    if (!hasReportedLoss) {
      hasReportedLoss = true;
      if (events.connectionLost) events.connectionLost(reason);
    }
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
      // Only the answer of whom the call went to: the bus for its own
      // calls, the portal's current owner (or the bus, with an error, for a
      // portal that is not there) for the portal's.
      if (ownerSerial != 0 && m.replySerial == ownerSerial &&
          LauncherDBusConnection::isAnswerFrom(kLauncherDBusName, {}, m)) {
        ownerAnswered(m);
      } else if (awaiting != Awaiting::nothing && m.replySerial == callSerial &&
                 LauncherDBusConnection::isAnswerFrom(options.portalName, portalOwner, m)) {
        answered(&m);
      } else if (closeSerial != 0 && m.replySerial == closeSerial &&
                 LauncherDBusConnection::isAnswerFrom(options.portalName, portalOwner, m)) {
        closeAnswered();
      }
      return;  // the answers to calls we did not wait for, and forgeries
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

  void ownerAnswered(const LauncherDBusMessage& m) {
    ownerSerial = 0;
    isSettled = true;
    // NameHasNoOwner: not running yet; the owner change will say when.
    std::string_view owner;
    if (m.type == LauncherDBusMessage::Type::methodReturn && m.signature == "s" && m.reader().readString(owner)) {
      portalOwner = owner;
    } else {
      portalOwner.clear();
    }
    if (wanted && step == Step::waitingForPortal && !portalOwner.empty()) beginBind();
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
    if (!isSettled || portalOwner.empty()) {
      step = Step::waitingForPortal;
      return;
    }
    if (closeSerial != 0) {
      step = Step::closing;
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
      if (awaiting == Awaiting::nothing) failBind("The session bus connection was lost");
      return;
    }
    createSession();
  }

  void failBind(std::string problem) {
    dropAttempt();
    step = Step::idle;
    report({false, {}, std::move(problem)});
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
    const bool sent =
        sendRequest("CreateSession", [&](LauncherDBusWriter& body, const std::string& token) {
          body.openArray("{sv}").stringOption("handle_token", token).stringOption("session_handle_token",
                                                                                   kSessionToken);
          body.openDictEntry("sv").string("shortcuts").openVariant("a(sa{sv})");
          appendShortcuts(body, chord);
          body.closeVariant().closeStruct().closeArray();
        });
    if (!sent) failBind("The session bus connection was lost");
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
    if (!sent) failBind("The session bus connection was lost");
  }

  // Asks the portal to close the session and goes on at once: from now on no
  // signal of that session counts. Its answer only lets a new session at the
  // same path go ahead (beginBind waits for it, on the loop).
  void closeSession() {
    removeMatch(closedRule);
    if (hasSession && bus && bus->isConnected()) {
      const LauncherDBusCall call{
          .destination = options.portalName, .path = sessionPath(), .interface = kSession, .member = "Close"};
      closeSerial = bus->send(call);
      closeDeadline = std::chrono::steady_clock::now() + kCallTimeout;
      armTimer();
    }
    hasSession = false;
  }

  // The close answered (whatever the answer: a portal that keeps the
  // session refuses the new one, and that is reported), or given up on.
  void closeAnswered() {
    closeSerial = 0;
    if (step == Step::closing) beginBind();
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
      if (step == Step::binding) closeSession();
      if (step == Step::creating) hasSession = false;
      failBind(reply == nullptr ? "The desktop portal did not answer in time"
                                : "The desktop portal refused the shortcut (" + reply->errorName + ")");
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
      if (step == Step::binding) closeSession();
      if (step == Step::creating) hasSession = false;
      failBind(response == 1 ? "The shortcut was declined in the desktop's dialog"
                             : "The desktop portal refused the shortcut");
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
      report({hasShortcuts ? entry.isPresent : true, entry.trigger,
              hasShortcuts && !entry.isPresent ? "The desktop did not bind the shortcut" : ""});
    }
  }

  void onSessionClosed(const LauncherDBusMessage& m) {
    if (closedRule.empty() || !isFromPortal(m) || m.path != sessionPath()) return;
    removeMatch(closedRule);
    const bool wasHeld = step != Step::idle;
    hasSession = false;
    dropAttempt();
    step = Step::idle;
    if (wasHeld) report({false, {}, "The desktop ended the shortcut's session"});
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
      report({entry.isPresent, entry.trigger, entry.isPresent ? "" : "The desktop no longer binds the shortcut"});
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
    // Before the bus has named the owner, its answer is the truth.
    if (!isSettled || portalOwner == newOwner) return;

    // Whatever the old owner held for us died with it.
    const bool wasBound = step == Step::bound;
    portalOwner = newOwner;
    hasSession = false;
    closeSerial = 0;
    removeMatch(closedRule);
    dropAttempt();
    step = wanted ? Step::waitingForPortal : Step::idle;
    if (wasBound) report({false, {}, "The desktop portal went away"});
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
          state->lost("the session bus is gone");
          return;
        }
        state->step = Step::waitingForPortal;
      });
    }
  }
};

LauncherPortalHotKeyService::LauncherPortalHotKeyService(UlvoZuvavMainActor& mainActor, Options options)
    : state_(std::make_shared<State>(mainActor, std::move(options))) {}

LauncherPortalHotKeyService::~LauncherPortalHotKeyService() { state_->disconnect(); }

bool LauncherPortalHotKeyService::start(Events events) {
  state_->events = std::move(events);
  state_->hasReportedLoss = false;
  return state_->connect();
}

LauncherBindResult LauncherPortalHotKeyService::bind(UlvoZuvavShortcutChord chord) {
  if (!state_->bus) return LauncherBindResult::failed;
  (void)release();
  state_->wanted = chord;
  state_->beginBind();
  if (state_->step == State::Step::idle) return LauncherBindResult::failed;
  return LauncherBindResult::pending;
}

bool LauncherPortalHotKeyService::release() {
  auto& state = *state_;
  state.dropAttempt();
  state.closeSession();
  state.wanted.reset();
  state.step = State::Step::idle;
  return true;
}

bool LauncherPortalHotKeyService::isOfferedOnSessionBus(std::string_view busAddress, std::string_view portalName) {
  const std::string address =
      busAddress.empty() ? LauncherDBusConnection::sessionBusAddress() : std::string(busAddress);
  const auto deadline = LauncherDBusConnection::Clock::now() + kProbeTimeout;
  auto bus = LauncherDBusConnection::open(address, deadline);
  if (!bus) return false;
  // A property read rather than introspection: the portal answers for the
  // interfaces it actually serves. Desktops start the portal on demand, so
  // the call may activate it. call() believes only the answer of the name's
  // owner: another peer answering first proves nothing either way.
  LauncherDBusCall call{.destination = std::string(portalName),
                        .path = kPortalPath,
                        .interface = "org.freedesktop.DBus.Properties",
                        .member = "Get"};
  call.body.string(kGlobalShortcuts).string("version");
  if (!(*bus)->call(call, deadline)) return false;
  probeHandoff() = {address, std::string(portalName), std::move(*bus)};
  return true;
}

std::string_view LauncherPortalHotKeyService::preferredTrigger(UlvoZuvavShortcutChord chord) {
  return chord == UlvoZuvavShortcutChord::optionCommandSpace ? "LOGO+ALT+space" : "LOGO+SHIFT+space";
}
