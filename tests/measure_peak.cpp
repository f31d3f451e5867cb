// SPDX-License-Identifier: GPL-3.0-or-later
// Runs a program and writes the peak resident set of that program alone, in KiB, to a file:
//   measure_peak OUTFILE PROGRAM [ARGUMENTS...]
// A program started straight from a large process (a test) counts that process's peak as its
// own, because the kernel keeps the peak across exec; started from this small one it does not.
// Exits with the program's exit code, or 128 plus the signal that ended it.

#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char* argv[]) {
  if (argc < 3) return 125;
  const pid_t pid = fork();
  if (pid == 0) {
    execv(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return 126;
  std::FILE* out = std::fopen(argv[1], "w");
  if (!out || std::fprintf(out, "%ld\n", usage.ru_maxrss) < 0 || std::fclose(out) != 0) return 126;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
