#include "LauncherPortalHotKeyService.hpp"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "UlvoZuvavControl/UlvoZuvavMainActor.hpp"
#include "linux/LauncherSdBus.hpp"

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
constexpr std::uint64_t kCloseTimeoutMicroseconds = 2'000'000;
// Asking whether the portal is there may start it.
constexpr std::uint64_t kActivationTimeoutMicroseconds = 10'000'000;

// The part of a unique name that portals put in object paths: ":1.42" -> "1_42".
std::string pathComponent(std::string_view uniqueName) {
  std::string out;
  for (char c : uniqueName) {
    if (c == ':') continue;
    out.push_back(c == '.' ? '_' : c);
  }
  return out;
}

struct MessageRef {
  const LauncherSdBus& sd;
  sd_bus_message* message = nullptr;
  ~MessageRef() { sd.sd_bus_message_unref(message); }
};

struct ErrorRef {
  const LauncherSdBus& sd;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~ErrorRef() { sd.sd_bus_error_free(&error); }
};

// Appends the one shortcut as a(sa{sv}).
int appendShortcuts(const LauncherSdBus& sd, sd_bus_message* m, UlvoZuvavShortcutChord chord) {
  const std::string trigger(LauncherPortalHotKeyService::preferredTrigger(chord));
  int r = sd.sd_bus_message_open_container(m, 'a', "(sa{sv})");
  if (r >= 0) r = sd.sd_bus_message_open_container(m, 'r', "sa{sv}");
  if (r >= 0) r = sd.sd_bus_message_append(m, "s", shortcutID(chord));
  if (r >= 0) {
    r = sd.sd_bus_message_append(m, "a{sv}", 2, "description", "s", shortcutDescription(chord), "preferred_trigger",
                                 "s", trigger.c_str());
  }
  if (r >= 0) r = sd.sd_bus_message_close_container(m);
  if (r >= 0) r = sd.sd_bus_message_close_container(m);
  return r;
}

// Reads a(sa{sv}) at the cursor: whether our shortcut is in it, and its
// trigger_description (empty when the desktop gave none).
struct ShortcutEntry {
  bool isPresent = false;
  std::string trigger;
};

