#pragma once

// Hands back the page-table entries of the program's own read-only segments
// (its code and constants) and of the shared libraries', so that an idle
// launcher holds none of the pages it touched while starting or handling a
// press. The pages stay in the page cache, reclaimable by the kernel. The
// calling thread's way back (the callers on its stack) stays mapped; any
// other thread maps again, with minor faults, what it runs next. Writable
// segments are never touched: dropping them would lose their relocated or
// written contents.
void launcherReleaseProgramPages();

// Maps the pages released above back in one go, when the launcher wakes for
// work: a press then runs without taking a fault per code window.
void launcherRestoreProgramPages();

// For a thread about to end: hands back the pages of its stack below the
// caller's frame, which the thread library would otherwise keep dirty in its
// cache of stacks until another thread reuses them.
void launcherReleaseStackBelowThisFrame();

// For a thread the main loop does not follow: at its very end, does what the
// main thread does before each sleep (the allocator's free memory and the
// program's pages handed back) and releases the stack it used.
void launcherReleaseWhenThisThreadEnds();
