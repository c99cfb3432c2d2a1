/* The modem-line recorder: loaded into a program with LD_PRELOAD, it answers
 * the modem-line calls (TIOCMGET, TIOCMSET, TIOCMBIS, TIOCMBIC) for the
 * pseudo-terminals named in MODEM_RECORDER_PTYS (colon-separated paths),
 * which a pty refuses, and appends every one to the file MODEM_RECORDER_LOG
 * with its CLOCK_MONOTONIC time:
 *
 *   <ns> <pid> OPEN <path>          the pty was opened (a real port raises
 *                                   DTR and RTS then)
 *   <ns> <pid> BIS|BIC|SET <lines> <path>   <lines>: DTR,RTS / DTR / RTS / -
 *
 * The state of the lines is read from the log in that order; each process
 * keeps only its own view for TIOCMGET. While the file MODEM_RECORDER_GONE
 * names exists, every modem-line call on those ptys fails with EIO, as on a
 * USB adapter that was unplugged. Child processes inherit all of it through
 * the environment. A test tool only. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static int lines = TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR | TIOCM_CD;

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

/* Whether `path` is one of the recorded ptys. */
static int watched_path(const char* path) {
  const char* list = getenv("MODEM_RECORDER_PTYS");
  if (!list || !path) return 0;
  size_t n = strlen(path);
  for (const char* p = list; *p;) {
    const char* end = strchr(p, ':');
    size_t len = end ? (size_t)(end - p) : strlen(p);
    if (len == n && strncmp(p, path, n) == 0) return 1;
    if (!end) break;
    p = end + 1;
  }
  return 0;
}

static int watched_fd(int fd, char* path, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, size - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  return watched_path(path);
}

static void record(long long ns, const char* what, int bits, const char* path) {
  const char* log = getenv("MODEM_RECORDER_LOG");
  if (!log) return;
  char names[16];
  int dtr = bits & TIOCM_DTR, rts = bits & TIOCM_RTS;
  snprintf(names, sizeof names, "%s", dtr && rts ? "DTR,RTS" : dtr ? "DTR" : rts ? "RTS" : "-");
  char line[512];
  int len = snprintf(line, sizeof line, "%lld %d %s %s %s\n", ns, (int)getpid(), what,
                     what[0] == 'O' ? path : names, what[0] == 'O' ? "" : path);
  int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (write(fd, line, (size_t)len) < 0) {
  }
  close(fd);
}

static int gone(void) {
  const char* flag = getenv("MODEM_RECORDER_GONE");
  struct stat st;
  return flag && stat(flag, &st) == 0;
}

int ioctl(int fd, unsigned long request, ...) {
  const long long ns = now_ns();
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  static int (*real)(int, unsigned long, ...) = NULL;
  if (!real) real = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
  if (request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC) {
    char path[256];
    if (watched_fd(fd, path, sizeof path)) {
      if (gone()) {
        errno = EIO;
        return -1;
      }
      int* bits = (int*)arg;
      switch (request) {
        case TIOCMGET:
          *bits = lines;
          return 0;
        case TIOCMSET:
          lines = *bits;
          record(ns, "SET", *bits, path);
          return 0;
        case TIOCMBIS:
          lines |= *bits;
          record(ns, "BIS", *bits, path);
          return 0;
        default:
          lines &= ~*bits;
          record(ns, "BIC", *bits, path);
          return 0;
      }
    }
  }
  return real(fd, request, arg);
}

/* The openings, so that the log shows the lines raised by each. */
static int opened(int fd, const char* path) {
  if (fd >= 0 && watched_path(path)) {
    lines |= TIOCM_DTR | TIOCM_RTS;
    record(now_ns(), "OPEN", 0, path);
  }
  return fd;
}

#define OPEN_MODE(flags, mode)          \
  mode_t mode = 0;                      \
  if ((flags) & (O_CREAT | O_TMPFILE)) { \
    va_list args;                       \
    va_start(args, flags);              \
    mode = va_arg(args, mode_t);        \
    va_end(args);                       \
  }

int open(const char* path, int flags, ...) {
  OPEN_MODE(flags, mode);
  static int (*real)(const char*, int, ...) = NULL;
  if (!real) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  return opened(real(path, flags, mode), path);
}

int open64(const char* path, int flags, ...) {
  OPEN_MODE(flags, mode);
  static int (*real)(const char*, int, ...) = NULL;
  if (!real) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open64");
  return opened(real(path, flags, mode), path);
}

int openat(int dir, const char* path, int flags, ...) {
  OPEN_MODE(flags, mode);
  static int (*real)(int, const char*, int, ...) = NULL;
  if (!real) real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
  return opened(real(dir, path, flags, mode), path);
}

/* What a fortified build calls for an open whose flags are not known when
 * it is compiled. */
int __open_2(const char* path, int flags) {
  static int (*real)(const char*, int) = NULL;
  if (!real) real = (int (*)(const char*, int))dlsym(RTLD_NEXT, "__open_2");
  return opened(real(path, flags), path);
}

int __open64_2(const char* path, int flags) {
  static int (*real)(const char*, int) = NULL;
  if (!real) real = (int (*)(const char*, int))dlsym(RTLD_NEXT, "__open64_2");
  return opened(real(path, flags), path);
}
