// SPDX-License-Identifier: GPL-3.0-or-later
// murvel-cli: the check run of the desktop program, without a window.

#include "check/CheckJob.h"
#include "cli/JsonLog.h"
#include "cli/LiveLine.h"
#include "cli/QuietLog.h"
#include "platform/Device.h"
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

// A run that found no song, or stopped before its last one, cannot say that every song conforms.
int ExitCodeOf(const CheckSummary& summary) {
  return summary.totalFiles > 0 && summary.Unresolved() == 0 && !summary.stopped ? ExitClean : ExitTrouble;
}

// An error or notice, in the program's own name.
QString Prefixed(const QString& text) {
  return QStringLiteral("murvel-cli: ") + text;
}

int Fail(const QString& text, int exitCode) {
  PrintLine(stderr, Prefixed(text));
  return exitCode;
}

// A command line the program cannot take: what is wrong, and where to read how it is called.
int UsageError(const QString& text) {
  Fail(text, ExitUsage);
  PrintLine(stderr, QStringLiteral("Try 'murvel-cli --help'."));
  return ExitUsage;
}

// What the run tells: log lines (or with --json, JSON Lines) on standard output; the overall and
// per-file state as one live line on a terminal's standard error; file-error reports and the
// summary on standard error.
class CliListener : public QObject, public CheckListener {
public:
  CliListener(LiveLine& line, bool quiet, bool json) : m_line(line), m_log(quiet), m_quiet(quiet), m_json(json) {}

