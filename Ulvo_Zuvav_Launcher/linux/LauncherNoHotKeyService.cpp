// The "none" back end is wholly inline; this file keeps the one-concept-per-
// file-set layout and gives the header a translation unit of its own, so it is
// compiled on every build.
#include "linux/LauncherNoHotKeyService.hpp"
