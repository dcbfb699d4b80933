// Presses keys on a KWin session through its fake-input protocol, the way a
// real keyboard would reach the compositor's shortcut handling.
//
//   WAYLAND_DISPLAY=NAME kwin-fake-key 125+42+57 [125+56+57 ...]
//
// Each argument is one chord of evdev key codes joined by '+': they go down in
// the order given and come up in reverse, then the next chord follows. A
// round trip after each chord makes sure KWin has handled it before the
// program goes on (and before it exits). KWin offers the protocol only when
// KWIN_WAYLAND_NO_PERMISSION_CHECKS is set in its environment.
//
// Exit status: 0 when every chord was sent, 1 for bad arguments, 2 when the
// display or the protocol is missing.

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wayland-client.h>

#include "fake-input-client-protocol.h"

enum { kKeyReleased = 0, kKeyPressed = 1, kMaximumChordKeys = 8 };

static struct org_kde_kwin_fake_input* fakeInput;

static void handleGlobal(void* data, struct wl_registry* registry, uint32_t name, const char* interface,
                         uint32_t version) {
  (void)data;
  // keyboard_key arrived in version 4.
  if (strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4) {
    fakeInput = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4);
  }
}

static void handleGlobalRemove(void* data, struct wl_registry* registry, uint32_t name) {
  (void)data;
  (void)registry;
  (void)name;
}

static const struct wl_registry_listener registryListener = {handleGlobal, handleGlobalRemove};

// Splits "125+42+57" into key codes; returns their number, 0 when malformed.
static int parseChord(const char* text, uint32_t keys[kMaximumChordKeys]) {
  int count = 0;
  const char* cursor = text;
  for (;;) {
    char* end = NULL;
    errno = 0;
    const unsigned long key = strtoul(cursor, &end, 10);
    if (end == cursor || errno != 0 || key > 767 || count == kMaximumChordKeys) return 0;
    keys[count++] = (uint32_t)key;
    if (*end == '\0') return count;
    if (*end != '+') return 0;
    cursor = end + 1;
  }
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: kwin-fake-key KEY[+KEY...] ...\n");
    return 1;
  }
  struct wl_display* display = wl_display_connect(NULL);
  if (display == NULL) {
    fprintf(stderr, "kwin-fake-key: cannot connect to the Wayland display\n");
    return 2;
  }
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registryListener, NULL);
  if (wl_display_roundtrip(display) < 0 || fakeInput == NULL) {
    fprintf(stderr, "kwin-fake-key: the compositor offers no fake input (version 4)\n");
    wl_display_disconnect(display);
    return 2;
  }
  org_kde_kwin_fake_input_authenticate(fakeInput, "kwin-fake-key", "test key presses");

  int status = 0;
  for (int index = 1; index < argc && status == 0; ++index) {
    uint32_t keys[kMaximumChordKeys];
    const int count = parseChord(argv[index], keys);
    if (count == 0) {
      fprintf(stderr, "kwin-fake-key: not a chord: %s\n", argv[index]);
      status = 1;
      break;
    }
    for (int key = 0; key < count; ++key) org_kde_kwin_fake_input_keyboard_key(fakeInput, keys[key], kKeyPressed);
    for (int key = count - 1; key >= 0; --key) {
      org_kde_kwin_fake_input_keyboard_key(fakeInput, keys[key], kKeyReleased);
    }
    if (wl_display_roundtrip(display) < 0) {
      fprintf(stderr, "kwin-fake-key: the display connection broke\n");
      status = 2;
    }
  }
  org_kde_kwin_fake_input_destroy(fakeInput);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return status;
}
