#pragma once

#include <optional>
#include <string>

// The launcher process's own resources: its descriptor limit and its heap.

// Why the store could not be resolved when the cause is the process's own
// descriptor limit: resolving opens several directories at once, and a
// failure there is reported as a missing container, which sends the user
// looking in the wrong place. Asks the kernel for as many descriptors as the
// resolution holds at once, with room to spare: the system's text for
// EMFILE (with the limit) or ENFILE, or none when descriptors are to be had.
std::optional<std::string> launcherDescriptorShortage();

// One heap for every thread: a launch's thread is short-lived, and an arena
// of its own would outlive it with pages the idle trim cannot reach. Once, at
// start-up, before any other thread exists.
void launcherUseOneHeap();

// Hands the allocator's freed memory back to the kernel. An agent idles for
// hours between presses; this costs microseconds before each sleep that
// follows work.
void launcherReturnFreedHeap();
