// SPDX-License-Identifier: GPL-3.0-or-later
// A power cut at any moment of a repair run loses no song. Every write and sync that the
// card's FUSE driver sends to its device during one run is recorded; the image is then built
// as a power cut would leave it at many moments (at a sync, and with none, some or all of the
// writes after it, in order and not), repaired by fsck, mounted and checked once more. Every
// song must end as the bytes of the uninterrupted run, its original kept as `.old` where
// originals are kept (none otherwise), and no scratch file left.

#include "fixtures/CardImage.h"
#include "fixtures/Cli.h"
#include "fixtures/Fixtures.h"

#include <QRandomGenerator>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace Fixtures;

namespace {

// One record of the driver's log: a write of `data` at `offset`, or a sync.
struct DeviceOp {
  bool sync = false;
  qint64 offset = 0;
  QByteArray data;
};

QList<DeviceOp> ReadLog(const QByteArray& log) {
  QList<DeviceOp> ops;
  for (qsizetype at = 0; at < log.size();) {
    DeviceOp op;
    op.sync = log[at++] == 'F';
    if (!op.sync) {
      quint64 offset = 0, size = 0;
      std::memcpy(&offset, log.constData() + at, 8);
      std::memcpy(&size, log.constData() + at + 8, 8);
      op.offset = qint64(offset);
      op.data = log.mid(at + 16, qsizetype(size));
      at += 16 + qsizetype(size);
    }
    ops << op;
  }
  return ops;
}

// A moment of the cut: every write before `prefix` landed, and of the later ones those of
// `also`, in that order.
struct CutPoint {
  qsizetype prefix = 0;
  QList<qsizetype> also;
  QString name;
};

QByteArray ImageAt(QByteArray image, const QList<DeviceOp>& ops, const CutPoint& point) {
  const auto apply = [&](const DeviceOp& op) {
    if (op.sync || op.offset + op.data.size() > image.size()) return;
    std::memcpy(image.data() + op.offset, op.data.constData(), size_t(op.data.size()));
  };
  for (qsizetype i = 0; i < point.prefix; ++i) apply(ops[i]);
  for (qsizetype i : point.also) apply(ops[i]);
  return image;
}

// Whether the process that serves a FUSE mount of `device` is still there: fusefat goes on
// writing for a moment after its mount is gone.
bool DriverRuns(const QString& device) {
  for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (pid.toInt() > 0 && cmdline.open(QIODevice::ReadOnly) &&
        cmdline.readAll().split('\0').contains(QFile::encodeName(device)) && pid.toInt() != ::getpid())
      return true;
  }
  return false;
}

struct Song {
  QString path;
  QByteArray source, repaired;
};

}  // namespace

class TestPowerCut : public QObject {
  Q_OBJECT

  QList<Song> m_songs;
  QByteArray m_good;

  bool PutSongs(const QString& card) const {
    // One song has a backup of an earlier run, which gives way once the song is replaced.
    bool ok = WriteFile(card + "/3Rock/good.mp3", m_good) && WriteFile(card + "/2Pop/live/dual.mp3.old", "earlier");
    for (const Song& song : m_songs) ok = ok && WriteFile(card + '/' + song.path, song.source);
    return ok;
  }

  // What is wrong with the card after the run that followed a cut; empty when nothing is.
  QString Damage(const QString& card, bool keep) const {
    if (ReadFile(card + "/3Rock/good.mp3") != m_good) return QStringLiteral("3Rock/good.mp3 changed");
    for (const Song& song : m_songs) {
      const QString path = card + '/' + song.path;
      if (ReadFile(path) != song.repaired) return song.path + QStringLiteral(" is not the repaired song");
      if (keep ? ReadFile(path + ".old") != song.source : QFileInfo::exists(path + ".old"))
        return song.path + (keep ? ".old is not the original" : ".old is left");
      for (const char* scratch : {".murvel-new", ".murvel-done", ".murvel-old"})
        if (QFileInfo::exists(path + scratch)) return song.path + scratch + QStringLiteral(" is left");
    }
    return {};
  }

private slots:
  void initTestCase() {
    QVERIFY(QFileInfo(QStringLiteral(MURVEL_CLI)).isExecutable());
    m_songs = {{"1CD/high.mp3", MakeMp3(Format(48000, STEREO, 192, 0.6)), {}},
               {"2Pop/low.mp3", MakeMp3(Format(22050, MONO, 32, 0.8)), {}},
               {"2Pop/live/dual.mp3", MakeMp3(Format(44100, DUAL_CHANNEL, 128, 0.5)), {}}};
    m_good = MakeMp3(Format(44100, JOINT_STEREO, 128, 0.3));
  }

