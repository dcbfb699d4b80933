#ifndef ULVO_ZUVAV_BENCH_FLOOR_H
#define ULVO_ZUVAV_BENCH_FLOOR_H

/* The floor: what a plain C program pays for the store's and the change
 * signal's work, making the same system calls and nothing else (no sorting,
 * no allocation, no JSON parsing). Every ratio in the performance table is
 * "ours / this", measured side by side in one run.
 *
 * Paths are handed over whole, as the store hands them to the kernel, so
 * path look-up costs the same on both sides. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* CLOCK_MONOTONIC in nanoseconds: comparable between processes. */
int64_t floorNow(void);

/* Lists `directory` and counts the entries that are not hidden, then writes
 * one toggle message (its identifier `uuid`, 36 characters) as the store
 * does: a hidden temporary file created exclusively, written, closed, and
 * renamed to "<20-digit microseconds>-<uuid>.json". The new file's path goes
 * to `written` (at least 4096 bytes). Returns the count listed before the
 * write, or -1 with errno set; refuses (ENOSPC) at 256 entries like the store. */
long floorEnqueue(const char *directory, const char *uuid, char *written);

/* Lists `directory` and takes every entry that is not hidden: open without
 * following links and without blocking, fstat, one read of at most 2049
 * bytes, close, unlink. Returns the number of regular files of at most 2048
 * bytes read, or -1 with errno set when the directory cannot be listed. */
long floorDrain(const char *directory);

/* Setup for both sides: writes `count` valid toggle files into `directory`
 * (names and bodies like the store's, identifiers from `seed` upwards).
 * Returns 0, or -1 with errno set. */
int floorFill(const char *directory, long count, uint64_t seed);

/* The change signal's floor, between two processes.
 *
 * The reader: an inotify instance watching `directory` for close-after-write,
 * blocked in read(2). For every event batch it writes floorNow() (8 bytes) to
 * `replyFd`. Writes one byte to `readyFd` once the watch is in place, then
 * loops until `replyFd` breaks. Returns the errno that ended it. */
int floorInotifyReader(const char *directory, int readyFd, int replyFd);

/* The poster: open the name for writing (creating it) and close it, the
 * close being the notification. `directoryFd` is an open descriptor of the
 * watched directory. Returns 0 or -1 with errno set. */
int floorInotifyPost(int directoryFd, const char *name);

/* Sorts `samples` in place and returns the value at quantile q (0..1,
 * nearest rank). */
int64_t floorQuantile(int64_t *samples, size_t count, double q);

#ifdef __cplusplus
}
#endif

#endif
