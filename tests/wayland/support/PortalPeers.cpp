/*
 * Provides two sd-bus peers of the GlobalShortcuts portal for tests, plus helpers that send
 * one-off messages. PortalProbe is a blocking client: bind() connects, subscribes to Activated,
 * then runs CreateSession and BindShortcuts in that order, and waitFor() pumps the connection
 * until each request's Response signal arrives. FakeGlobalShortcutsPortal owns the portal name and
 * serves calls at and below the portal path from its own thread, which runs a main actor. The test
 * thread reaches that state only through onPortal(), which posts work to the actor and waits. The
 * one exception is the arrived list, which is shared under a mutex and condition variable so that
 * waitForCall() can block on it.
 */
#include "wayland/support/PortalPeers.hpp"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>
#include <future>
#include <map>

#include "UlvoZuvavControl/UlvoZuvavMainActor.hpp"
#include "launcher/support/HostileBusPeers.hpp"

namespace wayland_test {
namespace {

// The well-known name, object path and interface of the portal: the fake owns and serves them, and
// the probe calls them.
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kGlobalShortcuts = "org.freedesktop.portal.GlobalShortcuts";

// Builds the form of a unique name used in request and session object paths: colons are dropped
// and dots become underscores, so ":1.42" gives "1_42".
std::string pathComponent(std::string_view uniqueName) {
  std::string out;
  for (char c : uniqueName) {
    if (c != ':') out.push_back(c == '.' ? '_' : c);
  }
  return out;
}

// Each setup step runs only if the previous one succeeded. On any failure the half-made bus is
// closed and nullptr is returned, because sd_bus_flush_close_unref returns nullptr.
sd_bus* connectTo(const std::string& address) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) return sd_bus_flush_close_unref(bus);
  return bus;
}

// Reads the options a{sv} at the cursor into string values (others skipped).
std::map<std::string, std::string> readStringOptions(sd_bus_message* m) {
  std::map<std::string, std::string> out;
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return out;
  // Each entry is entered, its key read, and its variant either read as a string or skipped, then
  // the entry is left. This keeps the cursor correct across non-string values, and it ends just
  // past the array.
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    sd_bus_message_read(m, "s", &key);
    const char* value = nullptr;
    // Checking the variant's type first means a non-string value is skipped rather than failing a
    // read midway through the entry.
    if (sd_bus_message_verify_type(m, 'v', "s") > 0 && sd_bus_message_read(m, "v", "s", &value) >= 0) {
      out[key] = value;
    } else {
      sd_bus_message_skip(m, "v");
    }
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
  return out;
}

// Reads a(sa{sv}) at the cursor: "id=preferred_trigger" for each shortcut.
std::string readShortcutList(sd_bus_message* m) {
  std::string out;
  if (sd_bus_message_enter_container(m, 'a', "(sa{sv})") < 0) return out;
  while (sd_bus_message_enter_container(m, 'r', "sa{sv}") > 0) {
    const char* id = nullptr;
    sd_bus_message_read(m, "s", &id);
    const auto options = readStringOptions(m);
    const auto trigger = options.find("preferred_trigger");
    // Entries are joined by commas, and a shortcut with no preferred_trigger gives "id=". For
    // example, shortcut a with trigger x and shortcut b with none give "a=x,b=".
    out += (out.empty() ? "" : ",") + std::string(id) + "=" + (trigger == options.end() ? "" : trigger->second);
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
  return out;
}

}  // namespace

// --- PortalProbe ---------------------------------------------------------------------

