#pragma once

// Hands back the page-table entries of the program's own read-only segments
// (its code and constants), so that an idle launcher holds none of the pages
// it touched while starting or handling a press. The pages stay in the page
// cache, shared with nobody but reclaimable by the kernel; the next press
// maps the few it needs again with minor faults (a handful, as the kernel
// maps neighbouring cached pages with each). Writable segments are never
// touched: dropping them would lose their relocated or written contents.
void launcherReleaseProgramPages();

// Maps the pages released above back in one go, when the launcher wakes for
// work: a press then runs without taking a fault per code window.
void launcherRestoreProgramPages();
