// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Process.h"

#include "platform/File.h"

#include <QFile>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Shared by the whole process, because a signal handler gets no context of its own. -1 means not
// made yet.
int signalPipe[2] = {-1, -1};

// Only what is safe in a signal handler: one byte into the pipe.
void OnSignal(int) {
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &byte, 1);
}
}  // namespace

void OnStopSignals(QObject* context, std::function<void()> onStop) {
  // The pipe is made once and reused by later calls. O_NONBLOCK keeps the handler from waiting on
  // a full pipe and lets the emptying loop below end. If no pipe can be made, the signals keep
  // their present handling.
  if (signalPipe[0] < 0 && ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, context);
  QObject::connect(notifier, &QSocketNotifier::activated, context, [onStop = std::move(onStop)] {
    char bytes[16];
    // Empties the pipe, or the notifier would fire again at once. Signals that came in before this
    // share one onStop call.
    while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
    }
    onStop();
  });
  struct sigaction action {};
  action.sa_handler = OnSignal;
  action.sa_flags = SA_RESTART;
  // Installed last, so that the pipe is there before OnSignal can write to it.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

void EndAtStopSignals() {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, SIG_DFL);
}

QString WhyNotAFolder(const QByteArray& path) {
  struct stat st {};
  if (::stat(path.constData(), &st) == 0) return S_ISDIR(st.st_mode) ? QString() : QStringLiteral("is not a folder");
  // Kept because the stat calls on the way overwrite errno.
  const int error = errno;
  if (error == ENOENT) return QStringLiteral("does not exist");
  // The first folder on the way that bars it: one that may not be entered, or a file.
  if (error == EACCES || error == ENOTDIR)
    for (qsizetype slash = path.indexOf('/', 1); slash > 0; slash = path.indexOf('/', slash + 1)) {
      // For "/a/b/c" the steps are "/a" and "/a/b"; the search starts at 1 to pass the root's
      // slash.
      const QByteArray step = path.left(slash);
      // A step that cannot be examined ends the search, and the first error is reported for the
      // whole path.
      if (::stat(step.constData(), &st) != 0) break;
      if (!S_ISDIR(st.st_mode))
        return QStringLiteral("cannot be reached: %1 is not a folder").arg(QFile::decodeName(step));
      if (::access(step.constData(), X_OK) != 0)
        return QStringLiteral("cannot be reached: %1 cannot be entered (%2)")
            .arg(QFile::decodeName(step), FileError{errno, step}.Cause());
    }
  return QStringLiteral("cannot be reached: %1").arg(FileError{error, path}.Cause());
}

bool IsTerminal(std::FILE* stream) {
  return ::isatty(::fileno(stream)) == 1;
}

int TerminalColumns(std::FILE* stream) {
  struct winsize size {};
  return ::ioctl(::fileno(stream), TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}