std::expected<std::unique_ptr<PortalProbe>, std::string> PortalProbe::bind(const std::string& busAddress,
                                                                           const std::string& sessionToken,
                                                                           const std::string& preferredTrigger) {
  // The constructor is private, so std::make_unique could not reach it from here.
  std::unique_ptr<PortalProbe> probe(new PortalProbe);
  probe->bus_ = connectTo(busAddress);
  if (!probe->bus_) return std::unexpected("probe: no bus");
  const char* unique = nullptr;
  sd_bus_get_unique_name(probe->bus_, &unique);
  // The request handle is predicted from the unique name and the handle token, so the Response
  // match can be added before the call is made. For example, ":1.7" with "probe_create" gives
  // .../request/1_7/probe_create.
  const std::string prefix = std::string(kPortalPath) + "/request/" + pathComponent(unique) + "/";
  // Built the same way from sessionToken; onActivated compares against it to count only this
  // probe's presses.
  probe->sessionPath_ = std::string(kPortalPath) + "/session/" + pathComponent(unique) + "/" + sessionToken;

  // Stores the response code, then walks the results. Inside "shortcuts", the last shortcut
  // carrying trigger_description sets trigger_; if none carries it, trigger_ keeps its earlier
  // value.
  auto onResponse = [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
    auto* self = static_cast<PortalProbe*>(userdata);
    sd_bus_message_read(m, "u", &self->response_);
    // The bind's answer carries the shortcuts.
    if (sd_bus_message_enter_container(m, 'a', "{sv}") >= 0) {
      while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        sd_bus_message_read(m, "s", &key);
        if (std::strcmp(key, "shortcuts") == 0 && sd_bus_message_enter_container(m, 'v', "a(sa{sv})") >= 0) {
          // The cursor is inside the variant; the two exits below leave this array and then the
          // variant, in that order.
          sd_bus_message_enter_container(m, 'a', "(sa{sv})");
          while (sd_bus_message_enter_container(m, 'r', "sa{sv}") > 0) {
            const char* id = nullptr;
            sd_bus_message_read(m, "s", &id);
            const auto options = readStringOptions(m);
            if (auto found = options.find("trigger_description"); found != options.end()) {
              self->trigger_ = found->second;
            }
            sd_bus_message_exit_container(m);
          }
          sd_bus_message_exit_container(m);
          sd_bus_message_exit_container(m);
        } else {
          sd_bus_message_skip(m, "v");
        }
        sd_bus_message_exit_container(m);
      }
    }
    // Set only after parsing, so a waitFor that sees it true also sees response_ and trigger_.
    self->hasResponse_ = true;
    return 0;
  };
  // Activated signals naming another session are read and ignored, so activations_ counts only
  // this probe's binding.
  auto onActivated = [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
    auto* self = static_cast<PortalProbe*>(userdata);
    const char* session = nullptr;
    if (sd_bus_message_read(m, "o", &session) >= 0 && self->sessionPath_ == session) ++self->activations_;
    return 0;
  };
  // Subscribed before any call, so an activation arriving right after the bind is not missed; the
  // match requires the portal name as sender.
  if (sd_bus_match_signal(probe->bus_, nullptr, kPortalName, nullptr, kGlobalShortcuts, "Activated", onActivated,
                          probe.get()) < 0) {
    return std::unexpected("probe: cannot subscribe");
  }

  // Adds a Response match for the predicted handle, makes the call, and then pumps for up to 20 s.
  // It succeeds only if the call worked, a Response arrived, and its code is 0. response_ starts
  // at 2, so a missing Response never counts as success.
  auto request = [&](const char* method, const char* token, auto&& append) -> bool {
    const std::string path = prefix + token;
    if (sd_bus_match_signal(probe->bus_, nullptr, kPortalName, path.c_str(), "org.freedesktop.portal.Request",
                            "Response", onResponse, probe.get()) < 0) {
      return false;
    }
    // Cleared so that the previous request's Response cannot satisfy this wait.
    probe->hasResponse_ = false;
    sd_bus_message* m = nullptr;
    sd_bus_message_new_method_call(probe->bus_, &m, kPortalName, kPortalPath, kGlobalShortcuts, method);
    append(m);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The method reply (the handle path) is discarded; only the Response signal carries the
    // outcome.
    const int r = sd_bus_call(probe->bus_, m, 0, &error, nullptr);
    sd_bus_message_unref(m);
    sd_bus_error_free(&error);
    return r >= 0 && probe->waitFor([&] { return probe->hasResponse_; }, std::chrono::seconds(20)) &&
           probe->response_ == 0;
  };
  // One shortcut, "probe", with a description and the caller's preferred trigger; both
  // CreateSession and BindShortcuts send it.
  auto appendShortcut = [&](sd_bus_message* m) {
    sd_bus_message_open_container(m, 'a', "(sa{sv})");
    sd_bus_message_open_container(m, 'r', "sa{sv}");
    sd_bus_message_append(m, "s", "probe");
    sd_bus_message_append(m, "a{sv}", 2, "description", "s", "Test probe", "preferred_trigger", "s",
                          preferredTrigger.c_str());
    sd_bus_message_close_container(m);
    sd_bus_message_close_container(m);
  };
  if (!request("CreateSession", "probe_create", [&](sd_bus_message* m) {
        sd_bus_message_open_container(m, 'a', "{sv}");
        sd_bus_message_append(m, "{sv}", "handle_token", "s", "probe_create");
        sd_bus_message_append(m, "{sv}", "session_handle_token", "s", sessionToken.c_str());
        // The shortcuts option is built container by container: an entry, then a variant holding
        // a(sa{sv}). The three closes that follow shut the variant, the entry and the options
        // array.
        sd_bus_message_open_container(m, 'e', "sv");
        sd_bus_message_append(m, "s", "shortcuts");
        sd_bus_message_open_container(m, 'v', "a(sa{sv})");
        appendShortcut(m);
        sd_bus_message_close_container(m);
        sd_bus_message_close_container(m);
        sd_bus_message_close_container(m);
      })) {
    return std::unexpected("probe: CreateSession was not answered with success");
  }
  // BindShortcuts arguments in order: the session path, the shortcut list, an empty parent window,
  // and options carrying the handle token.
  if (!request("BindShortcuts", "probe_bind", [&](sd_bus_message* m) {
        sd_bus_message_append(m, "o", probe->sessionPath_.c_str());
        appendShortcut(m);
        sd_bus_message_append(m, "s", "");
        sd_bus_message_append(m, "a{sv}", 1, "handle_token", "s", "probe_bind");
      })) {
    return std::unexpected("probe: BindShortcuts was not answered with success");
  }
  return probe;
}

