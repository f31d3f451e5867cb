// How fast a check run of murvel-cli's kind (no window pauses) gets through a card: a card of
// generated files, some faulty, checked and repaired, then checked again when all conform,
// and the probe alone on conforming files.
//
//   murvel_bench [FILES] [FAULTY_PERCENT] [SECONDS_OF_AUDIO]
//
// The files were just written, so they come from the page cache: this times the work of the
// program, not the card reader.

#include "check/CheckJob.h"
#include "fixtures/Fixtures.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>

namespace {

struct Timed {
  int files = 0;
  int faults = 0;  // verdict lines: files that broke a rule
  double seconds = 0;
};

// One run on the worker thread, its events taken on this thread; the keep-originals answer is no.
Timed CheckRun(const QByteArray& root) {
  Timed timed;
  QObject receiver;
  CheckJob job;
  job.rootPath = root;
  job.dialog = MessageTarget::For(&receiver, [&timed](QEvent* e) {
    if (auto* request = dynamic_cast<RequestEvent*>(e)) {
      request->setAnswer(false);
      return;
    }
    const auto* check = static_cast<CheckEvent*>(e);
    if (check->message() != WM_CHECK_LOG) return;
    if (check->text().startsWith(QStringLiteral("checking "))) ++timed.files;
    else if (!check->text().startsWith(QStringLiteral("Check")) && !check->text().startsWith(QStringLiteral("Could")))
      ++timed.faults;
  });
  job.checker.Prepare(job.dialog);
  job.checker.windowPauses = false;

  QElapsedTimer clock;
  clock.start();
  job.StartWorker();
  while (job.busy) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::usleep(200);
  }
  job.threadHandle.join();
  QCoreApplication::sendPostedEvents();
  timed.seconds = double(clock.nsecsElapsed()) / 1e9;
  return timed;
}

void Report(const char* what, const Timed& timed) {
  std::printf("%-34s %6d files in %7.3f s = %9.1f files/s (%d faulty)\n", what, timed.files, timed.seconds,
              timed.files / timed.seconds, timed.faults);
}

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  const int faultyPercent = argc > 2 ? std::clamp(std::atoi(argv[2]), 0, 100) : 10;
  const double seconds = argc > 3 ? std::max(0.1, std::atof(argv[3])) : 5.0;

  Fixtures::Mp3Spec good;
  good.seconds = seconds;
  good.title = QStringLiteral("Benchmark");
  Fixtures::Mp3Spec faulty = good;
  faulty.sampleRate = 22050;
  faulty.mode = MONO;
  faulty.bitrate = 64;
  const QByteArray goodBytes = Fixtures::MakeMp3(good);
  const QByteArray faultyBytes = Fixtures::MakeMp3(faulty);

  QTemporaryDir dir;
  if (!dir.isValid() || goodBytes.isEmpty() || faultyBytes.isEmpty()) {
    std::fprintf(stderr, "cannot build the card\n");
    return 1;
  }
  // Spread over the six CD folders, two albums each; every n-th file faulty.
  const int every = faultyPercent ? std::max(1, 100 / faultyPercent) : 0;
  QStringList conforming;
  for (int i = 0; i < files; ++i) {
    const bool broken = every && i % every == 0;
    const QString path = QStringLiteral("%1/%2CD/album%3/track%4.mp3").arg(dir.path()).arg(i % 6 + 1).arg(i % 12 / 6).arg(i);
    if (!Fixtures::WriteFile(path, broken ? faultyBytes : goodBytes)) return 1;
    if (!broken) conforming << path;
  }
  std::printf("card: %d files of %.1f s audio (%lld bytes conforming, %lld bytes faulty), %d%% faulty\n", files,
              seconds, qlonglong(goodBytes.size()), qlonglong(faultyBytes.size()), faultyPercent);

  const QByteArray root = QFile::encodeName(dir.path());
  Report("check run, repairing:", CheckRun(root));
  Report("check run again, all conforming:", CheckRun(root));

  // The probe and the verdict alone, on the files that conformed from the start.
  Mp3Checker checker;
  checker.Prepare(nullptr);
  QElapsedTimer clock;
  clock.start();
  int passed = 0;
  for (const QString& path : conforming) {
    passed += checker.Probe(QFile::encodeName(path)) == CHECK_OK && checker.Verdict() == CHECK_OK;
    checker.Release();
  }
  const double probeSeconds = double(clock.nsecsElapsed()) / 1e9;
  std::printf("%-34s %6lld files in %7.3f s = %9.1f files/s (%d passed)\n", "probe and verdict alone:",
              qlonglong(conforming.size()), probeSeconds, double(conforming.size()) / probeSeconds, passed);
  return 0;
}