int readShortcuts(const LauncherSdBus& sd, sd_bus_message* m, const char* ourID, ShortcutEntry& entry) {
  int r = sd.sd_bus_message_enter_container(m, 'a', "(sa{sv})");
  if (r < 0) return r;
  while ((r = sd.sd_bus_message_enter_container(m, 'r', "sa{sv}")) > 0) {
    const char* id = nullptr;
    if ((r = sd.sd_bus_message_read(m, "s", &id)) < 0) return r;
    const bool isOurs = std::strcmp(id, ourID) == 0;
    if ((r = sd.sd_bus_message_enter_container(m, 'a', "{sv}")) < 0) return r;
    while ((r = sd.sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
      const char* key = nullptr;
      if ((r = sd.sd_bus_message_read(m, "s", &key)) < 0) return r;
      if (isOurs && std::strcmp(key, "trigger_description") == 0 &&
          sd.sd_bus_message_verify_type(m, 'v', "s") > 0) {
        const char* trigger = nullptr;
        if ((r = sd.sd_bus_message_read(m, "v", "s", &trigger)) < 0) return r;
        entry.trigger = trigger;
      } else if ((r = sd.sd_bus_message_skip(m, "v")) < 0) {
        return r;
      }
      if ((r = sd.sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    if ((r = sd.sd_bus_message_exit_container(m)) < 0) return r;
    if ((r = sd.sd_bus_message_exit_container(m)) < 0) return r;
    entry.isPresent = entry.isPresent || isOurs;
  }
  if (r < 0) return r;
  return sd.sd_bus_message_exit_container(m);
}

// Errors after which nothing of ours is held by the portal any more.
bool meansNothingHeld(const LauncherSdBus& sd, const sd_bus_error& error) {
  for (const char* name : {SD_BUS_ERROR_UNKNOWN_OBJECT, SD_BUS_ERROR_UNKNOWN_METHOD, SD_BUS_ERROR_UNKNOWN_INTERFACE,
                           SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER, SD_BUS_ERROR_NO_REPLY,
                           SD_BUS_ERROR_TIMEOUT, SD_BUS_ERROR_DISCONNECTED}) {
    if (sd.sd_bus_error_has_name(&error, name)) return true;
  }
  return false;
}

}  // namespace

struct LauncherPortalHotKeyService::State : std::enable_shared_from_this<State> {
  enum class Step { idle, waitingForPortal, registering, creating, binding, bound };

  State(UlvoZuvavMainActor& actor, Options opts) : mainActor(actor), options(std::move(opts)) {}
  ~State() { disconnect(); }

  UlvoZuvavMainActor& mainActor;
  const Options options;
  Events events;

  // Opened by the first connect and held until this state is destroyed, so
  // that it is never closed while one of its calls is on the stack (an event
  // handler may drop the connection from inside sd_bus_process); dropped
  // again when the first connect fails, so that a launcher whose portal never
  // came up does not keep it mapped. Everything below that is not null came
  // from it.
  std::shared_ptr<const LauncherSdBus> sdBus;
  const LauncherSdBus& sd() const { return *sdBus; }

  sd_bus* bus = nullptr;
  int busFd = -1;
  int timerFd = -1;
  bool isProcessingPosted = false;
  std::string uniqueName;
  std::string portalOwner;
  std::string registeredWith;  // the portal owner our application id was given to
  sd_bus_slot* ownerMatch = nullptr;
  sd_bus_slot* shortcutsMatch = nullptr;

  std::optional<UlvoZuvavShortcutChord> wanted;
  Step step = Step::idle;
  std::uint64_t attempt = 0;  // replies and responses of older attempts are stale
  std::uint64_t requestCounter = 0;
  sd_bus_slot* call = nullptr;
  sd_bus_slot* responseMatch = nullptr;
  std::string requestPath;
  sd_bus_slot* closedMatch = nullptr;
  bool hasSession = false;  // the session may exist on the portal's side

  std::string sessionPath() const {
    return std::string(kPortalPath) + "/session/" + pathComponent(uniqueName) + "/" + kSessionToken;
  }

  // --- connection and loop -------------------------------------------------

  // Whether connected; on failure nothing is left open or watched.
  bool connect() {
    if (bus) return true;
    const bool isFirst = !sdBus;
    if (isFirst) {
      sdBus = LauncherSdBus::open(options.sdBusLibrary.empty() ? kLauncherSdBusLibrary
                                                                : options.sdBusLibrary.c_str());
    }
    if (!sdBus) return false;
    if (establish()) return true;
    disconnect();
    if (isFirst) sdBus.reset();
    return false;
  }

  bool establish() {
    int r = 0;
    if (options.busAddress.empty()) {
      r = sd().sd_bus_open_user(&bus);
    } else {
      r = sd().sd_bus_new(&bus);
      if (r >= 0) r = sd().sd_bus_set_address(bus, options.busAddress.c_str());
      if (r >= 0) r = sd().sd_bus_set_bus_client(bus, 1);
      if (r >= 0) r = sd().sd_bus_start(bus);
    }
    const char* unique = nullptr;
    if (r >= 0) r = sd().sd_bus_get_unique_name(bus, &unique);
    if (r < 0) return false;
    uniqueName = unique;
    timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (sd().sd_bus_get_fd(bus) < 0 || timerFd < 0) return false;

    // Follow the portal's name first, then ask who owns it now: an owner
    // change between the two still arrives as a signal.
    const std::string ownerRule =
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
        options.portalName + "'";
    const std::string shortcutsRule = "type='signal',sender='" + options.portalName + "',path='" + kPortalPath +
                                      "',interface='" + kGlobalShortcuts + "'";
    r = sd().sd_bus_add_match_async(bus, &ownerMatch, ownerRule.c_str(), &State::onOwnerChanged, nullptr, this);
    if (r >= 0) {
      r = sd().sd_bus_add_match_async(bus, &shortcutsMatch, shortcutsRule.c_str(), &State::onShortcutsSignal,
                                      nullptr, this);
    }
    if (r < 0) return false;
    portalOwner = currentOwner();

    busFd = sd().sd_bus_get_fd(bus);
    std::weak_ptr<State> weak = weak_from_this();
    mainActor.watchReadable(busFd, [weak] {
      if (auto self = weak.lock()) self->process();
    });
    mainActor.watchReadable(timerFd, [weak] {
      if (auto self = weak.lock()) {
        std::uint64_t expirations = 0;
        (void)::read(self->timerFd, &expirations, sizeof expirations);
        self->process();
      }
    });
    // Hello and GetNameOwner may have read messages ahead.
    postProcessing();
    return true;
  }

  std::string currentOwner() {
    ErrorRef error{sd()};
    MessageRef reply{sd()};
    if (sd().sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "GetNameOwner", &error.error, &reply.message, "s", options.portalName.c_str()) < 0) {
      return {};
    }
    const char* owner = nullptr;
    if (sd().sd_bus_message_read(reply.message, "s", &owner) < 0) return {};
    return owner;
  }

  void disconnect() {
    dropAttempt();
    unref(closedMatch);
    unref(ownerMatch);
    unref(shortcutsMatch);
    if (busFd >= 0) mainActor.unwatch(busFd);
    if (timerFd >= 0) {
      mainActor.unwatch(timerFd);
      ::close(timerFd);
    }
    busFd = timerFd = -1;
    if (bus) bus = sd().sd_bus_flush_close_unref(bus);
  }

  void unref(sd_bus_slot*& slot) {
    if (slot) slot = sd().sd_bus_slot_unref(slot);
  }

  // Runs whatever sd-bus has read or can read now, then arms the timer for
  // the next reply deadline, if a call is outstanding.
  void process() {
    if (!bus) return;
    auto keepAlive = shared_from_this();
    for (;;) {
      const int r = sd().sd_bus_process(bus, nullptr);
      if (!bus) return;  // an event handler dropped the connection
      if (r < 0) {
        connectionLost();
        return;
      }
      if (r == 0) break;
    }
    if ((sd().sd_bus_get_events(bus) & POLLOUT) != 0) (void)sd().sd_bus_flush(bus);
    armTimer();
  }

  void armTimer() {
    std::uint64_t deadline = UINT64_MAX;
    if (sd().sd_bus_get_timeout(bus, &deadline) < 0) deadline = UINT64_MAX;
    itimerspec expiry{};
    if (deadline == 0) {
      postProcessing();
    } else if (deadline != UINT64_MAX) {
      expiry.it_value.tv_sec = static_cast<time_t>(deadline / 1'000'000);
      expiry.it_value.tv_nsec = static_cast<long>(deadline % 1'000'000 * 1000);
    }
    (void)::timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &expiry, nullptr);
  }

  // A synchronous call may have read messages that the descriptor will not
  // announce again; a posted task runs them.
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

  bool isFromPortal(sd_bus_message* m) const {
    const char* sender = sd().sd_bus_message_get_sender(m);
    return sender && !portalOwner.empty() && portalOwner == sender;
  }

  // --- binding ---------------------------------------------------------------

  void dropAttempt() {
    ++attempt;
    unref(call);
    unref(responseMatch);
    requestPath.clear();
  }

  void beginBind() {
    dropAttempt();
    if (portalOwner.empty()) {
      step = Step::waitingForPortal;
      return;
    }
    if (registeredWith != portalOwner) {
      step = Step::registering;
      const int r = sd().sd_bus_call_method_async(bus, &call, options.portalName.c_str(), kPortalPath, kRegistry,
                                                  "Register", &State::onRegistered, this, "sa{sv}",
                                                  options.applicationID.c_str(), 0);
      if (r < 0) failBind();
      armTimer();
      return;
    }
    createSession();
  }

  void failBind() {
    dropAttempt();
    step = Step::idle;
    report({false, {}});
  }

  // Subscribes to the Response of the request that `token` will create, then
  // sends the call that `build` finished.
  bool sendRequest(const char* method, const std::function<int(sd_bus_message*, const char* token)>& build) {
    const std::string token = "ulvo_zuvav_" + std::to_string(++requestCounter);
    requestPath = std::string(kPortalPath) + "/request/" + pathComponent(uniqueName) + "/" + token;
    int r = sd().sd_bus_match_signal_async(bus, &responseMatch, options.portalName.c_str(), requestPath.c_str(),
                                           kRequest, "Response", &State::onResponse, nullptr, this);
    MessageRef m{sd()};
    if (r >= 0) {
      r = sd().sd_bus_message_new_method_call(bus, &m.message, options.portalName.c_str(), kPortalPath,
                                              kGlobalShortcuts, method);
    }
    if (r >= 0) r = build(m.message, token.c_str());
    if (r >= 0) r = sd().sd_bus_call_async(bus, &call, m.message, &State::onRequestHandle, this, 0);
    armTimer();
    return r >= 0;
  }

  void createSession() {
    step = Step::creating;
    hasSession = true;
    const UlvoZuvavShortcutChord chord = *wanted;
    const bool sent = sendRequest("CreateSession", [this, chord](sd_bus_message* m, const char* token) {
      int r = sd().sd_bus_message_open_container(m, 'a', "{sv}");
      if (r >= 0) r = sd().sd_bus_message_append(m, "{sv}", "handle_token", "s", token);
      if (r >= 0) r = sd().sd_bus_message_append(m, "{sv}", "session_handle_token", "s", kSessionToken);
      if (r >= 0) r = sd().sd_bus_message_open_container(m, 'e', "sv");
      if (r >= 0) r = sd().sd_bus_message_append(m, "s", "shortcuts");
      if (r >= 0) r = sd().sd_bus_message_open_container(m, 'v', "a(sa{sv})");
      if (r >= 0) r = appendShortcuts(sd(), m, chord);
      if (r >= 0) r = sd().sd_bus_message_close_container(m);
      if (r >= 0) r = sd().sd_bus_message_close_container(m);
      if (r >= 0) r = sd().sd_bus_message_close_container(m);
      return r;
    });
    if (!sent) failBind();
  }

  void bindShortcuts() {
    step = Step::binding;
    const UlvoZuvavShortcutChord chord = *wanted;
    const std::string session = sessionPath();
    const bool sent = sendRequest("BindShortcuts", [&](sd_bus_message* m, const char* token) {
      int r = sd().sd_bus_message_append(m, "o", session.c_str());
      if (r >= 0) r = appendShortcuts(sd(), m, chord);
      if (r >= 0) r = sd().sd_bus_message_append(m, "s", "");
      if (r >= 0) r = sd().sd_bus_message_append(m, "a{sv}", 1, "handle_token", "s", token);
      return r;
    });
    if (!sent) failBind();
  }

  bool closeSession() {
    unref(closedMatch);
    if (!hasSession || !bus) {
      hasSession = false;
      return true;
    }
    ErrorRef error{sd()};
    MessageRef request{sd()};
    MessageRef reply{sd()};
    const std::string path = sessionPath();
    int r = sd().sd_bus_message_new_method_call(bus, &request.message, options.portalName.c_str(), path.c_str(),
                                                kSession, "Close");
    if (r >= 0) r = sd().sd_bus_call(bus, request.message, kCloseTimeoutMicroseconds, &error.error, &reply.message);
    postProcessing();
    if (r < 0 && sd().sd_bus_error_is_set(&error.error) && !meansNothingHeld(sd(), error.error)) return false;
    hasSession = false;
    return true;
  }

  // --- sd-bus callbacks ------------------------------------------------------

  static int onRegistered(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<State*>(userdata);
    self->unref(self->call);
    // An error here is an older portal without the registry: go on.
    (void)m;
    self->registeredWith = self->portalOwner;
    self->createSession();
    return 0;
  }

  // The reply to CreateSession/BindShortcuts: the request's handle. A portal
  // older than handle_token answers with another path; follow it instead.
  static int onRequestHandle(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<State*>(userdata);
    self->unref(self->call);
    if (self->sd().sd_bus_message_is_method_error(m, nullptr)) {
      self->failBind();
      return 0;
    }
    const char* handle = nullptr;
    if (self->sd().sd_bus_message_read(m, "o", &handle) < 0) {
      self->failBind();
      return 0;
    }
    if (self->requestPath != handle) {
      self->requestPath = handle;
      self->unref(self->responseMatch);
      if (self->sd().sd_bus_match_signal_async(self->bus, &self->responseMatch, self->options.portalName.c_str(),
                                               handle, kRequest, "Response", &State::onResponse, nullptr, self) < 0) {
        self->failBind();
      }
    }
    return 0;
  }

  static int onResponse(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<State*>(userdata);
    if (!self->isFromPortal(m) || self->requestPath != self->sd().sd_bus_message_get_path(m)) return 0;
    self->unref(self->responseMatch);
    self->requestPath.clear();

    std::uint32_t response = 2;
    ShortcutEntry entry;
    bool hasShortcuts = false;
    int r = self->sd().sd_bus_message_read(m, "u", &response);
    if (r >= 0) r = self->sd().sd_bus_message_enter_container(m, 'a', "{sv}");
    while (r >= 0 && (r = self->sd().sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
      const char* key = nullptr;
      if ((r = self->sd().sd_bus_message_read(m, "s", &key)) < 0) break;
      if (std::strcmp(key, "shortcuts") == 0 && self->sd().sd_bus_message_verify_type(m, 'v', "a(sa{sv})") > 0) {
        r = self->sd().sd_bus_message_enter_container(m, 'v', "a(sa{sv})");
        if (r >= 0) r = readShortcuts(self->sd(), m, self->wanted ? shortcutID(*self->wanted) : "", entry);
        if (r >= 0) r = self->sd().sd_bus_message_exit_container(m);
        hasShortcuts = r >= 0;
      } else {
        r = self->sd().sd_bus_message_skip(m, "v");
      }
      if (r >= 0) r = self->sd().sd_bus_message_exit_container(m);
    }
    if (r < 0 || response != 0) {
      // Refused or cancelled: nothing is bound; a session that was created
      // for it is closed.
      if (self->step == Step::binding) (void)self->closeSession();
      if (self->step == Step::creating) self->hasSession = false;
      self->failBind();
      return 0;
    }

    if (self->step == Step::creating) {
      // Hear about the portal (or the user) ending the session.
      const std::string path = self->sessionPath();
      self->unref(self->closedMatch);
      (void)self->sd().sd_bus_match_signal_async(self->bus, &self->closedMatch, self->options.portalName.c_str(),
                                                 path.c_str(), kSession, "Closed", &State::onSessionClosed, nullptr,
                                                 self);
      self->bindShortcuts();
    } else if (self->step == Step::binding) {
      self->step = Step::bound;
      self->report({hasShortcuts ? entry.isPresent : true, entry.trigger});
    }
    return 0;
  }

  static int onSessionClosed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<State*>(userdata);
    if (!self->isFromPortal(m)) return 0;
    self->unref(self->closedMatch);
    const bool wasHeld = self->step != Step::idle;
    self->hasSession = false;
    self->dropAttempt();
    self->step = Step::idle;
    if (wasHeld) self->report({false, {}});
    return 0;
  }

  static int onShortcutsSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<State*>(userdata);
    if (!self->isFromPortal(m) || !self->hasSession) return 0;
    const char* session = nullptr;
    if (self->sd().sd_bus_message_read(m, "o", &session) < 0 || self->sessionPath() != session) return 0;

    if (self->sd().sd_bus_message_is_signal(m, kGlobalShortcuts, "Activated")) {
      const char* id = nullptr;
      if (self->sd().sd_bus_message_read(m, "s", &id) < 0 || !self->wanted ||
          std::strcmp(id, shortcutID(*self->wanted)) != 0) {
        return 0;
      }
      // Only a session whose creation we still stand by (not one being closed).
      if (self->step == Step::binding || self->step == Step::bound) {
        if (self->events.pressed) self->events.pressed();
      }
    } else if (self->sd().sd_bus_message_is_signal(m, kGlobalShortcuts, "ShortcutsChanged")) {
      ShortcutEntry entry;
      if (self->step != Step::bound || !self->wanted ||
          readShortcuts(self->sd(), m, shortcutID(*self->wanted), entry) < 0) {
        return 0;
      }
      self->report({entry.isPresent, entry.trigger});
    }
    return 0;
  }

  static int onOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<State*>(userdata);
    const char* sender = self->sd().sd_bus_message_get_sender(m);
    if (!sender || std::strcmp(sender, "org.freedesktop.DBus") != 0) return 0;
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (self->sd().sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0 ||
        self->options.portalName != name) {
      return 0;
    }
    if (self->portalOwner == newOwner) return 0;

    // Whatever the old owner held for us died with it.
    const bool wasBound = self->step == Step::bound;
    self->portalOwner = newOwner;
    self->hasSession = false;
    self->unref(self->closedMatch);
    self->dropAttempt();
    self->step = self->wanted ? Step::waitingForPortal : Step::idle;
    if (wasBound) self->report({false, {}});
    if (self->wanted && !self->portalOwner.empty()) {
      // The portal's back end may outlive the front end and still hold a
      // session at our old path, refusing a new one there: come back on a
      // new connection, whose unique name gives new paths. Not from inside
      // the connection's own dispatch.
      self->mainActor.post([weak = self->weak_from_this()] {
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
    return 0;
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
  // Opened for the question alone: a session that then settles on sway or on
  // no back end has no further use for it.
  const std::shared_ptr<const LauncherSdBus> library = LauncherSdBus::open();
  if (!library) return false;
  const LauncherSdBus& sd = *library;
  sd_bus* bus = nullptr;
  int r = 0;
  if (busAddress.empty()) {
    r = sd.sd_bus_open_user(&bus);
  } else {
    const std::string address(busAddress);
    r = sd.sd_bus_new(&bus);
    if (r >= 0) r = sd.sd_bus_set_address(bus, address.c_str());
    if (r >= 0) r = sd.sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd.sd_bus_start(bus);
  }
  bool isOffered = false;
  if (r >= 0) {
    // A property read rather than introspection: the portal answers for the
    // interfaces it actually serves. Desktops start the portal on demand, so
    // the call may activate it, which takes a moment.
    ErrorRef error{sd};
    MessageRef request{sd};
    MessageRef reply{sd};
    const std::string name(portalName);
    r = sd.sd_bus_message_new_method_call(bus, &request.message, name.c_str(), kPortalPath,
                                          "org.freedesktop.DBus.Properties", "Get");
    if (r >= 0) r = sd.sd_bus_message_append(request.message, "ss", kGlobalShortcuts, "version");
    if (r >= 0) {
      r = sd.sd_bus_call(bus, request.message, kActivationTimeoutMicroseconds, &error.error, &reply.message);
    }
    isOffered = r >= 0;
  }
  sd.sd_bus_flush_close_unref(bus);
  return isOffered;
}

std::string_view LauncherPortalHotKeyService::preferredTrigger(UlvoZuvavShortcutChord chord) {
  return chord == UlvoZuvavShortcutChord::optionCommandSpace ? "LOGO+ALT+space" : "LOGO+SHIFT+space";
}