// Closing the connection also drops the floating match slots added in bind().
PortalProbe::~PortalProbe() { sd_bus_flush_close_unref(bus_); }

// Dispatches queued messages one at a time and rechecks the condition after each. Once nothing is
// queued, it blocks on the bus for the time left. It returns false on a bus error, and at the
// deadline it returns whatever the condition says then.
bool PortalProbe::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds safetyNet) {
  const auto deadline = std::chrono::steady_clock::now() + safetyNet;
  while (!condition()) {
    const int r = sd_bus_process(bus_, nullptr);
    if (r < 0) return false;
    // A positive result means a message was handled and more may be queued, so the loop does not
    // block yet.
    if (r > 0) continue;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return condition();
    // sd_bus_wait takes microseconds; a remaining 1.5 s becomes 1500000.
    sd_bus_wait(bus_, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(left).count()));
  }
  return true;
}

// activations_ counts from bind() onward, so count is a running total, not a number of new
// arrivals.
bool PortalProbe::waitForActivations(int count, std::chrono::milliseconds safetyNet) {
  return waitFor([&] { return activations_ >= count; }, safetyNet);
}

// --- FakeGlobalShortcutsPortal -------------------------------------------------------------

struct FakeGlobalShortcutsPortal::Portal {
  // A copy taken at construction; holdCalls() and answerHeld() flip holdsCalls on the portal's
  // thread.
  Behaviour behaviour;
  std::vector<std::string> calls;
  // Calls so far (by member) and the last held, for a test's thread.
  std::mutex mutex;
  std::condition_variable changed;
  // Every message that reaches onMessage, held or not, in arrival order; the mutex guards it.
  std::vector<HeldCall> arrived;
  // Extra references taken on held messages, released by answerHeld() or by the destructor.
  std::vector<sd_bus_message*> held;
  // Paths of sessions created with success and not yet closed; activate and changeTrigger send one
  // signal per entry.
  std::set<std::string> sessions;
  std::string lastClient;
  // Set from the first shortcut a BindShortcuts sends.
  std::string shortcutID = "toggle";  // the id last asked for
  std::unique_ptr<UlvoZuvavMainActor> actor;
  sd_bus* bus_ = nullptr;
  int fd_ = -1;
  sd_bus_slot* slot_ = nullptr;

  // Runs on the portal's thread. The actor is made first so that the destructor finds one even
  // when the bus fails.
  bool connect(const std::string& busAddress) {
    actor = makeUlvoZuvavEpollMainActor();
    bus_ = connectTo(busAddress);
    if (!bus_) return false;
    // The fallback routes the portal path and every path under it to onMessage, which covers
    // session objects too. If the portal name cannot be taken, the connection is closed.
    if (sd_bus_add_fallback(bus_, &slot_, kPortalPath, &Portal::onMessage, this) < 0 ||
        sd_bus_request_name(bus_, kPortalName, 0) < 0) {
      bus_ = sd_bus_flush_close_unref(bus_);
      return false;
    }
    fd_ = sd_bus_get_fd(bus_);
    // Readability of the bus fd drives process(). The posted call handles messages that were
    // already read into sd-bus's queue while connecting, which would raise no fd event.
    actor->watchReadable(fd_, [this] { process(); });
    actor->post([this] { process(); });
    return true;
  }

