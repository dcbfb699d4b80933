/* ulvo-zuvav-floor: the floor programs on their own, for strace -c, perf stat
 * and callgrind next to the store (the side-by-side ratios come from
 * ulvo-zuvav-microbench, which runs the same floor code interleaved with the
 * store's).
 *
 *   ulvo-zuvav-floor enqueue QUEUED ITERATIONS   list + temporary write + rename
 *   ulvo-zuvav-floor drain FILES ROUNDS          open, fstat, read, close, unlink per file
 *   ulvo-zuvav-floor inotify ROUNDS              close-after-write to a reader in another process
 *   ulvo-zuvav-floor launch STAND_IN ROUNDS      after 20 ms idle: the toggle enqueued, then STAND_IN
 *                                                spawned, until its first instruction
 *
 * Prints "median_ns=N p99_ns=N samples=N" (per file for drain). The launch
 * floor is the least a press that starts the application can cost with the
 * toggle visible first: it prints the whole and its two parts (the enqueue;
 * the spawn until the stand-in's first instruction, which the stand-in from
 * bench/stand-in-app.c reports). Works in a fresh directory under $TMPDIR
 * (default /tmp), removed at the end. */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "floor.h"

static char gBase[4096];
static char gQueue[4096];

static int usage(void) {
  fprintf(stderr,
          "usage: ulvo-zuvav-floor enqueue QUEUED ITERATIONS\n"
          "       ulvo-zuvav-floor drain FILES ROUNDS\n"
          "       ulvo-zuvav-floor inotify ROUNDS\n"
          "       ulvo-zuvav-floor launch STAND_IN ROUNDS\n");
  return 2;
}

static int fail(const char *step) {
  fprintf(stderr, "ulvo-zuvav-floor: %s: %s\n", step, strerror(errno));
  return 1;
}

/* The same depth as the store's queue: <base>/UlvoZuvavControl/launcher-to-app. */
static int makeQueue(void) {
  const char *tmp = getenv("TMPDIR");
  if (snprintf(gBase, sizeof gBase, "%s/ulvo-zuvav-floor.XXXXXX", tmp != NULL && tmp[0] == '/' ? tmp : "/tmp") >=
          (int)sizeof gBase ||
      mkdtemp(gBase) == NULL) {
    return -1;
  }
  if (snprintf(gQueue, sizeof gQueue, "%s/UlvoZuvavControl", gBase) >= (int)sizeof gQueue) return -1;
  if (mkdir(gQueue, 0700) != 0) return -1;
  if (snprintf(gQueue, sizeof gQueue, "%s/UlvoZuvavControl/launcher-to-app", gBase) >= (int)sizeof gQueue) return -1;
  return mkdir(gQueue, 0700);
}

static void removeQueue(void) {
  floorDrain(gQueue);
  rmdir(gQueue);
  char parent[4096];
  if (snprintf(parent, sizeof parent, "%s/UlvoZuvavControl", gBase) < (int)sizeof parent) rmdir(parent);
  rmdir(gBase);
}

static void report(int64_t *samples, size_t count) {
  int64_t median = floorQuantile(samples, count, 0.5);
  int64_t p99 = floorQuantile(samples, count, 0.99);
  printf("median_ns=%lld p99_ns=%lld samples=%zu\n", (long long)median, (long long)p99, count);
}

static int runEnqueue(long queued, long iterations) {
  if (makeQueue() != 0) return fail("create the queue directory");
  if (floorFill(gQueue, queued, 1) != 0) return fail("fill the queue");
  int64_t *samples = calloc((size_t)iterations, sizeof *samples);
  char written[4096];
  for (long i = 0; i < iterations; ++i) {
    char uuid[37];
    if (snprintf(uuid, sizeof uuid, "%08lX-1111-4111-8111-%012lX", (unsigned long)i & 0xFFFFFFFFu,
                 (unsigned long)i & 0xFFFFFFFFFFFFu) != 36) {
      return fail("name the message");
    }
    int64_t start = floorNow();
    long listed = floorEnqueue(gQueue, uuid, written);
    samples[i] = floorNow() - start;
    if (listed != queued) return fail("enqueue");
    unlink(written);
  }
  report(samples, (size_t)iterations);
  free(samples);
  removeQueue();
  return 0;
}

static int runDrain(long files, long rounds) {
  if (makeQueue() != 0) return fail("create the queue directory");
  int64_t *samples = calloc((size_t)rounds, sizeof *samples);
  for (long i = 0; i < rounds; ++i) {
    if (floorFill(gQueue, files, (uint64_t)i * 1000) != 0) return fail("fill the queue");
    int64_t start = floorNow();
    long taken = floorDrain(gQueue);
    samples[i] = (floorNow() - start) / files;
    if (taken != files) return fail("drain");
  }
  report(samples, (size_t)rounds);
  free(samples);
  removeQueue();
  return 0;
}

