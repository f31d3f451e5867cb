// SPDX-License-Identifier: GPL-3.0-or-later
// Preloaded into murvel-cli by the tests of a folder listing that breaks off, as one does at a
// bad sector of a FAT folder: readdir on the folder MURVEL_READDIR_FAIL names (its path as it
// is opened) returns NULL with errno EIO once it has given MURVEL_READDIR_FAIL_AFTER entries
// other than "." and "..", and on every call after.

#include <dirent.h>
#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace {
std::mutex mutex;
// The entries each listing of the folder may still give.
std::map<DIR*, long>& Listings() {
  static std::map<DIR*, long> listings;
  return listings;
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool IsDots(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Whether the listing may give `name`; false, with errno set, where it breaks off there.
bool Gives(DIR* dir, const char* name) {
  std::lock_guard lock(mutex);
  auto it = Listings().find(dir);
  if (it == Listings().end() || IsDots(name)) return true;
  if (it->second == 0) {
    errno = EIO;
    return false;
  }
  --it->second;
  return true;
}

DIR* Watched(DIR* dir, const char* path) {
  const char* failing = std::getenv("MURVEL_READDIR_FAIL");
  if (!dir || !failing || std::strcmp(path, failing) != 0) return dir;
  const char* after = std::getenv("MURVEL_READDIR_FAIL_AFTER");
  std::lock_guard lock(mutex);
  Listings()[dir] = after ? std::atol(after) : 0;
  return dir;
}

template <typename Entry>
Entry* Read(DIR* dir, const char* name) {
  Entry* entry = Next<Entry* (*)(DIR*)>(name)(dir);
  return entry && !Gives(dir, entry->d_name) ? nullptr : entry;
}
}  // namespace

extern "C" {
DIR* opendir(const char* path) {
  return Watched(Next<DIR* (*)(const char*)>("opendir")(path), path);
}

dirent* readdir(DIR* dir) {
  return Read<dirent>(dir, "readdir");
}

dirent64* readdir64(DIR* dir) {
  return Read<dirent64>(dir, "readdir64");
}

int closedir(DIR* dir) {
  {
    std::lock_guard lock(mutex);
    Listings().erase(dir);
  }
  return Next<int (*)(DIR*)>("closedir")(dir);
}
}
