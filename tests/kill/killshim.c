/* The kill shim: an LD_PRELOAD library that counts the calls which change files under the watched
   folders ("points") and can end the process just before one of them, as a kill would.
     AZU_KILL_LOG=FILE   appends "number call path bytes" per point (path relative to the home)
     AZU_KILL_AT=k       _exit(97) just before point k
     AZU_KILL_UNDER=a:b  the watched folders (default: the app home's keys/, stores/, config/ and
                         Library/); *.lock files are left out
   The home is VELMORAGOST_HOME. The shim removes LD_PRELOAD and its own variables from the
   environment at start, so that children run clean. Built without sanitizers. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

/* Interposes the libc calls that open, write, rename or remove files, and numbers those that touch
   a watched folder. A wrapper works out the absolute path, or looks up the one remembered for a
   descriptor or stream, reports a point and then calls the real function, so a kill at point k
   leaves the effects of points before k and nothing of k itself. The constructor reads the
   settings once; afterwards the path tables are shared between threads under one mutex and the
   counter is atomic. */
#define MAX_UNDER 8
#define MAX_FDS 4096
#define MAX_STREAMS 256

static char home[PATH_MAX];
static char under[MAX_UNDER][PATH_MAX];
static int n_under;
static int log_fd = -1;
static long kill_at;
static atomic_long points;
static char* fd_path[MAX_FDS];
static struct {
  FILE* f;
  char* path;
} streams[MAX_STREAMS];
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

/* RTLD_NEXT finds the definition after this library, that is, the real one; calling the name
   directly would re-enter the wrapper. The lookup is made at each call, so wrappers work even
   before shim_start has run. */
#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

static void add_under(const char* dir) {
  /* An empty entry would be a prefix of every path, and the last-character test below needs at
     least one character. */
  if (n_under >= MAX_UNDER || !*dir) return;
  snprintf(under[n_under++], PATH_MAX, "%s", dir);
  /* The same folder through its real path (temporary folders may be links). */
  char real[PATH_MAX];
  /* realpath needs an existing folder; for one that does not exist yet just the given spelling is
     watched. It also drops a trailing slash, so a folder given with one takes two entries, and the
     four default folders can fill all eight. */
  if (realpath(dir, real) && strcmp(real, dir) != 0 && n_under < MAX_UNDER) {
    size_t n = strlen(real);
    /* Puts the slash back: with /tmp/h linked to /data/h, /tmp/h/keys/ gives /data/h/keys, stored
       as /data/h/keys/. Without the slash the prefix would also match /data/h/keys2. */
    snprintf(under[n_under++], PATH_MAX, "%s%s", real, dir[strlen(dir) - 1] == '/' && real[n - 1] != '/' ? "/" : "");
  }
}