static int runInotify(long rounds) {
  if (makeQueue() != 0) return fail("create the directory");
  int ready[2];
  int reply[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(reply, O_CLOEXEC) != 0) return fail("pipe");
  pid_t reader = fork();
  if (reader < 0) return fail("fork");
  if (reader == 0) {
    close(ready[0]);
    close(reply[0]);
    _exit(floorInotifyReader(gQueue, ready[1], reply[1]) == 0 ? 0 : 1);
  }
  close(ready[1]);
  close(reply[1]);
  char one;
  if (read(ready[0], &one, 1) != 1) return fail("start the reader");
  int directoryFd = open(gQueue, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int64_t *samples = calloc((size_t)rounds, sizeof *samples);
  /* A pause before each post, so the reader is asleep when it comes. */
  const struct timespec pause = {0, 200 * 1000};
  for (long i = 0; i < rounds; ++i) {
    nanosleep(&pause, NULL);
    int64_t start = floorNow();
    if (floorInotifyPost(directoryFd, "com.tarnwheel.ulvo.zuvav.control.changed") != 0) return fail("post");
    int64_t woken = 0;
    if (read(reply[0], &woken, sizeof woken) != (ssize_t)sizeof woken) return fail("read the reply");
    samples[i] = woken - start;
  }
  close(reply[0]);
  kill(reader, SIGTERM);
  waitpid(reader, NULL, 0);
  report(samples, (size_t)rounds);
  free(samples);
  close(directoryFd);
  char name[4200];
  if (snprintf(name, sizeof name, "%s/com.tarnwheel.ulvo.zuvav.control.changed", gQueue) < (int)sizeof name) unlink(name);
  removeQueue();
  return 0;
}

extern char **environ;

static int runLaunch(const char *standIn, long rounds) {
  if (makeQueue() != 0) return fail("create the queue directory");
  /* The stand-in reports its first instruction's time into a directory. */
  char started[4200];
  if (snprintf(started, sizeof started, "%s/started", gBase) >= (int)sizeof started || mkdir(started, 0700) != 0) {
    return fail("create the directory for the stand-in's reports");
  }
  if (setenv("ULVO_ZUVAV_BENCH_STARTED_DIR", started, 1) != 0) return fail("setenv");
  int64_t *whole = calloc((size_t)rounds, sizeof *whole);
  int64_t *enqueue = calloc((size_t)rounds, sizeof *enqueue);
  int64_t *spawn = calloc((size_t)rounds, sizeof *spawn);
  const struct timespec idle = {0, 20 * 1000 * 1000};
  char written[4096];
  for (long i = 0; i < rounds; ++i) {
    nanosleep(&idle, NULL);
    char uuid[37];
    snprintf(uuid, sizeof uuid, "%08lX-1111-4111-8111-%012lX", (unsigned long)i & 0xFFFFFFFFu,
             (unsigned long)i & 0xFFFFFFFFFFFFu);
    const int64_t start = floorNow();
    if (floorEnqueue(gQueue, uuid, written) < 0) return fail("enqueue");
    const int64_t enqueued = floorNow();
    char *const arguments[] = {(char *)standIn, NULL};
    pid_t pid = 0;
    if ((errno = posix_spawn(&pid, standIn, NULL, NULL, arguments, environ)) != 0) return fail("spawn");
    waitpid(pid, NULL, 0);
    char reportPath[4300];
    snprintf(reportPath, sizeof reportPath, "%s/%d", started, (int)pid);
    FILE *file = fopen(reportPath, "r");
    long reportedPid = 0;
    long long first = 0;
    if (file == NULL || fscanf(file, "%ld %lld", &reportedPid, &first) != 2) return fail("read the stand-in's report");
    fclose(file);
    unlink(reportPath);
    unlink(written);
    whole[i] = first - start;
    enqueue[i] = enqueued - start;
    spawn[i] = first - enqueued;
  }
  printf("enqueue: ");
  report(enqueue, (size_t)rounds);
  printf("spawn until the first instruction: ");
  report(spawn, (size_t)rounds);
  printf("whole: ");
  report(whole, (size_t)rounds);
  free(whole);
  free(enqueue);
  free(spawn);
  rmdir(started);
  removeQueue();
  return 0;
}

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc == 4 && strcmp(argv[1], "enqueue") == 0) {
    long queued = atol(argv[2]);
    long iterations = atol(argv[3]);
    if (queued < 0 || queued > 255 || iterations <= 0) return usage();
    return runEnqueue(queued, iterations);
  }
  if (argc == 4 && strcmp(argv[1], "drain") == 0) {
    long files = atol(argv[2]);
    long rounds = atol(argv[3]);
    if (files <= 0 || files > 256 || rounds <= 0) return usage();
    return runDrain(files, rounds);
  }
  if (argc == 4 && strcmp(argv[1], "launch") == 0) {
    long rounds = atol(argv[3]);
    if (rounds <= 0) return usage();
    return runLaunch(argv[2], rounds);
  }
  if (argc == 3 && strcmp(argv[1], "inotify") == 0) {
    long rounds = atol(argv[2]);
    if (rounds <= 0) return usage();
    return runInotify(rounds);
  }
  return usage();
}