  // The fd is unwatched before the bus that owns it is closed, and the slot is released before the
  // bus.
  void disconnect() {
    if (fd_ >= 0) actor->unwatch(fd_);
    fd_ = -1;
    slot_ = sd_bus_slot_unref(slot_);
    bus_ = sd_bus_flush_close_unref(bus_);
  }

  // Runs until sd-bus reports nothing left to dispatch or an error.
  void process() {
    while (bus_ && sd_bus_process(bus_, nullptr) > 0) {
    }
  }

  static int onMessage(sd_bus_message* m, void* userdata, sd_bus_error*);
  void activate();
  void changeTrigger(const std::string& trigger);
  void closeSessions();
};

FakeGlobalShortcutsPortal::FakeGlobalShortcutsPortal(const std::string& busAddress, Behaviour behaviour)
    : portal_(std::make_unique<Portal>()) {
  portal_->behaviour = std::move(behaviour);
  std::promise<bool> connected;
  // The promise is a local of the constructor; the thread sets it once, and the constructor blocks
  // on its future below. After the loop stops, the thread disconnects on the same thread that
  // connected.
  thread_ = std::thread([this, busAddress, &connected] {
    const bool isConnected = portal_->connect(busAddress);
    connected.set_value(isConnected);
    if (isConnected) portal_->actor->run();
    portal_->disconnect();
    // The actor itself outlives the thread: stop() may still be waking it.
  });
  // When connecting fails, the thread has already skipped the loop and disconnected, and every
  // later onPortal is a no-op.
  isConnected_ = connected.get_future().get();
}

// Held calls are released without a reply on the portal's thread first. Then the loop is stopped
// and the thread joined, and only then is the actor destroyed.
FakeGlobalShortcutsPortal::~FakeGlobalShortcutsPortal() {
  onPortal([](Portal& portal) {
    for (sd_bus_message* m : std::exchange(portal.held, {})) sd_bus_message_unref(m);
  });
  if (isConnected_) portal_->actor->stop();
  thread_.join();
  portal_->actor.reset();
}

// Captures work by reference, which holds because the caller waits until the work has run. When
// not connected it returns at once, so queries yield empty results. Called from the portal's own
// thread, it would wait on work queued behind itself.
void FakeGlobalShortcutsPortal::onPortal(const std::function<void(Portal&)>& work) {
  if (!isConnected_) return;
  std::promise<void> done;
  portal_->actor->post([&] {
    work(*portal_);
    done.set_value();
  });
  done.get_future().wait();
}

