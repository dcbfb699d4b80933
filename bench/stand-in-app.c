/* The main application as the launch benchmark sees it: before anything else
 * it takes the time, then leaves "<pid> <nanoseconds>" in a file named by its
 * pid in the directory $ULVO_ZUVAV_BENCH_STARTED_DIR, written under a
 * temporary name and renamed into place so a watcher never reads half of it.
 * Started by the launcher or by sxhkd, it exits at once, so the next press
 * starts it again; with "--stay" (started by the harness, for presses while
 * the application runs) it waits for SIGTERM.
 *
 * Linked statically, so that the time taken is as close to the exec as a
 * program gets, whoever exec'd it. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long started = (long long)now.tv_sec * 1000000000LL + now.tv_nsec;

  const char* directory = getenv("ULVO_ZUVAV_BENCH_STARTED_DIR");
  if (directory != NULL && directory[0] == '/') {
    char temporary[4096];
    char final[4096];
    char text[64];
    const int pid = (int)getpid();
    const int length = snprintf(text, sizeof text, "%d %lld\n", pid, started);
    if (snprintf(temporary, sizeof temporary, "%s/.%d.tmp", directory, pid) < (int)sizeof temporary &&
        snprintf(final, sizeof final, "%s/%d", directory, pid) < (int)sizeof final) {
      const int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        const int written = (int)write(fd, text, (size_t)length) == length;
        close(fd);
        if (!written || rename(temporary, final) != 0) unlink(temporary);
      }
    }
  }
  if (argc > 1 && strcmp(argv[1], "--stay") == 0) {
    for (;;) pause();
  }
  return 0;
}
