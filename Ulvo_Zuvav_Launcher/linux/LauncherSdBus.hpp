#pragma once

#include <systemd/sd-bus.h>

#include <memory>

// sd-bus, opened when D-Bus is first needed rather than linked: libsystemd
// and the libraries it needs cost an idle launcher about 130 kB of private
// memory (their data and relocations, dirtied at load), and the X11, sway and
// no-shortcut back ends use D-Bus only for the moment of a launch.
//
// Each reference opens the library once more (dlopen counts) and resolves the
// functions below into a table of its own; the last reference to go closes it,
// and the library and its dependencies are unmapped. A reference is immutable
// once made, so threads share one or hold their own without a lock; the
// dynamic loader serialises the opening and closing.
//
// No reference: the library is missing or lacks one of the functions (an
// older libsystemd); callers treat that as no bus at all.
//
// The header stays a build dependency: the table's types are taken from it,
// and its macros (SD_BUS_ERROR_NULL, the error names) are used as they are.

#define LAUNCHER_SD_BUS_FUNCTIONS(X)   \
  X(sd_bus_add_match_async)            \
  X(sd_bus_call)                       \
  X(sd_bus_call_async)                 \
  X(sd_bus_call_method)                \
  X(sd_bus_call_method_async)          \
  X(sd_bus_error_free)                 \
  X(sd_bus_error_has_name)             \
  X(sd_bus_error_has_names_sentinel)   \
  X(sd_bus_error_is_set)               \
  X(sd_bus_flush)                      \
  X(sd_bus_flush_close_unref)          \
  X(sd_bus_get_events)                 \
  X(sd_bus_get_fd)                     \
  X(sd_bus_get_timeout)                \
  X(sd_bus_get_unique_name)            \
  X(sd_bus_match_signal_async)         \
  X(sd_bus_message_append)             \
  X(sd_bus_message_close_container)    \
  X(sd_bus_message_enter_container)    \
  X(sd_bus_message_exit_container)     \
  X(sd_bus_message_get_path)           \
  X(sd_bus_message_get_sender)         \
  X(sd_bus_message_is_method_error)    \
  X(sd_bus_message_is_signal)          \
  X(sd_bus_message_new_method_call)    \
  X(sd_bus_message_open_container)     \
  X(sd_bus_message_read)               \
  X(sd_bus_message_set_auto_start)     \
  X(sd_bus_message_skip)               \
  X(sd_bus_message_unref)              \
  X(sd_bus_message_verify_type)        \
  X(sd_bus_new)                        \
  X(sd_bus_open_user)                  \
  X(sd_bus_process)                    \
  X(sd_bus_set_address)                \
  X(sd_bus_set_bus_client)             \
  X(sd_bus_slot_unref)                 \
  X(sd_bus_start)

// The soname the launcher opens; a test may name another library.
inline constexpr const char* kLauncherSdBusLibrary = "libsystemd.so.0";

class LauncherSdBus {
 public:
  // A reference on `library` (opened RTLD_NOW | RTLD_LOCAL), or none when it
  // cannot be opened or lacks a function.
  [[nodiscard]] static std::shared_ptr<const LauncherSdBus> open(const char* library = kLauncherSdBusLibrary);

  ~LauncherSdBus();
  LauncherSdBus(const LauncherSdBus&) = delete;
  LauncherSdBus& operator=(const LauncherSdBus&) = delete;

#define LAUNCHER_SD_BUS_MEMBER(name) decltype(&::name) name = nullptr;
  LAUNCHER_SD_BUS_FUNCTIONS(LAUNCHER_SD_BUS_MEMBER)
#undef LAUNCHER_SD_BUS_MEMBER

 private:
  explicit LauncherSdBus(void* handle) : handle_(handle) {}

  void* handle_;
};
