// SPDX-License-Identifier: GPL-3.0-or-later
// Runs a test program for ctest and passes its output through:
//   run_test PROGRAM [ARGUMENTS...]
// A program that passes but skipped a case ("SKIP   : " in its log) exits with SkippedExit, which
// ctest reports as skipped: a case that did not run must not read as a pass. A failure stays a
// failure, skips or not. Otherwise the program's exit code, or 128 plus the signal that ended it.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
constexpr int SkippedExit = 77;  // the tests' SKIP_RETURN_CODE
constexpr char SkipMark[] = "SKIP   : ";

bool WriteAll(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = write(STDOUT_FILENO, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= std::size_t(written);
  }
  return true;
}
}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2) return 125;
  int out[2];
  if (pipe(out) != 0) return 126;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return 126;
  if (pid == 0) {
    // A runner killed at ctest's timeout takes the test with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(126);
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    close(out[0]);
    close(out[1]);
    execv(argv[1], argv + 1);
    std::fprintf(stderr, "run_test: cannot start %s: %s\n", argv[1], std::strerror(errno));
    _exit(127);
  }
  close(out[1]);

  long skipped = 0;
  std::string line;  // the start of the current line, as far as the mark reaches
  bool atStart = true;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    WriteAll(buffer, std::size_t(got));
    for (ssize_t i = 0; i < got; ++i) {
      if (buffer[i] == '\n') {
        line.clear();
        atStart = true;
      } else if (atStart) {
        line += buffer[i];
        if (line.size() == sizeof SkipMark - 1) {
          skipped += line == SkipMark ? 1 : 0;
          atStart = false;
        }
      }
    }
  }
  close(out[0]);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return 126;
  if (!WIFEXITED(status)) return 128 + WTERMSIG(status);
  if (WEXITSTATUS(status) != 0) return WEXITSTATUS(status) == SkippedExit ? 1 : WEXITSTATUS(status);
  if (skipped == 0) return 0;
  std::printf("run_test: %ld case%s skipped\n", skipped, skipped == 1 ? "" : "s");
  return SkippedExit;
}