  void noSongIsDamagedAtAnyCut_data() { CardsKeptAndDropped(); }

  void noSongIsDamagedAtAnyCut() {
    QFETCH(int, kind);
    QFETCH(bool, keep);
    MURVEL_NEED_CARD_IMAGE(CardImage::Kind(kind));
    const QStringList options = keep ? QStringList{"--keep-originals"} : QStringList();
    QRandomGenerator random = ReplayableRandom("MURVEL_POWERCUT_SEED", "cuts");
    const int megabytes = kind == CardImage::ExFat ? 16 : 40;

    // The card before the run, and the run recorded as its driver sends it to the device.
    QTemporaryDir dir;
    QByteArray before;
    QList<DeviceOp> ops;
    {
      CardImage card(CardImage::Kind(kind), megabytes);
      QVERIFY2(card.Mount(), qPrintable(card.Error()));
      QVERIFY(PutSongs(card.Path()));
      QVERIFY2(card.Unmount(false), qPrintable(card.Error()));
      QTRY_VERIFY_WITH_TIMEOUT(!DriverRuns(card.Device()), 10000);
      before = ReadFile(card.ImagePath());
      QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
      environment.insert("LD_PRELOAD", QStringLiteral(MURVEL_DEVICE_LOG_LIBRARY));
      environment.insert("MURVEL_DEVICE", card.Device());
      environment.insert("MURVEL_DEVICE_LOG", dir.filePath("device.log"));
      card.SetDriverEnvironment(environment);
      QVERIFY2(card.Remount(), qPrintable(card.Error()));
      QVERIFY(QDir().mkpath(dir.filePath("tmp")));
      const CliRun run = RunCli(options + QStringList{card.Path()}, dir.filePath("tmp"));
      QVERIFY2(run.exitCode == 0, qPrintable(run.out.join('\n') + run.err.join('\n')));
      for (Song& song : m_songs) {
        song.repaired = ReadFile(card.Path() + '/' + song.path);
        QVERIFY(!song.repaired.isEmpty() && song.repaired != song.source);
      }
      QVERIFY2(card.Unmount(false), qPrintable(card.Error()));
      QTRY_VERIFY_WITH_TIMEOUT(!DriverRuns(card.Device()), 10000);
      ops = ReadLog(ReadFile(dir.filePath("device.log")));
    }
    QVERIFY(!ops.isEmpty());
    QVERIFY2(ImageAt(before, ops, {ops.size(), {}, {}}) != before, "the log holds no write");

    // The stretches of writes between syncs. fusefat never syncs its device: its writes land
    // in the order it sends them, and a cut keeps some first part of them.
    QList<qsizetype> starts{0};
    for (qsizetype i = 0; i < ops.size(); ++i)
      if (ops[i].sync) starts << i + 1;
    const qsizetype syncs = starts.size() - 1;
    QList<CutPoint> points;
    constexpr int AtLeast = 120;
    for (int round = 0; points.size() < AtLeast; ++round) {
      for (qsizetype s = 0; s < starts.size(); ++s) {
        const qsizetype from = starts[s], to = s + 1 < starts.size() ? starts[s + 1] - 1 : ops.size();
        const qsizetype writes = to - from;
        const QString at = QStringLiteral("sync %1 of %2").arg(s).arg(syncs);
        if (round == 0) {
          points << CutPoint{from, {}, at + ", none of the later writes"};
          if (writes > 0) points << CutPoint{to, {}, at + ", all of the later writes"};
        }
        if (writes < 2) continue;
        points << CutPoint{from + qsizetype(random.bounded(quint32(writes))), {}, at + ", the first later writes"};
        if (syncs == 0) continue;
        CutPoint some{from, {}, at + ", some later writes out of order"};
        for (qsizetype i = from; i < to; ++i)
          if (random.bounded(2)) some.also << i;
        std::shuffle(some.also.begin(), some.also.end(), std::mt19937(random.generate()));
        points << some;
      }
      if (round > 200) break;
    }
    QVERIFY2(points.size() >= AtLeast, qPrintable(QString::number(points.size())));

    // The cuts, side by side: each on its own image, repaired by fsck and checked once more.
    std::atomic<qsizetype> next{0};
    std::mutex mutex;
    QStringList failures;
    const auto work = [&] {
      for (qsizetype i = next++; i < points.size(); i = next++) {
        CardImage card(CardImage::Kind(kind), megabytes);
        QString failure;
        if (!card.MountImage(ImageAt(before, ops, points[i]))) {
          failure = card.Error();
        } else {
          const QStringList found = Snapshot(card.Path()).keys();
          QTemporaryDir tmp;
          const CliRun run = RunCli(options + QStringList{card.Path()}, tmp.path());
          failure = Damage(card.Path(), keep);
          if (!failure.isEmpty())
            failure += "; the cut left " + found.join(", ").remove(card.Path() + '/') + "; the run said " +
                       run.out.join(" | ");
        }
        if (failure.isEmpty()) continue;
        std::lock_guard lock(mutex);
        failures << QStringLiteral("cut %1 (%2): %3").arg(i).arg(points[i].name, failure);
      }
    };
    std::vector<std::thread> workers;
    for (int w = 0; w < 6; ++w) workers.emplace_back(work);
    for (std::thread& worker : workers) worker.join();
    qInfo("%lld cuts over %lld device writes and %lld syncs, %lld damaged", qlonglong(points.size()),
          qlonglong(ops.size() - syncs), qlonglong(syncs), qlonglong(failures.size()));
    QVERIFY2(failures.isEmpty(), qPrintable(failures.mid(0, 10).join('\n')));
  }

