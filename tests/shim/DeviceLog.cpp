// SPDX-License-Identifier: GPL-3.0-or-later
// Preloaded into a card's FUSE driver by the power-cut test: records every write that the
// driver sends to its device (the file or loop device MURVEL_DEVICE names) and every sync of
// it, in order, to the file MURVEL_DEVICE_LOG names. A record is a letter, 'W' (then the
// offset and the length as 64-bit little-endian numbers, then the bytes) or 'F' (a sync).

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace {
// Each wrapper here passes its call to the next definition of the same symbol, then logs what
// succeeded on a tracked descriptor. Opening the device's path adds the descriptor to a set,
// writes and syncs look it up there, and close takes it out. Records are written with the mutex
// held, so the parts of one never mix with another's.
std::mutex mutex;
// Built on first use, so a wrapper called before this library's own globals are initialised still
// finds a set.
std::set<int>& Devices() {
  static std::set<int> fds;
  return fds;
}

template <typename F>
F Next(const char* name) {
  // RTLD_NEXT skips this library in the search; calling the function by its plain name would
  // re-enter the wrapper.
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

FILE* Log() {
  static FILE* log = [] {
    const char* path = std::getenv("MURVEL_DEVICE_LOG");
    return path ? std::fopen(path, "we") : nullptr;
  }();
  return log;
}

bool IsDevice(int fd) {
  return Devices().count(fd) != 0;
}

void Record(char type, std::uint64_t offset = 0, const void* data = nullptr, std::uint64_t size = 0) {
  FILE* log = Log();
  if (!log) return;
  std::fputc(type, log);
  // A write of 3 bytes at offset 512 takes 20 bytes in the log: the letter, 8 for 512, 8 for 3,
  // then the data. A sync is its letter alone.
  if (type == 'W') {
    std::fwrite(&offset, 8, 1, log);
    std::fwrite(&size, 8, 1, log);
    std::fwrite(data, 1, size, log);
  }
  // Hands the record to the kernel at once, so that killing the process does not lose it in
  // stdio's buffer.
  std::fflush(log);
}

int Opened(int fd, const char* path) {
  const char* device = std::getenv("MURVEL_DEVICE");
  if (fd >= 0 && device && std::strcmp(path, device) == 0) {
    std::lock_guard lock(mutex);
    Devices().insert(fd);
  }
  return fd;
}

mode_t ModeOf(int flags, va_list args) {
  // The caller passes a mode only with these flags, and reading an absent argument is undefined.
  // O_TMPFILE shares bits with O_DIRECTORY, so all its bits must match.
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(args, int)) : 0;
}

// Logs n, the count the real call returned, not the size asked for: 4096 bytes requested and 1024
// taken give a record of 1024. Failed and empty writes leave none.
ssize_t Written(int fd, const void* data, ssize_t n, off_t offset) {
  if (n > 0) {
    std::lock_guard lock(mutex);
    if (IsDevice(fd)) Record('W', std::uint64_t(offset), data, std::uint64_t(n));
  }
  return n;
}
}  // namespace

extern "C" {
#define MURVEL_OPEN(name)                                                                \
  int name(const char* path, int flags, ...) {                                           \
    va_list args;                                                                        \
    va_start(args, flags);                                                               \
    const mode_t mode = ModeOf(flags, args);                                             \
    va_end(args);                                                                        \
    return Opened(Next<int (*)(const char*, int, ...)>(#name)(path, flags, mode), path); \
  }
MURVEL_OPEN(open)
MURVEL_OPEN(open64)

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  return Opened(Next<int (*)(int, const char*, int, ...)>("openat")(dir, path, flags, mode), path);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  return Written(fd, data, Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite")(fd, data, size, offset),
                 offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
  return Written(fd, data, Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64")(fd, data, size, offset),
                 offset);
}

ssize_t write(int fd, const void* data, size_t size) {
  // Taken before the write, which moves the position past the data.
  const off_t offset = IsDevice(fd) ? lseek(fd, 0, SEEK_CUR) : 0;
  return Written(fd, data, Next<ssize_t (*)(int, const void*, size_t)>("write")(fd, data, size), offset);
}

int fsync(int fd) {
  const int result = Next<int (*)(int)>("fsync")(fd);
  std::lock_guard lock(mutex);
  if (result == 0 && IsDevice(fd)) Record('F');
  return result;
}

int fdatasync(int fd) {
  const int result = Next<int (*)(int)>("fdatasync")(fd);
  std::lock_guard lock(mutex);
  if (result == 0 && IsDevice(fd)) Record('F');
  return result;
}

int close(int fd) {
  {
    // Forgotten before the real close: once that frees the number, another thread's open may get
    // it, and a later erase would drop the new entry.
    std::lock_guard lock(mutex);
    Devices().erase(fd);
  }
  return Next<int (*)(int)>("close")(fd);
}
}
