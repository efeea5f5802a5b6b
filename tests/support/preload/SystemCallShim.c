/* Preloaded into the program (LD_PRELOAD) by tests that give it an unlucky machine's file systems. Each
 * behaviour is asked for by a variable in the program's environment:
 *
 *   TALVOREN_SHIM_STALL_OPEN=TEXT   an open (open, openat, fopen, opendir) of a path that contains TEXT is
 *                                   carried out and then does not return, as on a hung network mount;
 *   TALVOREN_SHIM_STALL_FSYNC=TEXT  an fsync of a file whose path contains TEXT does not return;
 *   TALVOREN_SHIM_STALL_NOTE=PATH   a stalled call creates PATH when it starts waiting, and adds one byte to it
 *                                   (its size counts the calls that wait);
 *   TALVOREN_SHIM_RELEASE=PATH      a stalled call returns once PATH exists (without it, never);
 *   TALVOREN_SHIM_NO_EXCLUSIVE_RENAME=1
 *                                   as on SMB/CIFS shares and some FUSE mounts: a rename with flags
 *                                   (RENAME_NOREPLACE) fails with EINVAL, a hard link with EPERM, and every
 *                                   rename takes 20 ms longer;
 *   TALVOREN_SHIM_EIO_READ=TEXT     a read (read, pread, fread and their kin) of a file whose path contains TEXT
 *                                   fails with EIO, as on a failing card reader or a share that went away,
 *   TALVOREN_SHIM_EIO_AFTER=N       from byte N of the file on (without it, from the first byte); a read that
 *                                   starts before N delivers the bytes up to N first;
 *   TALVOREN_SHIM_THREAD_STARTS=N   the first N thread starts (pthread_create) succeed and every later one
 *                                   fails with EAGAIN, as when the process has reached its limit on
 *                                   processes and threads (ulimit -u, a pids cgroup);
 *   TALVOREN_SHIM_MKDIR_RACE=TEXT   a mkdir of a path that contains TEXT makes the folder and then fails with
 *                                   EEXIST, as when another process made the same folder a moment before.
 *
 * A stalled call keeps waiting through signals, as a call in the kernel's uninterruptible sleep does. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static const char* Setting(const char* name) {
  const char* value = getenv(name);
  return value != NULL && *value != '\0' ? value : NULL;
}

static int Matches(const char* path, const char* variable) {
  const char* text = Setting(variable);
  return text != NULL && path != NULL && strstr(path, text) != NULL;
}

static void Sleep(long milliseconds) {
  struct timespec t = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

static void Stall(void) {
  const int saved = errno;
  const char* note = Setting("TALVOREN_SHIM_STALL_NOTE");
  if (note != NULL) {
    int (*realOpen)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    const int fd = realOpen(note, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      if (write(fd, "w", 1) != 1) {
      }
      close(fd);
    }
  }
  const char* release = Setting("TALVOREN_SHIM_RELEASE");
  for (;;) {
    struct stat st;
    if (release != NULL && stat(release, &st) == 0) break;
    Sleep(10);
  }
  errno = saved;
}

static int NoExclusiveRename(void) { return Setting("TALVOREN_SHIM_NO_EXCLUSIVE_RENAME") != NULL; }

#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))

static int OpenVia(const char* symbol, int dirfd, const char* path, int flags, mode_t mode, int at) {
  int fd;
  if (at) {
    fd = REAL(symbol, int (*)(int, const char*, int, ...))(dirfd, path, flags, mode);
  } else {
    fd = REAL(symbol, int (*)(const char*, int, ...))(path, flags, mode);
  }
  if (fd >= 0 && Matches(path, "TALVOREN_SHIM_STALL_OPEN")) Stall();
  return fd;
}

static mode_t ModeArgument(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  return OpenVia("open", AT_FDCWD, path, flags, mode, 0);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  return OpenVia("open64", AT_FDCWD, path, flags, mode, 0);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  return OpenVia("openat", dirfd, path, flags, mode, 1);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArgument(flags, args);
  va_end(args);
  return OpenVia("openat64", dirfd, path, flags, mode, 1);
}

FILE* fopen(const char* path, const char* mode) {
  FILE* file = REAL("fopen", FILE* (*)(const char*, const char*))(path, mode);
  if (file != NULL && Matches(path, "TALVOREN_SHIM_STALL_OPEN")) Stall();
  return file;
}

FILE* fopen64(const char* path, const char* mode) {
  FILE* file = REAL("fopen64", FILE* (*)(const char*, const char*))(path, mode);
  if (file != NULL && Matches(path, "TALVOREN_SHIM_STALL_OPEN")) Stall();
  return file;
}

DIR* opendir(const char* path) {
  DIR* dir = REAL("opendir", DIR* (*)(const char*))(path);
  if (dir != NULL && Matches(path, "TALVOREN_SHIM_STALL_OPEN")) Stall();
  return dir;
}

static void StallSyncOf(int fd) {
  if (Setting("TALVOREN_SHIM_STALL_FSYNC") == NULL) return;
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return;
  path[n] = '\0';
  if (Matches(path, "TALVOREN_SHIM_STALL_FSYNC")) Stall();
}

int fsync(int fd) {
  StallSyncOf(fd);
  return REAL("fsync", int (*)(int))(fd);
}

int fdatasync(int fd) {
  StallSyncOf(fd);
  return REAL("fdatasync", int (*)(int))(fd);
}

int rename(const char* from, const char* to) {
  if (NoExclusiveRename()) Sleep(20);
  return REAL("rename", int (*)(const char*, const char*))(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  if (NoExclusiveRename()) Sleep(20);
  return REAL("renameat", int (*)(int, const char*, int, const char*))(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
  if (NoExclusiveRename()) {
    if (flags != 0) {
      errno = EINVAL;
      return -1;
    }
    Sleep(20);
  }
  return REAL("renameat2", int (*)(int, const char*, int, const char*, unsigned int))(fromDir, from, toDir, to,
                                                                                      flags);
}

int link(const char* from, const char* to) {
  if (NoExclusiveRename()) {
    errno = EPERM;
    return -1;
  }
  return REAL("link", int (*)(const char*, const char*))(from, to);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  if (NoExclusiveRename()) {
    errno = EPERM;
    return -1;
  }
  return REAL("linkat", int (*)(int, const char*, int, const char*, int))(fromDir, from, toDir, to, flags);
}

/* The file's path behind a descriptor; empty when it cannot be told. */
static void PathOf(int fd, char* path, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, size - 1);
  path[n > 0 ? n : 0] = '\0';
}

