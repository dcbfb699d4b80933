#pragma once

// For a thread the main loop does not follow (a launch's watcher): at its
// very end, hands the allocator's free memory back to the kernel, as the main
// thread does before each sleep, and the pages of its stack below the
// caller's frame, which the thread library would otherwise keep dirty in its
// cache of stacks until another thread reuses them. Only memory no one will
// read again is given back: freed heap, and stack below the live frames.
void launcherReleaseWhenThisThreadEnds();
