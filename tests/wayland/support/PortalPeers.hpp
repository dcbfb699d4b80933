#pragma once

// Peers of the GlobalShortcuts portal for tests:
// - PortalProbe: a minimal portal client of the test's own (blocking), bound
//   to a chord of its choice. Its Activated signal marks the point by which
//   every earlier press has been sent out by the portal, and its binding
//   shows that a chord is free.
// - FakeGlobalShortcutsPortal: a portal front end on a private bus that
//   answers as told, for the failure paths a real desktop will not produce on
//   demand (no trigger, a refused bind, a refused close, an impostor).

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "wayland/support/WaylandSessions.hpp"

class UlvoZuvavMainActor;

namespace wayland_test {

class PortalProbe {
 public:
  // Creates a session with `sessionToken` holding `shortcutID`, asks for
  // `preferredTrigger`, and returns once the portal has answered the bind.
  static std::expected<std::unique_ptr<PortalProbe>, std::string> bind(const std::string& busAddress,
                                                                       const std::string& sessionToken,
                                                                       const std::string& preferredTrigger);
  ~PortalProbe();

  // What the desktop bound ("" when it gave no trigger).
  const std::string& trigger() const { return trigger_; }
  // Blocks until `count` activations in all have arrived (safety net).
  bool waitForActivations(int count, std::chrono::milliseconds safetyNet = std::chrono::seconds(20));
  int activations() const { return activations_; }

 private:
  PortalProbe() = default;
  bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds safetyNet);
  sd_bus* bus_ = nullptr;
  std::string trigger_;
  int activations_ = 0;
  bool hasResponse_ = false;
  std::uint32_t response_ = 2;
  std::string sessionPath_;
};

// A dbus-daemon with the distribution's own session configuration (its
// policy delivers unrequested replies, as a desktop's does), listening in
// `directory`. Its service activation is the distribution's too: a test
// calls no name the desktop could start.
class StockSessionBus {
 public:
  static std::expected<StockSessionBus, std::string> start(const std::filesystem::path& directory);
  const std::string& address() const { return address_; }
  // Ends the daemon (its pid): every client loses the bus.
  void stop() { daemon_.stop(); }

 private:
  Process daemon_;
  std::string address_;
};

class FakeGlobalShortcutsPortal {
 public:
  struct Behaviour {
    bool hasRegistry = true;
    std::uint32_t createResponse = 0;  // 0 success, 1 cancelled, 2 other
    std::uint32_t bindResponse = 0;
    // The trigger_description answered; none at all when `answersShortcuts` is false.
    std::string trigger = "Meta+Shift+Space";
    bool answersShortcuts = true;
    bool refusesClose = false;
    // Every call is taken and held unanswered until answerHeld(): a portal
    // that stalls (for ever, if never told).
    bool holdsCalls = false;
    // Answers the GlobalShortcuts version property (the back-end probe).
    bool answersVersion = false;
    // Called on the portal's thread each time a call is held.
    std::function<void()> onHeld = {};
  };
  struct HeldCall {
    std::string sender;
    std::uint64_t serial = 0;
    std::string member;
  };

  // Takes org.freedesktop.portal.Desktop on the bus, served from a thread and
  // loop of its own (the service under test makes blocking calls to it).
  FakeGlobalShortcutsPortal(const std::string& busAddress, Behaviour behaviour);
  // Leaves the bus (its sessions die with it).
  ~FakeGlobalShortcutsPortal();
  bool isConnected() const { return isConnected_; }

  // Activated for every open session, once each.
  void activate();
  // `times` Activated signals for every open session, then a round trip to
  // the bus: every one of them has been routed when it returns.
  void activateMany(int times);
  // ShortcutsChanged for every open session.
  void changeTrigger(const std::string& trigger);
  // The portal ends every session (Closed).
  void closeSessions();

  // Calls in arrival order: "Register <app id>", "CreateSession <id>=<preferred trigger>",
  // "BindShortcuts ...", "Close".
  std::vector<std::string> calls();
  std::set<std::string> sessions();
  // The unique name of the last caller.
  std::string lastClient();
  // Waits (safety net only) until a call to `member` has arrived; the last
  // such call held, when calls are held.
  std::optional<HeldCall> waitForCall(const std::string& member,
                                      std::chrono::milliseconds safetyNet = std::chrono::seconds(20));
  // Answers every held call as the behaviour says, and holds no more.
  void answerHeld();
  // Holds calls again from now on.
  void holdCalls();

 private:
  struct Portal;
  // Runs `work` on the portal's thread and waits for it.
  void onPortal(const std::function<void(Portal&)>& work);
  std::unique_ptr<Portal> portal_;
  std::thread thread_;
  bool isConnected_ = false;
};

// Sends, from a connection of its own, an Activated signal naming `session`
// straight to `destination`: what an impostor on the session bus could do.
// Sends, from a connection of its own, replies to the call `serial` made by
// `destination`: an error and a return holding an object path, as any peer
// can (serials are guessable). Returns once the bus has routed them.
bool sendForgedReplies(const std::string& busAddress, const std::string& destination, std::uint32_t serial);

bool sendImpostorActivation(const std::string& busAddress, const std::string& destination,
                            const std::string& session, const std::string& shortcutID);

}  // namespace wayland_test