__attribute__((constructor)) static void shim_start(void) {
  const char* h = getenv("VELMORAGOST_HOME");
  if (h) snprintf(home, sizeof home, "%s", h);
  const char* u = getenv("AZU_KILL_UNDER");
  if (u && *u) {
    char list[4096];
    /* strtok_r writes into its string, so it gets a copy and not the environment's own text. */
    snprintf(list, sizeof list, "%s", u);
    for (char* save = NULL, *p = strtok_r(list, ":", &save); p; p = strtok_r(NULL, ":", &save)) add_under(p);
  } else if (*home) {
    static const char* sub[] = {"keys/", "stores/", "config/", "Library/"};
    for (size_t i = 0; i < 4; ++i) {
      char d[PATH_MAX];
      snprintf(d, sizeof d, "%s%s%s", home, home[strlen(home) - 1] == '/' ? "" : "/", sub[i]);
      add_under(d);
    }
  }
  const char* at = getenv("AZU_KILL_AT");
  /* Text that is not a number gives 0, which means no kill. */
  if (at) kill_at = strtol(at, NULL, 10);
  const char* lg = getenv("AZU_KILL_LOG");
  /* A direct system call, so the log does not pass through the wrappers here. O_CLOEXEC keeps the
     descriptor out of programs started later. */
  if (lg && *lg) log_fd = (int)syscall(SYS_openat, AT_FDCWD, lg, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  unsetenv("LD_PRELOAD");
  unsetenv("AZU_KILL_LOG");
  unsetenv("AZU_KILL_AT");
  unsetenv("AZU_KILL_UNDER");
}

/* The absolute form of a path (relative ones against the working folder; not resolved further). */
static void absolute(int dirfd, const char* path, char* out) {
  if (!path) {
    out[0] = 0;
    return;
  }
  if (path[0] == '/' || dirfd != AT_FDCWD) {
    snprintf(out, PATH_MAX, "%s", path);
    return;
  }
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
  snprintf(out, PATH_MAX, "%s/%s", cwd, path);
}

/* Returns 1 for a path that starts with a watched entry. Entries are compared as plain text, so
   the trailing slash is what stops a match on a sibling with a longer name. */
static int watched(const char* abs) {
  if (!abs || !*abs) return 0;
  size_t n = strlen(abs);
  if (n >= 5 && strcmp(abs + n - 5, ".lock") == 0) return 0;
  for (int i = 0; i < n_under; ++i) {
    size_t k = strlen(under[i]);
    if (strncmp(abs, under[i], k) == 0) return 1;
    /* The folder itself (mkdir, rmdir). */
    if (k > 0 && under[i][k - 1] == '/' && n == k - 1 && strncmp(abs, under[i], n) == 0) return 1;
  }
  return 0;
}

/* Numbers start at 1 and are unique across threads. Callers must not hold the lock when they come
   here, since the process may end inside. */
static void point(const char* call, const char* abs, long bytes) {
  const long k = atomic_fetch_add(&points, 1) + 1;
  if (log_fd >= 0) {
    const char* rel = abs;
    size_t h = strlen(home);
    /* With home /h, /h/keys/a is logged as keys/a: two characters for the home and one for the
       slash. A home that already ends in a slash skips nothing more. */
    if (h && strncmp(abs, home, h) == 0) rel = abs + h + (abs[h] == '/');
    char line[PATH_MAX + 64];
    int n = snprintf(line, sizeof line, "%ld %s %s %ld\n", k, call, rel, bytes);
    /* snprintf returns the length the full line would have had, so it is cut to what the buffer
       holds. */
    if (n > 0) syscall(SYS_write, log_fd, line, (size_t)(n < (int)sizeof line ? n : (int)sizeof line - 1));
  }
  /* The line is logged before the exit, so the log names the call that was prevented. _exit runs
     no exit handlers and flushes no stdio buffers, so buffered data is lost as in a kill. */
  if (kill_at > 0 && k == kill_at) _exit(97);
}

static void point_path(const char* call, int dirfd, const char* path, long bytes) {
  char abs[PATH_MAX];
  absolute(dirfd, path, abs);
  if (watched(abs)) point(call, abs, bytes);
}

/* Descriptors and streams opened for writing under a watched folder. */
static void track_fd(int fd, const char* abs) {
  if (fd < 0 || fd >= MAX_FDS) return;
  pthread_mutex_lock(&lock);
  /* Drops a path still held for this number before storing the new one. */
  free(fd_path[fd]);
  fd_path[fd] = abs ? strdup(abs) : NULL;
  pthread_mutex_unlock(&lock);
}

static int fd_point(const char* call, int fd, long bytes, int untrack) {
  if (fd < 0 || fd >= MAX_FDS) return 0;
  char abs[PATH_MAX];
  pthread_mutex_lock(&lock);
  const int known = fd_path[fd] != NULL;
  /* Copied under the lock, because another thread may free the entry as soon as it is released. */
  if (known) snprintf(abs, sizeof abs, "%s", fd_path[fd]);
  /* The entry goes before the real close. Afterwards another thread could be given the same
     number, and clearing it then would erase that thread's path. */
  if (known && untrack) {
    free(fd_path[fd]);
    fd_path[fd] = NULL;
  }
  pthread_mutex_unlock(&lock);
  if (known) point(call, abs, bytes);
  return known;
}

static void track_stream(FILE* f, const char* abs) {
  if (!f) return;
  pthread_mutex_lock(&lock);
  for (int i = 0; i < MAX_STREAMS; ++i)
    if (!streams[i].f) {
      streams[i].f = f;
      streams[i].path = strdup(abs);
      break;
    }
  pthread_mutex_unlock(&lock);
}

static void stream_point(const char* call, FILE* f, long bytes, int untrack) {
  /* Covers fflush(NULL). A null stream would otherwise match the first free slot, whose path is
     null too. */
  if (!f) return;
  char abs[PATH_MAX];
  int known = 0;
  pthread_mutex_lock(&lock);
  for (int i = 0; i < MAX_STREAMS; ++i)
    if (streams[i].f == f) {
      known = 1;
      snprintf(abs, sizeof abs, "%s", streams[i].path);
      if (untrack) {
        free(streams[i].path);
        streams[i].f = NULL;
        streams[i].path = NULL;
      }
      break;
    }
  pthread_mutex_unlock(&lock);
  if (known) point(call, abs, bytes);
}

/* O_CREAT counts even with read-only access, since it can make a file. */
static int writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0; }
static int mode_writes(const char* mode) { return mode && (strchr(mode, 'w') || strchr(mode, 'a') || strchr(mode, '+')); }

