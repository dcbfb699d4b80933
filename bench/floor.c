/*
 * Makes the same system calls as the store's queue and change signal, with nothing else, so their
 * cost can be measured as a floor. Each message is written to a hidden temporary file and renamed
 * into place. Because floorDrain and countVisible both skip names starting with a dot, neither
 * sees a message that is only partly written. floorFill seeds the queue, floorEnqueue adds one
 * message and floorDrain takes every message. floorInotifyReader and floorInotifyPost run in two
 * processes and are timed with floorNow's monotonic clock; floorQuantile summarizes the samples.
 */
#define _GNU_SOURCE
#include "floor.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* floorEnqueue refuses once the count reaches kMaximumQueued; floorDrain accepts files of at most
   kMaximumBytes. */
enum { kMaximumBytes = 2048, kMaximumQueued = 256, kPathBytes = 4096 };

int64_t floorNow(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

static long countVisible(const char *directory) {
  DIR *listing = opendir(directory);
  if (listing == NULL) return -1;
  long count = 0;
  /* Names starting with a dot, including . and .., are skipped, so a temporary file still being
     written is not counted. */
  const struct dirent *entry;
  while ((entry = readdir(listing)) != NULL) count += entry->d_name[0] != '.';
  closedir(listing);
  return count;
}

static int writeWhole(int fd, const char *data, size_t size) {
  /* write may put fewer bytes than asked, so this loops over the rest and retries on EINTR. */
  while (size > 0) {
    ssize_t put = write(fd, data, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    data += put;
    size -= (size_t)put;
  }
  return 0;
}

/* One message file under its final name, through a hidden temporary one. */
static int writeMessage(const char *directory, uint64_t microseconds, const char *uuid, char *written) {
  char body[128];
  int bodySize = snprintf(body, sizeof body, "{\"identifier\":\"%s\",\"kind\":\"toggle\",\"version\":1}", uuid);
  char temporary[kPathBytes];
  /* Zero-padding to 20 digits makes the names sort by time as text: 1700000000000000 becomes
     00001700000000000000. */
  snprintf(written, kPathBytes, "%s/%020" PRIu64 "-%s.json", directory, microseconds, uuid);
  snprintf(temporary, sizeof temporary, "%s/.%020" PRIu64 "-%s.json.tmp", directory, microseconds, uuid);
  int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (writeWhole(fd, body, (size_t)bodySize) != 0 || close(fd) != 0 || rename(temporary, written) != 0) {
    /* unlink may change errno, so it is saved first; the caller then sees the error of the step
       that failed. */
    int saved = errno;
    unlink(temporary);
    errno = saved;
    return -1;
  }
  return 0;
}

long floorEnqueue(const char *directory, const char *uuid, char *written) {
  long count = countVisible(directory);
  if (count < 0) return -1;
  if (count >= kMaximumQueued) {
    errno = ENOSPC;
    return -1;
  }
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  /* The name uses wall-clock microseconds: 1.5 s past the epoch gives 1500000. */
  uint64_t microseconds = (uint64_t)now.tv_sec * 1000000u + (uint64_t)now.tv_nsec / 1000u;
  return writeMessage(directory, microseconds, uuid, written) == 0 ? count : -1;
}

long floorDrain(const char *directory) {
  DIR *listing = opendir(directory);
  if (listing == NULL) return -1;
  long taken = 0;
  const struct dirent *entry;
  char path[kPathBytes];
  char data[kMaximumBytes + 1];
  while ((entry = readdir(listing)) != NULL) {
    if (entry->d_name[0] == '.') continue;
    snprintf(path, sizeof path, "%s/%s", directory, entry->d_name);
    /* O_NOFOLLOW and O_NONBLOCK keep a link from being followed and a FIFO from blocking the open.
       Such entries fail the S_ISREG check but are still unlinked. */
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
      struct stat info;
      if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kMaximumBytes) {
        /* The read asks for one byte more than the limit, so a file that grew past the limit after
           fstat is read but not counted. */
        ssize_t got = read(fd, data, sizeof data);
        taken += got >= 0 && got <= kMaximumBytes;
      }
      close(fd);
    }
    /* Every visible entry is unlinked, counted or not. */
    unlink(path);
  }
  closedir(listing);
  return taken;
}

int floorFill(const char *directory, long count, uint64_t seed) {
  char written[kPathBytes];
  for (long i = 0; i < count; ++i) {
    char uuid[37];
    uint64_t n = seed + (uint64_t)i;
    snprintf(uuid, sizeof uuid, "%08" PRIX32 "-0000-4000-8000-%012" PRIX64, (uint32_t)(n >> 16), n & 0xFFFFFFFFFFFFu);
    /* A fixed base plus n gives distinct names that rise with i, whatever the clock says. */
    if (writeMessage(directory, 1700000000000000u + n, uuid, written) != 0) return -1;
  }
  return 0;
}

int floorInotifyReader(const char *directory, int readyFd, int replyFd) {
  int inotifyFd = inotify_init1(IN_CLOEXEC);
  if (inotifyFd < 0) return errno;
  if (inotify_add_watch(inotifyFd, directory, IN_CLOSE_WRITE | IN_ONLYDIR) < 0) {
    int saved = errno;
    close(inotifyFd);
    return saved;
  }
  char one = 1;
  if (write(readyFd, &one, 1) != 1) {
    int saved = errno;
    close(inotifyFd);
    return saved;
  }
  /* The buffer is aligned for inotify_event, so the records the kernel writes can be read in
     place. */
  _Alignas(struct inotify_event) char buffer[4096];
  for (;;) {
    ssize_t got = read(inotifyFd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    /* One timestamp is taken per read, however many events the batch holds. */
    int64_t woken = floorNow();
    if (write(replyFd, &woken, sizeof woken) != (ssize_t)sizeof woken) break;
  }
  int saved = errno;
  close(inotifyFd);
  return saved;
}

int floorInotifyPost(int directoryFd, const char *name) {
  int fd;
  do {
    fd = openat(directoryFd, name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  /* Closing after opening for writing raises IN_CLOSE_WRITE in the reader, even though nothing was
     written. */
  return close(fd);
}

static int compareSamples(const void *a, const void *b) {
  int64_t x = *(const int64_t *)a;
  int64_t y = *(const int64_t *)b;
  /* Comparing instead of subtracting keeps the result within int for any two int64_t values. */
  return (x > y) - (x < y);
}

int64_t floorQuantile(int64_t *samples, size_t count, double q) {
  if (count == 0) return 0;
  qsort(samples, count, sizeof *samples, compareSamples);
  /* Nearest rank: the index is ceil(q*count)-1, clamped to the array. For count 200 and q 0.99,
     the rank is 198 and the index 197. For count 1 and q 0.99, the ceiling is 1 and the index 0. */
  double rank = q * (double)count;
  size_t index = (size_t)rank;
  if ((double)index < rank) ++index; /* ceil */
  if (index > 0) --index;
  if (index >= count) index = count - 1;
  return samples[index];
}