/* How many of `length` bytes at `offset` of the file (-1: at the descriptor's position) may still be read
 * before the failing part; -1 when the read does not fail. */
static long long ReadableBefore(int fd, long long offset, size_t length) {
  if (Setting("TALVOREN_SHIM_EIO_READ") == NULL || fd < 0 || length == 0) return -1;
  const int saved = errno;
  char path[4096];
  PathOf(fd, path, sizeof path);
  if (offset < 0) offset = lseek(fd, 0, SEEK_CUR);
  errno = saved;
  if (!Matches(path, "TALVOREN_SHIM_EIO_READ") || offset < 0) return -1;
  const char* after = Setting("TALVOREN_SHIM_EIO_AFTER");
  const long long from = after != NULL ? atoll(after) : 0;
  if (offset + (long long)length <= from) return -1;
  return offset < from ? from - offset : 0;
}

ssize_t read(int fd, void* buffer, size_t length) {
  ssize_t (*real)(int, void*, size_t) = REAL("read", ssize_t (*)(int, void*, size_t));
  const long long readable = ReadableBefore(fd, -1, length);
  if (readable < 0) return real(fd, buffer, length);
  if (readable > 0) return real(fd, buffer, (size_t)readable);
  errno = EIO;
  return -1;
}

ssize_t pread(int fd, void* buffer, size_t length, off_t offset) {
  ssize_t (*real)(int, void*, size_t, off_t) = REAL("pread", ssize_t (*)(int, void*, size_t, off_t));
  const long long readable = offset >= 0 ? ReadableBefore(fd, offset, length) : -1;
  if (readable < 0) return real(fd, buffer, length, offset);
  if (readable > 0) return real(fd, buffer, (size_t)readable, offset);
  errno = EIO;
  return -1;
}

ssize_t pread64(int fd, void* buffer, size_t length, off_t offset) { return pread(fd, buffer, length, offset); }

/* The C library's streams read through its own internal calls, which a preloaded read does not see: the
 * stream's position tells where a read starts, and a failure sets the stream's error indicator as a failing
 * read inside it would. */
static size_t FreadVia(const char* symbol, void* buffer, size_t size, size_t count, FILE* stream) {
  size_t (*real)(void*, size_t, size_t, FILE*) = REAL(symbol, size_t (*)(void*, size_t, size_t, FILE*));
  const size_t length = size * count;
  long long readable = -1;
  if (Setting("TALVOREN_SHIM_EIO_READ") != NULL && length != 0) {
    const int saved = errno;
    const long long at = ftello(stream);
    errno = saved;
    if (at >= 0) readable = ReadableBefore(fileno(stream), at, length);
  }
  if (readable < 0) return real(buffer, size, count, stream);
  size_t got = 0;
  if (readable > 0) got = real(buffer, 1, (size_t)readable, stream);
  stream->_flags |= _IO_ERR_SEEN;
  errno = EIO;
  return got / size;
}

size_t fread(void* buffer, size_t size, size_t count, FILE* stream) {
  return FreadVia("fread", buffer, size, count, stream);
}

#undef fread_unlocked
size_t fread_unlocked(void* buffer, size_t size, size_t count, FILE* stream) {
  return FreadVia("fread_unlocked", buffer, size, count, stream);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*body)(void*), void* argument) {
  static atomic_long started;
  const char* limit = Setting("TALVOREN_SHIM_THREAD_STARTS");
  if (limit != NULL && atomic_fetch_add(&started, 1) >= atol(limit)) return EAGAIN;
  return REAL("pthread_create", int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*))(
      thread, attributes, body, argument);
}

int mkdir(const char* path, mode_t mode) {
  const int made = REAL("mkdir", int (*)(const char*, mode_t))(path, mode);
  if (made == 0 && Matches(path, "TALVOREN_SHIM_MKDIR_RACE")) {
    errno = EEXIST;
    return -1;
  }
  return made;
}