// GetId is answered by the bus daemon after it has handled the signals this connection sent before
// it, so every Activated has been routed when the call returns.
void FakeGlobalShortcutsPortal::activateMany(int times) {
  onPortal([times](Portal& portal) {
    for (int i = 0; i < times; ++i) portal.activate();
    sd_bus_error error = SD_BUS_ERROR_NULL;
    (void)sd_bus_call_method(portal.bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetId", &error, nullptr, "");
    sd_bus_error_free(&error);
  });
}

void FakeGlobalShortcutsPortal::activate() {
  onPortal([](Portal& portal) { portal.activate(); });
}
void FakeGlobalShortcutsPortal::changeTrigger(const std::string& trigger) {
  onPortal([&](Portal& portal) { portal.changeTrigger(trigger); });
}
void FakeGlobalShortcutsPortal::closeSessions() {
  onPortal([](Portal& portal) { portal.closeSessions(); });
}
// The copy is made on the portal's thread; the caller receives a snapshot.
std::vector<std::string> FakeGlobalShortcutsPortal::calls() {
  std::vector<std::string> out;
  onPortal([&](Portal& portal) { out = portal.calls; });
  return out;
}
std::set<std::string> FakeGlobalShortcutsPortal::sessions() {
  std::set<std::string> out;
  onPortal([&](Portal& portal) { out = portal.sessions; });
  return out;
}
std::string FakeGlobalShortcutsPortal::lastClient() {
  std::string out;
  onPortal([&](Portal& portal) { out = portal.lastClient; });
  return out;
}

// Records every arrival under the mutex before anything else, so waitForCall() sees held calls
// too. Returning 1 marks the message handled; returning 0 leaves it to sd-bus's other handlers.
int FakeGlobalShortcutsPortal::Portal::onMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<Portal*>(userdata);
  const std::string sender = sd_bus_message_get_sender(m);
  {
    std::uint64_t cookie = 0;
    (void)sd_bus_message_get_cookie(m, &cookie);
    std::lock_guard lock(self->mutex);
    // The cookie is the caller's serial for this call, which is what sendForgedReplies needs.
    self->arrived.push_back({sender, cookie, sd_bus_message_get_member(m) ? sd_bus_message_get_member(m) : ""});
    self->changed.notify_all();
  }
  if (self->behaviour.holdsCalls) {
    // The reference keeps the message alive after this handler returns. Returning 1 means sd-bus
    // sends no reply, so the caller stays blocked until answerHeld().
    self->held.push_back(sd_bus_message_ref(m));
    if (self->behaviour.onHeld) self->behaviour.onHeld();
    return 1;
  }
  if (self->behaviour.answersVersion && sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get")) {
    // Any Properties.Get is answered with version 1, whatever property is named.
    return sd_bus_reply_method_return(m, "v", "u", std::uint32_t{1});
  }
  // Updated for every message that gets past the hold and version branches, including ones that
  // match no method.
  self->lastClient = sender;
  const std::string prefix = pathComponent(sender);
  // Replies with the request handle first, then sends Response on that path, so the caller has the
  // handle before the signal. For example, sender ":1.5" with token "probe_create" gives
  // .../request/1_5/probe_create.
  auto respond = [&](const std::string& token, std::uint32_t response, auto&& results) {
    const std::string requestPath = std::string(kPortalPath) + "/request/" + prefix + "/" + token;
    sd_bus_reply_method_return(m, "o", requestPath.c_str());
    sd_bus_message* signal = nullptr;
    sd_bus_message_new_signal(self->bus_, &signal, requestPath.c_str(), "org.freedesktop.portal.Request", "Response");
    // The destination makes the Response a unicast to the caller alone.
    sd_bus_message_set_destination(signal, sender.c_str());
    sd_bus_message_append(signal, "u", response);
    results(signal);
    sd_bus_send(self->bus_, signal, nullptr);
    sd_bus_message_unref(signal);
  };

  if (sd_bus_message_is_method_call(m, "org.freedesktop.host.portal.Registry", "Register")) {
    // Without a registry, Register gets an UnknownInterface error and no entry in calls.
    if (!self->behaviour.hasRegistry) {
      return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_INTERFACE, "no registry here");
    }
    const char* app = nullptr;
    sd_bus_message_read(m, "s", &app);
    self->calls.push_back(std::string("Register ") + app);
    return sd_bus_reply_method_return(m, "");
  }
  if (sd_bus_message_is_method_call(m, kGlobalShortcuts, "CreateSession")) {
    std::map<std::string, std::string> options;
    std::string shortcuts;
    // Shortcuts are summarised as text by readShortcutList; other string options are kept by key;
    // values of any other type are skipped.
    sd_bus_message_enter_container(m, 'a', "{sv}");
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(m, "s", &key);
      const char* value = nullptr;
      if (std::strcmp(key, "shortcuts") == 0 && sd_bus_message_enter_container(m, 'v', "a(sa{sv})") >= 0) {
        shortcuts = readShortcutList(m);
        sd_bus_message_exit_container(m);
      } else if (sd_bus_message_verify_type(m, 'v', "s") > 0 && sd_bus_message_read(m, "v", "s", &value) >= 0) {
        options[key] = value;
      } else {
        sd_bus_message_skip(m, "v");
      }
      sd_bus_message_exit_container(m);
    }
    self->calls.push_back("CreateSession " + shortcuts);
    const std::string session =
        std::string(kPortalPath) + "/session/" + prefix + "/" + options["session_handle_token"];
    // A session is recorded only when createResponse is 0, so a refused create leaves nothing for
    // activate() to signal.
    const bool succeeds = self->behaviour.createResponse == 0;
    if (succeeds) self->sessions.insert(session);
    respond(options["handle_token"], self->behaviour.createResponse, [&](sd_bus_message* signal) {
      if (succeeds) {
        sd_bus_message_append(signal, "a{sv}", 1, "session_handle", "s", session.c_str());
      } else {
        sd_bus_message_append(signal, "a{sv}", 0);
      }
    });
    return 1;
  }
  if (sd_bus_message_is_method_call(m, kGlobalShortcuts, "BindShortcuts")) {
    const char* session = nullptr;
    // The session argument is read past and not compared with sessions.
    sd_bus_message_read(m, "o", &session);
    const std::string shortcuts = readShortcutList(m);
    // Keeps the id of the first shortcut: "probe=Meta+Space,x=" gives "probe", and an empty list
    // gives "".
    self->shortcutID = shortcuts.substr(0, shortcuts.find('='));
    const char* parent = nullptr;
    sd_bus_message_read(m, "s", &parent);
    auto options = readStringOptions(m);
    self->calls.push_back("BindShortcuts " + shortcuts);
    respond(options["handle_token"], self->behaviour.bindResponse, [&](sd_bus_message* signal) {
      // The results are empty when the bind is refused or when answersShortcuts is false.
      if (self->behaviour.bindResponse != 0 || !self->behaviour.answersShortcuts) {
        sd_bus_message_append(signal, "a{sv}", 0);
        return;
      }
      sd_bus_message_open_container(signal, 'a', "{sv}");
      sd_bus_message_open_container(signal, 'e', "sv");
      sd_bus_message_append(signal, "s", "shortcuts");
      sd_bus_message_open_container(signal, 'v', "a(sa{sv})");
      sd_bus_message_open_container(signal, 'a', "(sa{sv})");
      sd_bus_message_open_container(signal, 'r', "sa{sv}");
      sd_bus_message_append(signal, "s", self->shortcutID.c_str());
      // An empty behaviour.trigger omits trigger_description entirely, which is how a desktop that
      // gave no trigger answers.
      if (self->behaviour.trigger.empty()) {
        sd_bus_message_append(signal, "a{sv}", 1, "description", "s", "Show or hide Ulvo Zuvav");
      } else {
        sd_bus_message_append(signal, "a{sv}", 2, "description", "s", "Show or hide Ulvo Zuvav",
                              "trigger_description", "s", self->behaviour.trigger.c_str());
      }
      // Closes, in order, the r, the inner a, the v, the e and the outer a opened above.
      for (int i = 0; i < 5; ++i) sd_bus_message_close_container(signal);
    });
    return 1;
  }
  if (sd_bus_message_is_method_call(m, "org.freedesktop.portal.Session", "Close")) {
    // Logged before the checks, so a refused Close or one for an unknown path still shows in
    // calls. A refusal returns before erase, so the session stays open.
    self->calls.push_back("Close");
    const std::string path = sd_bus_message_get_path(m);
    if (self->behaviour.refusesClose) return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_ACCESS_DENIED, "refused");
    if (!self->sessions.erase(path)) return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_OBJECT, "no session");
    return sd_bus_reply_method_return(m, "");
  }
  return 0;
}

