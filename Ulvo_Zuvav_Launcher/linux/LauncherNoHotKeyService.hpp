#pragma once

#include <string>
#include <string_view>

#include "LauncherPlatform.hpp"

// The hot-key seam where the launcher can own no shortcut itself: a Wayland
// desktop that offers no way for a client to bind one, or a session that
// names no display at all. Nothing is grabbed and no press ever arrives from
// here. The user binds the press command (`ulvo-zuvav-control press`) in the
// desktop's own keyboard settings, or runs it, and that reaches the launcher
// by another road.
//
// start and release succeed, so the launcher's start-up, configure and stop
// handshake run unchanged. bind binds nothing and says so: it reports, through
// bindingChanged, a binding that is not bound with the way out as its
// problem, then answers failed. Nothing here ever claims a shortcut is
// registered.
class LauncherNoHotKeyService final : public LauncherHotKeyService {
 public:
  enum class Reason {
    noBackEnd,       // a Wayland session without a way to bind
    noDisplayNamed,  // neither DISPLAY nor WAYLAND_DISPLAY is set
  };

  explicit LauncherNoHotKeyService(Reason reason = Reason::noBackEnd) : reason_(reason) {}

  std::string_view backEndName() const override { return "none"; }
  bool start(Events events) override {
    events_ = std::move(events);
    return true;
  }
  LauncherBindResult bind(UlvoZuvavShortcutChord chord) override;
  bool release() override { return true; }

  // The one start-up line: why there is no shortcut and what to do.
  std::string startLine() const;
  // What the user must do for `chord` to reach the launcher.
  static std::string wayOut(UlvoZuvavShortcutChord chord);

 private:
  Reason reason_;
  Events events_;
};
