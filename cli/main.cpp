// SPDX-License-Identifier: GPL-3.0-or-later
// murvel-cli: the check run of the desktop program, without a window.

#include "check/CheckJob.h"
#include "platform/Process.h"

#include "MurvelVersion.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QThread>

#include <cstdio>

namespace {
// Exit codes, as documented in the README.
constexpr int ExitClean = 0;
constexpr int ExitTrouble = 1;
constexpr int ExitUsage = 2;

// Whatever a line holds, a control character in it cannot split or colour it.
void PrintLine(FILE* stream, const QString& text) {
  std::fputs(DisplayText(text).toLocal8Bit().constData(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// What the run tells: log lines on standard output; the overall and per-file state as one
// live line on a terminal's standard error; file-error reports and the summary on standard error.
class CliListener : public QObject, public CheckListener {
public:
  explicit CliListener(bool quiet) : m_quiet(quiet), m_live(IsTerminal(stderr) && !quiet) {}

  void OnRunEvent(const RunEvent& event) override {
    switch (event.message) {
      case WM_CHECK_LOG:
        if (!m_quiet || event.text.startsWith(QStringLiteral("Could not "))) Print(event.text);
        break;
      case WM_CHECK_ALERT: Print(event.text); break;
      case WM_CHECK_STATUS: m_status = event.text; break;
      case WM_CHECK_PROGRESS: m_progress = event.value; break;
      case WM_FILE_STATUS: m_fileStatus = event.text; break;
      case WM_FILE_PROGRESS: m_fileProgress = event.value; break;
      case WM_FILE_ERROR: Clear(), PrintLine(stderr, event.text); break;
    }
    Show();
  }
  void OnCheckFinished(const CheckSummary& summary) override {
    Clear();
    if (!m_quiet) PrintLine(stderr, summary.Text());
    QCoreApplication::quit();
  }

private:
  void Print(const QString& line) {
    Clear();
    PrintLine(stdout, line);
    Show();
  }
  void Show() const {
    if (!m_live) return;
    QString line =
        QStringLiteral("%1 (%2%) %3 (%4%)")
            .arg(m_status, QString::number(m_progress / 10), m_fileStatus, QString::number(m_fileProgress / 10));
    std::fprintf(stderr, "\r\033[K%s", line.left(200).toLocal8Bit().constData());
    std::fflush(stderr);
  }
  void Clear() const {
    if (m_live) std::fputs("\r\033[K", stderr);
  }

  const bool m_quiet, m_live;
  QString m_status, m_fileStatus;
  int m_progress = 0, m_fileProgress = 0;
};
}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("murvel-cli"));
  QCoreApplication::setApplicationVersion(QStringLiteral(MURVEL_VERSION));

  QCommandLineParser parser;
  parser.setApplicationDescription(
      QStringLiteral("Checks the MP3 files in the CD folders 1 to 6 of a player's music card and re-encodes\n"
                     "every file that is not 44100 Hz stereo or joint stereo at up to 320 kbit/s.\n\n"
                     "Exit codes: 0 every MP3 file conforms at the end; 1 a file or folder could not be read,\n"
                     "a file could not be repaired, (with --dry-run or on a read-only card) needs repair, two CD\n"
                     "folders start with the same digit, or the run was stopped; 2 usage error, or a root that\n"
                     "is not a folder or cannot be read."));
  parser.addHelpOption();
  parser.addVersionOption();
  const QCommandLineOption keepOption(QStringLiteral("keep-originals"),
                                      QStringLiteral("Keep each replaced file beside the new one as \".mp3.old\"."));
  const QCommandLineOption dryRunOption(QStringLiteral("dry-run"),
                                        QStringLiteral("Probe and judge only; change nothing."));
  const QCommandLineOption quietOption(QStringLiteral("quiet"), QStringLiteral("Print only alerts and failures."));
  const QCommandLineOption jobsOption(
      QStringLiteral("jobs"), QStringLiteral("Repair up to N songs side by side (default: the number of cores)."),
      QStringLiteral("N"));
  parser.addOptions({keepOption, dryRunOption, quietOption, jobsOption});
  parser.addPositionalArgument(QStringLiteral("ROOT"), QStringLiteral("The card's root folder."));

  if (!parser.parse(QCoreApplication::arguments())) {
    PrintLine(stderr, parser.errorText());
    return ExitUsage;
  }
  if (parser.isSet(QStringLiteral("help"))) parser.showHelp(ExitClean);
  if (parser.isSet(QStringLiteral("version"))) parser.showVersion();
  if (parser.positionalArguments().size() != 1) {
    PrintLine(stderr, QStringLiteral("Usage: murvel-cli [--keep-originals] [--dry-run] [--quiet] [--jobs N] ROOT"));
    return ExitUsage;
  }
  int jobs = QThread::idealThreadCount();
  if (parser.isSet(jobsOption)) {
    bool number = false;
    jobs = parser.value(jobsOption).toInt(&number);
    if (!number || jobs < 1 || jobs > 256) {
      PrintLine(stderr, QStringLiteral("--jobs takes a number from 1 to 256"));
      return ExitUsage;
    }
  }
  // The root by its real bytes: a folder name that is not UTF-8 must still be found.
  QByteArray root = QFile::encodeName(parser.positionalArguments().first());
  for (int i = argc - 1; i > 0; --i)
    if (QFile::decodeName(argv[i]) == parser.positionalArguments().first()) {
      root = argv[i];
      break;
    }
  if (!IsFolder(root)) {
    PrintLine(stderr, QStringLiteral("%1 is not a folder").arg(QFile::decodeName(root)));
    return ExitUsage;
  }
  // A root that cannot be listed would only end in "No files found!", as if the card were fine.
  if (FileFind rootFind; !rootFind.FindFile(root + "/*.*") && rootFind.Error() != 0) {
    PrintLine(stderr, QStringLiteral("%1 cannot be read: %2")
                          .arg(QFile::decodeName(root), FileError{rootFind.Error(), root}.Cause()));
    return ExitUsage;
  }

  CheckJob job;
  CliListener listener(parser.isSet(quietOption));
  job.SetListener(&listener, &listener);
  job.keepOriginals = parser.isSet(keepOption);
  job.dryRun = parser.isSet(dryRunOption);
  job.jobs = jobs;
  job.rootPath = root;

  // Ctrl-C works like Exit: the file under way, re-encoding included, is finished first.
  OnStopSignals(&listener, [&job] { job.Stop(); });

  if (!job.StartWorker()) {
    PrintLine(stderr, QStringLiteral("The check could not be started."));
    return ExitTrouble;
  }
  app.exec();  // until the run's last event
  job.Wait();
  const CheckSummary& summary = job.Summary();
  // A run stopped before its last file cannot say that every file conforms.
  return summary.Unresolved() == 0 && !summary.stopped ? ExitClean : ExitTrouble;
}
