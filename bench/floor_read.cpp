// SPDX-License-Identifier: GPL-3.0-or-later
// The check pass's floors: every MP3 file below a card's root opened, read and closed, the
// tree walked once with the entry types that readdir hands out.
//
//   floor_read ROOT           reads each file's first 4 KiB
//   floor_read --probe ROOT   gives each file a fresh decoder handle and feeds it 2048 bytes at
//                             a time until the first frame header is known: the decoder's
//                             share of a probe and nothing else
//
// Prints the number of files read (or with a known first frame).

#include <mpg123.h>

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool probe = false;

bool IsMp3(const char* name) {
  const size_t n = std::strlen(name);
  return n >= 4 && strcasecmp(name + n - 4, ".mp3") == 0;
}

bool Read(int fd) {
  static unsigned char buffer[4096];
  if (!probe) return read(fd, buffer, sizeof buffer) > 0;
  static unsigned char decoded[8192];
  mpg123_handle* decoder = mpg123_new(nullptr, nullptr);
  mpg123_open_feed(decoder);
  ssize_t got;
  int result;
  do {
    got = std::max<ssize_t>(read(fd, buffer, 2048), 0);
    mpg123_feed(decoder, buffer, static_cast<size_t>(got));
    size_t done = 0;
    result = mpg123_read(decoder, decoded, sizeof decoded, &done);
  } while (result == MPG123_NEED_MORE && got != 0);
  mpg123_frameinfo info{};
  const bool known = mpg123_info(decoder, &info) == MPG123_OK;
  mpg123_delete(decoder);
  return known;
}

long Walk(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return 0;
  long files = 0;
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    const std::string path = folder + '/' + entry->d_name;
    bool isFolder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
      struct stat st {};
      isFolder = stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (isFolder) {
      files += Walk(path);
    } else if (IsMp3(entry->d_name)) {
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      files += Read(fd);
      close(fd);
    }
  }
  closedir(dir);
  return files;
}

}  // namespace

int main(int argc, char* argv[]) {
  probe = argc == 3 && std::strcmp(argv[1], "--probe") == 0;
  if (argc != 2 && !probe) {
    std::fprintf(stderr, "usage: floor_read [--probe] ROOT\n");
    return 2;
  }
  if (probe) mpg123_init();
  std::printf("%ld\n", Walk(argv[argc - 1]));
  return 0;
}