  // fusefat loses part of a write that lengthens a file from a cluster boundary. Songs that
  // grow to a whole number of clusters, that grow from one, and neither: each lands whole, as
  // the same repair in a folder on a disk makes it, and none is counted repaired otherwise.
  void growthToWholeClustersLands() {
    MURVEL_NEED_CARD_IMAGE(CardImage::Fat32);
    CardImage card(CardImage::Fat32, 40);
    QVERIFY2(card.Mount(), qPrintable(card.Error()));
    const QByteArray boot = ReadFile(card.ImagePath()).left(16);
    const qsizetype cluster = qFromLittleEndian<quint16>(boot.constData() + 11) * uchar(boot[13]);
    QVERIFY(cluster >= 512);

    QTemporaryDir disk;
    const auto repairedOnDisk = [&](const QByteArray& source) {
      const QString folder = disk.filePath(QString::number(QRandomGenerator::global()->generate()));
      return WriteFile(folder + "/1CD/Song.mp3", source) && RunCli({folder}).exitCode == 0
                 ? ReadFile(folder + "/1CD/Song.mp3")
                 : QByteArray();
    };
    // The repair keeps the title, one byte a letter: its length sets the repaired size.
    const auto titled = [](int letters) {
      Mp3Format format = Format(22050, MONO, 32, 0.6);
      format.title = QString(letters, u't');
      return MakeMp3(format);
    };
    const qsizetype one = repairedOnDisk(titled(1)).size(), two = repairedOnDisk(titled(2)).size();
    QCOMPARE(two - one, qsizetype(1));
    const QByteArray toWhole = titled(int(1 + (cluster - one % cluster) % cluster));
    QByteArray fromWhole = titled(3);
    fromWhole.append(QByteArray(cluster - fromWhole.size() % cluster, '\0'));
    const QList<QPair<QString, QByteArray>> songs{
        {"grows to whole clusters", toWhole}, {"grows from whole clusters", fromWhole}, {"neither", titled(5)}};
    QList<QByteArray> expected;
    for (const auto& [name, source] : songs) {
      expected << repairedOnDisk(source);
      QVERIFY2(expected.last().size() > source.size(), qPrintable(name));
      QVERIFY(WriteFile(card.Path() + "/1CD/" + name + ".mp3", source));
    }
    QCOMPARE(expected[0].size() % cluster, 0);
    QCOMPARE(fromWhole.size() % cluster, 0);

    const CliRun run = RunCli({card.Path()});
    QVERIFY2(run.exitCode == 0, qPrintable(run.out.join('\n')));
    QCOMPARE(run.summary, QStringLiteral("3 songs checked: 3 repaired"));
    QVERIFY2(card.Remount(), qPrintable(card.Error()));
    for (qsizetype i = 0; i < songs.size(); ++i)
      QVERIFY2(ReadFile(card.Path() + "/1CD/" + songs[i].first + ".mp3") == expected[i], qPrintable(songs[i].first));
  }
};

QTEST_GUILESS_MAIN(TestPowerCut)
#include "tst_powercut.moc"
