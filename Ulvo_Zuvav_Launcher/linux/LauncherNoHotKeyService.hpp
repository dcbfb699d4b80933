#pragma once

#include <string_view>

#include "LauncherPlatform.hpp"

// The hot-key seam where the launcher can own no shortcut itself (a Wayland
// desktop that offers no way for a client to bind one): nothing is grabbed and
// no press ever arrives from here. The user binds the press command in the
// desktop's own keyboard settings instead, and that reaches the launcher by
// another road.
//
// It answers as a back end that holds the shortcut, so the launcher's
// start-up, configure and stop handshake run unchanged: start and release
// succeed, bind answers bound.
class LauncherNoHotKeyService final : public LauncherHotKeyService {
 public:
  std::string_view backEndName() const override { return "none"; }
  bool start(Events) override { return true; }
  LauncherBindResult bind(UlvoZuvavShortcutChord) override { return LauncherBindResult::bound; }
  bool release() override { return true; }
};
