/*
 * Measures the least cost of scanning all processes and of starting a program. floorScanProcesses
 * walks a process directory with raw getdents64 and reads each numeric entry's exe link.
 * floorSpawn starts a program with posix_spawn and turns the error code it returns into errno.
 */
#define _GNU_SOURCE
#include "floor-processes.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <string.h>
#include <unistd.h>

extern char **environ;

long floorScanProcesses(const char *processRoot) {
  int fd = open(processRoot, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  long count = 0;
  char buffer[32 * 1024] __attribute__((aligned(8)));
  char target[PATH_MAX];
  for (;;) {
    ssize_t n = getdents64(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const struct dirent64 *entry = (const struct dirent64 *)(buffer + at);
      at += entry->d_reclen;
      /* Only names starting with a digit from 1 to 9 are counted. The exe link is read and its
         result discarded, so an entry counts even when readlinkat fails. */
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
      char path[32];
      size_t length = strlen(entry->d_name);
      if (length + sizeof "/exe" > sizeof path) continue;
      memcpy(path, entry->d_name, length);
      memcpy(path + length, "/exe", sizeof "/exe");
      (void)readlinkat(fd, path, target, sizeof target);
      ++count;
    }
  }
  close(fd);
  return count;
}

pid_t floorSpawn(const char *program) {
  char *argv[] = {(char *)program, NULL};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program, NULL, NULL, argv, environ);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}