static int open_common(const char* call, int dirfd, const char* path, int flags, mode_t mode,
                       int (*real)(int, const char*, int, ...)) {
  char abs[PATH_MAX];
  absolute(dirfd, path, abs);
  const int w = writes(flags) && watched(abs);
  /* The point comes before the real call, so a kill here leaves the file neither created nor
     truncated. The descriptor can be recorded only afterwards, once its number is known; a failed
     open gives -1, which track_fd ignores. */
  if (w) point(call, abs, 0);
  const int fd = real(dirfd, path, flags, mode);
  if (w) track_fd(fd, abs);
  return fd;
}

static int real_openat_any(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  /* Read without looking at the flags, which holds because open_common always passes a mode. */
  mode_t mode = va_arg(ap, mode_t);
  va_end(ap);
  return REAL(openat)(dirfd, path, flags, mode);
}

static mode_t mode_arg(int flags, va_list ap) {
  /* The caller passes a mode only for these flags, and reading it otherwise is undefined.
     O_TMPFILE is made of several bits, one of them shared with O_DIRECTORY, so the whole mask is
     compared. */
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
}

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_common("open", AT_FDCWD, path, flags, mode, real_openat_any);
}
int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_common("open", AT_FDCWD, path, flags, mode, real_openat_any);
}
int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_common("openat", dirfd, path, flags, mode, real_openat_any);
}
int creat(const char* path, mode_t mode) {
  return open_common("creat", AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode, real_openat_any);
}

static FILE* fopen_common(const char* call, const char* path, const char* mode, FILE* (*real)(const char*, const char*)) {
  char abs[PATH_MAX];
  absolute(AT_FDCWD, path, abs);
  const int w = mode_writes(mode) && watched(abs);
  if (w) point(call, abs, 0);
  FILE* f = real(path, mode);
  if (w) track_stream(f, abs);
  return f;
}
FILE* fopen(const char* path, const char* mode) { return fopen_common("fopen", path, mode, REAL(fopen)); }
FILE* fopen64(const char* path, const char* mode) { return fopen_common("fopen", path, mode, REAL(fopen64)); }
FILE* freopen(const char* path, const char* mode, FILE* f) {
  /* freopen closes the old stream first, so a tracked one counts as an fclose point and is
     forgotten before the same FILE* may be tracked under its new path. */
  stream_point("fclose", f, 0, 1);
  char abs[PATH_MAX];
  absolute(AT_FDCWD, path, abs);
  const int w = path && mode_writes(mode) && watched(abs);
  if (w) point("freopen", abs, 0);
  FILE* g = REAL(freopen)(path, mode, f);
  if (w) track_stream(g, abs);
  return g;
}

FILE* fdopen(int fd, const char* mode) {
  FILE* f = REAL(fdopen)(fd, mode);
  char abs[PATH_MAX];
  int known = 0;
  if (f && fd >= 0 && fd < MAX_FDS) {
    pthread_mutex_lock(&lock);
    known = fd_path[fd] != NULL;
    if (known) snprintf(abs, sizeof abs, "%s", fd_path[fd]);
    pthread_mutex_unlock(&lock);
  }
  /* The stream takes over the descriptor's path, so its later fwrite and fclose calls are points
     too. fdopen itself changes no file and is not counted. */
  if (known && mode_writes(mode)) track_stream(f, abs);
  return f;
}

