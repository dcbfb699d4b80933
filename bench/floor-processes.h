#ifndef ULVO_ZUVAV_BENCH_FLOOR_PROCESSES_H
#define ULVO_ZUVAV_BENCH_FLOOR_PROCESSES_H

/* The running check's and the launch's floor: what a plain C program pays to
 * look at every process and to start a program, with the same system calls
 * and nothing else (no bundle rule, no checks, no allocation). */

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Lists `processRoot` with getdents64 and reads the exe link of every entry
 * whose name starts with a digit, by readlinkat relative to the listing's
 * descriptor. Returns the number of such entries, or -1 with errno set when
 * the directory cannot be opened. */
long floorScanProcesses(const char *processRoot);

/* posix_spawn of `program` with no argument but itself, no attributes and
 * no file actions, in this process's environment. Returns its pid, or -1
 * with errno set. */
pid_t floorSpawn(const char *program);

#ifdef __cplusplus
}
#endif

#endif
