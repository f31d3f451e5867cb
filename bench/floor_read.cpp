// The check pass's floor: every MP3 file below a card's root opened, its first 4 KiB read and
// closed, the tree walked once with the entry types that readdir hands out.
//
//   floor_read ROOT     prints the number of files read

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool IsMp3(const char* name) {
  const size_t n = std::strlen(name);
  return n >= 4 && strcasecmp(name + n - 4, ".mp3") == 0;
}

long Walk(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return 0;
  long files = 0;
  static char buffer[4096];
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
      files += read(fd, buffer, sizeof buffer) > 0;
      close(fd);
    }
  }
  closedir(dir);
  return files;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: floor_read ROOT\n");
    return 2;
  }
  std::printf("%ld\n", Walk(argv[1]));
  return 0;
}
