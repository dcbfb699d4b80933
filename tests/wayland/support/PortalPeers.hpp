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
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
  };

  // Takes org.freedesktop.portal.Desktop on the bus, served from a thread and
  // loop of its own (the service under test makes blocking calls to it).
  FakeGlobalShortcutsPortal(const std::string& busAddress, Behaviour behaviour);
  // Leaves the bus (its sessions die with it).
  ~FakeGlobalShortcutsPortal();
  bool isConnected() const { return isConnected_; }

  // Activated for every open session, once each.
  void activate();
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
bool sendImpostorActivation(const std::string& busAddress, const std::string& destination,
                            const std::string& session, const std::string& shortcutID);

}  // namespace wayland_test
