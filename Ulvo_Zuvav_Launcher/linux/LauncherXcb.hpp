#pragma once

#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <expected>
#include <memory>
#include <string>

// The libxcb functions the X11 hot-key service calls, loaded when that
// service is made rather than linked into the program. The launcher idles in
// every desktop session, and a linked libxcb (with the four libraries it
// needs) would cost each one its relocated pages even on Wayland, where no X
// request is ever made.
//
// open() loads the library with its symbols kept to itself and resolves every
// function below; a library that is missing, or that lacks any of them, gives
// no table, never a partial one. The library stays loaded while any reference
// to the table lives and is unloaded with the last: whoever calls through the
// table keeps a reference for as long as a call could be under way (for the
// service, as long as its connection exists).
//
// The members carry the C functions' names without the "xcb_" prefix and
// their exact types: `xcb.connect(name, &screen)` is `xcb_connect`.
#define LAUNCHER_XCB_FUNCTIONS(X)        \
  X(connect)                             \
  X(connection_has_error)                \
  X(disconnect)                          \
  X(flush)                               \
  X(get_file_descriptor)                 \
  X(get_setup)                           \
  X(setup_roots_iterator)                \
  X(screen_next)                         \
  X(poll_for_event)                      \
  X(poll_for_queued_event)               \
  X(request_check)                       \
  X(send_request)                        \
  X(wait_for_reply)                      \
  X(query_extension)                     \
  X(query_extension_reply)               \
  X(get_keyboard_mapping)                \
  X(get_keyboard_mapping_reply)          \
  X(get_keyboard_mapping_keysyms)        \
  X(get_keyboard_mapping_keysyms_length) \
  X(get_modifier_mapping)                \
  X(get_modifier_mapping_reply)          \
  X(get_modifier_mapping_keycodes)       \
  X(get_input_focus)                     \
  X(get_input_focus_reply)               \
  X(grab_key)                            \
  X(grab_key_checked)                    \
  X(ungrab_key)

class LauncherXcb {
 public:
  // The table of `library` (a name the dynamic loader looks up, or a path),
  // or why there is none: the loader's own message, which names the library
  // and the missing file or function.
  [[nodiscard]] static std::expected<std::shared_ptr<const LauncherXcb>, std::string> open(const std::string& library);

  ~LauncherXcb();
  LauncherXcb(const LauncherXcb&) = delete;
  LauncherXcb& operator=(const LauncherXcb&) = delete;

#define LAUNCHER_XCB_MEMBER(name) decltype(&::xcb_##name) name = nullptr;
  LAUNCHER_XCB_FUNCTIONS(LAUNCHER_XCB_MEMBER)
#undef LAUNCHER_XCB_MEMBER

 private:
  explicit LauncherXcb(void* handle) : handle_(handle) {}
  void* handle_;
};