// The predicate runs under the lock at each wake, scanning all arrivals and keeping the last
// matching one. It returns nullopt when the safety net runs out first.
std::optional<FakeGlobalShortcutsPortal::HeldCall> FakeGlobalShortcutsPortal::waitForCall(
    const std::string& member, std::chrono::milliseconds safetyNet) {
  std::unique_lock lock(portal_->mutex);
  std::optional<HeldCall> found;
  portal_->changed.wait_for(lock, safetyNet, [&] {
    for (const HeldCall& call : portal_->arrived) {
      if (call.member == member) found = call;
    }
    return found.has_value();
  });
  return found;
}

// holdsCalls is cleared first so that re-dispatching through onMessage answers instead of holding
// again. Each re-dispatch appends a second entry to arrived. A message that no branch answers gets
// an explicit UnknownMethod error, because sd-bus is not dispatching it here.
void FakeGlobalShortcutsPortal::answerHeld() {
  onPortal([](Portal& portal) {
    portal.behaviour.holdsCalls = false;
    for (sd_bus_message* m : std::exchange(portal.held, {})) {
      if (Portal::onMessage(m, &portal, nullptr) == 0) {
        sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_METHOD, "no such method");
      }
      sd_bus_message_unref(m);
    }
  });
}

// Runs dbus-daemon with the system session configuration on a socket in directory. With
// --print-address=1 the address goes to stdout, which is the log, so its appearing there means the
// daemon listens.
std::expected<StockSessionBus, std::string> StockSessionBus::start(const std::filesystem::path& directory) {
  StockSessionBus bus;
  const auto log = directory / "stock-dbus-daemon.log";
  bus.address_ = "unix:path=" + (directory / "bus").string();
  auto daemon = Process::spawn({"/usr/bin/dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf",
                                "--address=" + bus.address_, "--nofork", "--nopidfile", "--print-address=1"},
                               environmentWith({}), log);
  if (!daemon) return std::unexpected(daemon.error());
  bus.daemon_ = std::move(*daemon);
  if (!waitForText(log, bus.address_)) return std::unexpected("dbus-daemon does not listen");
  return bus;
}

