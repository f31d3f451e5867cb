// SPDX-License-Identifier: GPL-3.0-or-later
// Preloaded into murvel-cli by the durability test: writes every open, write, sync, rename and
// removal of a file, and every folder made or removed, by path, to the file MURVEL_FS_TRACE names, in the order they
// happen; with MURVEL_FS_TRACE_SIZES set, each write with its size.

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace {
// Each wrapper forwards its call and then adds a tab-separated line to the trace. Writes and syncs
// know only a descriptor, so opens store its path in a map that they read and close clears. Calls
// that take paths log their arguments directly, and only on success. The mutex covers both the map
// and the trace, and is taken after the real call except in close.
std::mutex mutex;
std::map<int, std::string>& Paths() {
  static std::map<int, std::string> paths;
  return paths;
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void Note(const std::string& line) {
  static FILE* trace = [] {
    const char* path = std::getenv("MURVEL_FS_TRACE");
    // Opened once, at the first line noted; without the variable the pointer stays null and later
    // notes return early.
    return path ? std::fopen(path, "we") : nullptr;
  }();
  if (!trace) return;
  std::fputs((line + '\n').c_str(), trace);
  std::fflush(trace);
}

std::string PathOf(int fd) {
  auto it = Paths().find(fd);
  // A sync may come on a descriptor that no wrapped open recorded; it is still logged, under "?".
  return it == Paths().end() ? std::string("?") : it->second;
}

std::string Sized(size_t size) {
  static const bool sizes = std::getenv("MURVEL_FS_TRACE_SIZES") != nullptr;
  // With sizes on, a 4096-byte write to a.mp3 reads "write", "a.mp3", "4096", parted by tabs;
  // otherwise the line ends at the path.
  return sizes ? '\t' + std::to_string(size) : std::string();
}

int Opened(int fd, const char* path) {
  if (fd < 0) return fd;
  std::lock_guard lock(mutex);
  // Assignment rather than insert, so a reused number takes the newest path. The path is kept as
  // the caller spelled it, and a later rename does not change it.
  Paths()[fd] = path;
  Note(std::string("open\t") + path);
  return fd;
}

mode_t ModeOf(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(args, int)) : 0;
}
}  // namespace

extern "C" {
int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  return Opened(Next<int (*)(const char*, int, ...)>("open")(path, flags, mode), path);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  return Opened(Next<int (*)(const char*, int, ...)>("open64")(path, flags, mode), path);
}

ssize_t write(int fd, const void* data, size_t size) {
  const ssize_t n = Next<ssize_t (*)(int, const void*, size_t)>("write")(fd, data, size);
  std::lock_guard lock(mutex);
  // Descriptors without a recorded path, such as standard output, are left out. The size is the
  // one requested, not n.
  if (Paths().count(fd)) Note("write\t" + PathOf(fd) + Sized(size));
  return n;
}

int fsync(int fd) {
  const int result = Next<int (*)(int)>("fsync")(fd);
  std::lock_guard lock(mutex);
  Note("fsync\t" + PathOf(fd));
  return result;
}

int fdatasync(int fd) {
  const int result = Next<int (*)(int)>("fdatasync")(fd);
  std::lock_guard lock(mutex);
  // Uses the same word as fsync, so a reader of the trace matches one kind of line for both.
  Note("fsync\t" + PathOf(fd));
  return result;
}

int close(int fd) {
  {
    std::lock_guard lock(mutex);
    // Comes before the real close, because the freed number may go at once to another thread's
    // open, whose path a later erase would remove.
    Paths().erase(fd);
  }
  return Next<int (*)(int)>("close")(fd);
}

int rename(const char* from, const char* to) {
  const int result = Next<int (*)(const char*, const char*)>("rename")(from, to);
  std::lock_guard lock(mutex);
  if (result == 0) Note(std::string("rename\t") + from + '\t' + to);
  return result;
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  const int result =
      Next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(fromDir, from, toDir, to, flags);
  std::lock_guard lock(mutex);
  // Same format as plain rename, without the folder descriptors or flags. A rename refused because
  // the target exists returns nonzero and leaves no line.
  if (result == 0) Note(std::string("rename\t") + from + '\t' + to);
  return result;
}

int unlink(const char* path) {
  const int result = Next<int (*)(const char*)>("unlink")(path);
  std::lock_guard lock(mutex);
  if (result == 0) Note(std::string("unlink\t") + path);
  return result;
}

int mkdir(const char* path, mode_t mode) {
  const int result = Next<int (*)(const char*, mode_t)>("mkdir")(path, mode);
  std::lock_guard lock(mutex);
  if (result == 0) Note(std::string("mkdir\t") + path);
  return result;
}

int rmdir(const char* path) {
  const int result = Next<int (*)(const char*)>("rmdir")(path);
  std::lock_guard lock(mutex);
  // Removing a folder that is not empty fails, so this line appears only once the folder is really
  // gone.
  if (result == 0) Note(std::string("rmdir\t") + path);
  return result;
}
}