  void OnRunEvent(const RunEvent& event) override {
    if (m_json) {
      for (const QString& object : m_jsonLog.Lines(event)) m_line.Print(stdout, object);
      if (event.message == WM_CHECK_LOG || event.message == WM_CHECK_ALERT) return;
    }
    switch (event.message) {
      case WM_CHECK_LOG:
        for (const QString& line : m_log.Lines(event)) m_line.Print(stdout, line);
        break;
      case WM_CHECK_ALERT: m_line.Print(stdout, event.text); break;
      case WM_CHECK_STATUS: m_line.SetStatus(event.text); break;
      case WM_CHECK_PROGRESS: m_line.SetProgress(event.value); break;
      case WM_FILE_STATUS: m_line.SetFileStatus(event.text); break;
      case WM_FILE_PROGRESS: m_line.SetFileProgress(event.value); break;
      case WM_FILE_ERROR: m_line.Print(stderr, Prefixed(event.text)); break;
    }
  }
  void OnCheckFinished(const CheckSummary& summary) override {
    m_line.Close();
    if (m_json) PrintLine(stdout, JsonLog::SummaryLine(summary, ExitCodeOf(summary)));
    if (!m_quiet) PrintLine(stderr, summary.Text());
    QCoreApplication::quit();
  }

private:
  LiveLine& m_line;
  QuietLog m_log;
  JsonLog m_jsonLog;
  const bool m_quiet;
  const bool m_json;
};
}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("murvel-cli"));
  QCoreApplication::setApplicationVersion(QStringLiteral(MURVEL_VERSION));

  QCommandLineParser parser;
  // Within 80 columns, as every line of the help.
  parser.setApplicationDescription(
      QStringLiteral("Checks the MP3 files in the CD folders 1 to 6 of a player's music card and\n"
                     "re-encodes every file that is not 44100 Hz stereo or joint stereo at up to\n"
                     "320 kbit/s.\n\n"
                     "Exit codes: 0 every MP3 file conforms at the end; 1 a file or folder could\n"
                     "not be read, a file could not be repaired, (with --dry-run or on a read-only\n"
                     "card) needs repair, a macOS metadata file is left where songs are, two CD\n"
                     "folders start with the same digit, a link was left as it is, a folder is not\n"
                     "in play order (--sort), no MP3 file was found, the card was removed, the run\n"
                     "was stopped, or another check was running on the card; 2 usage error, or a\n"
                     "root that is not a folder or cannot be read."));
  // Qt's own help option would offer --help-all, which is of no use here.
  const QCommandLineOption helpOption({QStringLiteral("h"), QStringLiteral("help")},
                                      QStringLiteral("Print this help and exit."));
  parser.addOption(helpOption);
  // -V as well as Qt's -v: the letter many tools give their version.
  const QCommandLineOption versionOption({QStringLiteral("v"), QStringLiteral("V"), QStringLiteral("version")},
                                         QStringLiteral("Print the version and exit."));
  parser.addOption(versionOption);
  const QCommandLineOption keepOption(QStringLiteral("keep-originals"),
                                      QStringLiteral("Keep each replaced file beside the new one as \".mp3.old\"."));
  const QCommandLineOption dryRunOption(QStringLiteral("dry-run"),
                                        QStringLiteral("Probe and judge only; change nothing."));
  const QCommandLineOption thoroughOption(QStringLiteral("thorough"),
                                          QStringLiteral("Judge every frame of every song, not only the first."));
  const QCommandLineOption quietOption(QStringLiteral("quiet"),
                                       QStringLiteral("Print only alerts, failures and the songs that need repair."));
  const QCommandLineOption jobsOption(
      QStringLiteral("jobs"), QStringLiteral("Repair up to N songs side by side (default: the number of cores)."),
      QStringLiteral("N"));
  const QCommandLineOption removeMacosOption(
      QStringLiteral("remove-macos-files"),
      QStringLiteral("Remove the macOS metadata files (AppleDouble, often \"._NAME.mp3\") that stand "
                     "where songs are; nothing else is removed."));
  const QCommandLineOption jsonOption(
      QStringLiteral("json"), QStringLiteral("Print the run as JSON Lines: an object for each song, alert, folder that "
                                             "could not be read, link and note, the summary last."));
  const QCommandLineOption sortOption(QStringLiteral("sort"),
                                      QStringLiteral("Put every folder of the CD folders into play order: its "
                                                     "entries by name, folders first."));
  parser.addOptions(
      {keepOption, dryRunOption, thoroughOption, quietOption, jobsOption, removeMacosOption, sortOption, jsonOption});
  parser.addPositionalArgument(QStringLiteral("ROOT"), QStringLiteral("The card's root folder."));

  if (!parser.parse(QCoreApplication::arguments())) return UsageError(parser.errorText());
  if (parser.isSet(helpOption)) {
    std::fputs(parser.helpText().toLocal8Bit().constData(), stdout);
    return ExitClean;
  }
  if (parser.isSet(versionOption)) parser.showVersion();
  if (parser.positionalArguments().isEmpty()) return UsageError(QStringLiteral("missing ROOT, the card's root folder"));
  if (parser.positionalArguments().size() > 1)
    return UsageError(QStringLiteral("one ROOT only, not %1").arg(parser.positionalArguments().size()));
  int jobs = QThread::idealThreadCount();
  if (parser.isSet(jobsOption)) {
    bool number = false;
    jobs = parser.value(jobsOption).toInt(&number);
    if (!number || jobs < 1 || jobs > 256) return UsageError(QStringLiteral("--jobs takes a number from 1 to 256"));
  }
  // The root by its real bytes: a folder name that is not UTF-8 must still be found.
  QByteArray root = QFile::encodeName(parser.positionalArguments().first());
  for (int i = argc - 1; i > 0; --i)
    if (QFile::decodeName(argv[i]) == parser.positionalArguments().first()) {
      root = argv[i];
      break;
    }
  if (const QString why = WhyNotAFolder(root); !why.isEmpty())
    return Fail(QFile::decodeName(root) + u' ' + why, ExitUsage);
  // A root that cannot be listed would only end in "No files found!", as if the card were fine.
  if (FileFind rootFind; !rootFind.FindFile(root + "/*.*") && rootFind.Error() != 0)
    return Fail(
        QStringLiteral("%1 cannot be read: %2").arg(QFile::decodeName(root), FileError{rootFind.Error(), root}.Cause()),
        ExitUsage);

  CheckJob job;
  LiveLine line(stderr, !parser.isSet(quietOption));
  CliListener listener(line, parser.isSet(quietOption), parser.isSet(jsonOption));
  job.SetListener(&listener, &listener);
  job.keepOriginals = parser.isSet(keepOption);
  job.dryRun = parser.isSet(dryRunOption);
  job.thorough = parser.isSet(thoroughOption);
  job.removeMacosFiles = parser.isSet(removeMacosOption);
  job.sortPlayOrder = parser.isSet(sortOption);
  job.jobs = jobs;
  job.rootPath = root;

  // The first Ctrl-C works like Exit, and says so at once: a repair whose new file is not yet
  // complete is given up, the song untouched; one writing over its song is finished. The next
  // one ends the program there and then, as a kill would; the next run puts the songs it left right.
  OnStopSignals(&listener, [&job, &line] {
    job.Stop();
    EndAtStopSignals();
    line.Print(stderr,
               Prefixed(QStringLiteral("stopping: repairs not yet written are given up (Ctrl-C again: quit at once)")));
  });

  // For scripts: said, not asked.
  if (!job.dryRun && !RepairOffCardWithoutAsking() && !IsOnRemovableDevice(root))
    PrintLine(stderr, Prefixed(QStringLiteral("%1 is not on a memory card or other removable device: its faulty songs "
                                              "are re-encoded in place")
                                   .arg(DisplayPath(root))));
  if (!job.StartWorker()) return Fail(QStringLiteral("the check could not be started"), ExitTrouble);
  app.exec();  // until the run's last event
  job.Wait();
  return ExitCodeOf(job.Summary());
}