ssize_t write(int fd, const void* p, size_t n) {
  fd_point("write", fd, (long)n, 0);
  return REAL(write)(fd, p, n);
}
ssize_t pwrite(int fd, const void* p, size_t n, off_t off) {
  fd_point("pwrite", fd, (long)n, 0);
  return REAL(pwrite)(fd, p, n, off);
}
ssize_t pwrite64(int fd, const void* p, size_t n, off_t off) {
  fd_point("pwrite", fd, (long)n, 0);
  return REAL(pwrite64)(fd, p, n, off);
}
ssize_t writev(int fd, const struct iovec* v, int cnt) {
  long n = 0;
  for (int i = 0; i < cnt; ++i) n += (long)v[i].iov_len;
  fd_point("writev", fd, n, 0);
  return REAL(writev)(fd, v, cnt);
}
size_t fwrite(const void* p, size_t size, size_t n, FILE* f) {
  /* Counted when the data is handed to stdio, which may reach the file only at a later flush or
     close. */
  stream_point("fwrite", f, (long)(size * n), 0);
  return REAL(fwrite)(p, size, n, f);
}
int fflush(FILE* f) {
  stream_point("fflush", f, 0, 0);
  return REAL(fflush)(f);
}
int fclose(FILE* f) {
  stream_point("fclose", f, 0, 1);
  return REAL(fclose)(f);
}
int close(int fd) {
  fd_point("close", fd, 0, 1);
  return REAL(close)(fd);
}
int fsync(int fd) {
  fd_point("fsync", fd, 0, 0);
  return REAL(fsync)(fd);
}
int fdatasync(int fd) {
  fd_point("fdatasync", fd, 0, 0);
  return REAL(fdatasync)(fd);
}
int ftruncate(int fd, off_t len) {
  /* The number logged is the new length of the file, not bytes written. */
  fd_point("ftruncate", fd, (long)len, 0);
  return REAL(ftruncate)(fd, len);
}
int truncate(const char* path, off_t len) {
  point_path("truncate", AT_FDCWD, path, (long)len);
  return REAL(truncate)(path, len);
}

static void two_paths(const char* call, int dfa, const char* a, int dfb, const char* b) {
  char x[PATH_MAX], y[PATH_MAX];
  absolute(dfa, a, x);
  absolute(dfb, b, y);
  /* One point even when both paths are watched, logged under the target if that is watched:
     renaming keys/a.tmp to keys/a logs keys/a. A move out of a watched folder logs the source. */
  if (watched(x) || watched(y)) point(call, watched(y) ? y : x, 0);
}
int rename(const char* a, const char* b) {
  two_paths("rename", AT_FDCWD, a, AT_FDCWD, b);
  return REAL(rename)(a, b);
}
int renameat(int da, const char* a, int db, const char* b) {
  two_paths("renameat", da, a, db, b);
  return REAL(renameat)(da, a, db, b);
}
int renameat2(int da, const char* a, int db, const char* b, unsigned flags) {
  two_paths("renameat2", da, a, db, b);
  return REAL(renameat2)(da, a, db, b, flags);
}
int link(const char* a, const char* b) {
  two_paths("link", AT_FDCWD, a, AT_FDCWD, b);
  return REAL(link)(a, b);
}
int linkat(int da, const char* a, int db, const char* b, int flags) {
  two_paths("linkat", da, a, db, b);
  return REAL(linkat)(da, a, db, b, flags);
}
int unlink(const char* path) {
  point_path("unlink", AT_FDCWD, path, 0);
  return REAL(unlink)(path);
}
int unlinkat(int dirfd, const char* path, int flags) {
  point_path("unlinkat", dirfd, path, 0);
  return REAL(unlinkat)(dirfd, path, flags);
}
int mkdir(const char* path, mode_t mode) {
  point_path("mkdir", AT_FDCWD, path, 0);
  return REAL(mkdir)(path, mode);
}
int mkdirat(int dirfd, const char* path, mode_t mode) {
  point_path("mkdirat", dirfd, path, 0);
  return REAL(mkdirat)(dirfd, path, mode);
}
int rmdir(const char* path) {
  point_path("rmdir", AT_FDCWD, path, 0);
  return REAL(rmdir)(path);
}