void FakeGlobalShortcutsPortal::holdCalls() {
  onPortal([](Portal& portal) { portal.behaviour.holdsCalls = true; });
}

// Passes the single serial on to the launcher tests' helper.
bool sendForgedReplies(const std::string& busAddress, const std::string& destination, std::uint32_t serial) {
  return launcherTestForgeReplies(busAddress, destination, {serial});
}

// Sends one Activated per open session, with timestamp 1 and empty options; it sends nothing when
// there are no sessions.
void FakeGlobalShortcutsPortal::Portal::activate() {
  for (const auto& session : sessions) {
    sd_bus_emit_signal(bus_, kPortalPath, kGlobalShortcuts, "Activated", "osta{sv}", session.c_str(),
                       shortcutID.c_str(), std::uint64_t{1}, 0);
  }
}

// Sends one ShortcutsChanged per open session, each listing only shortcutID with the new
// trigger_description.
void FakeGlobalShortcutsPortal::Portal::changeTrigger(const std::string& trigger) {
  for (const auto& session : sessions) {
    sd_bus_message* signal = nullptr;
    sd_bus_message_new_signal(bus_, &signal, kPortalPath, kGlobalShortcuts, "ShortcutsChanged");
    sd_bus_message_append(signal, "o", session.c_str());
    sd_bus_message_open_container(signal, 'a', "(sa{sv})");
    sd_bus_message_open_container(signal, 'r', "sa{sv}");
    sd_bus_message_append(signal, "s", shortcutID.c_str());
    sd_bus_message_append(signal, "a{sv}", 1, "trigger_description", "s", trigger.c_str());
    sd_bus_message_close_container(signal);
    sd_bus_message_close_container(signal);
    sd_bus_send(bus_, signal, nullptr);
    sd_bus_message_unref(signal);
  }
}

// Closed is emitted on each session's own object path. Clearing the set afterwards means later
// activate() calls send nothing.
void FakeGlobalShortcutsPortal::Portal::closeSessions() {
  for (const auto& session : sessions) {
    sd_bus_emit_signal(bus_, session.c_str(), "org.freedesktop.portal.Session", "Closed", "a{sv}", 0);
  }
  sessions.clear();
}

// Sends from a fresh connection, so the signal carries that connection's unique name as sender
// rather than the portal name, even though its path and interface are the portal's. It returns
// false if any step fails.
bool sendImpostorActivation(const std::string& busAddress, const std::string& destination,
                            const std::string& session, const std::string& shortcutID) {
  sd_bus* bus = connectTo(busAddress);
  if (!bus) return false;
  sd_bus_message* signal = nullptr;
  int r = sd_bus_message_new_signal(bus, &signal, kPortalPath, kGlobalShortcuts, "Activated");
  // A destination makes the signal a unicast to that peer alone.
  if (r >= 0) r = sd_bus_message_set_destination(signal, destination.c_str());
  if (r >= 0) r = sd_bus_message_append(signal, "osta{sv}", session.c_str(), shortcutID.c_str(),
                                          std::uint64_t{1}, 0);
  if (r >= 0) r = sd_bus_send(bus, signal, nullptr);
  sd_bus_message_unref(signal);
  // A round trip to the daemon: the signal has been routed when it returns.
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // The round trip runs only if the send succeeded; the bus daemon answers it after routing the
  // signal.
  if (r >= 0) {
    r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                           &error, nullptr, "");
  }
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return r >= 0;
}

}  // namespace wayland_test
