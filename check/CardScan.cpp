// SPDX-License-Identifier: GPL-3.0-or-later
#include "check/CheckJob.h"

#include <QList>

namespace {
QByteArray CdPattern(const QByteArray& root, int digit) {
  return root + '/' + QByteArray::number(digit) + "*.*";
}

// The song an interrupted re-encoding's scratch name (or path) belongs to; empty for any other.
QByteArray SongOfScratchName(const QByteArray& name) {
  static const QByteArray earlierSuffix = QByteArray(BackupSuffix) + EarlierSuffix;
  QByteArray song;
  if (name.endsWith(NewFileSuffix)) song = name.chopped(static_cast<qsizetype>(qstrlen(NewFileSuffix)));
  else if (name.endsWith(earlierSuffix)) song = name.chopped(earlierSuffix.size());
  return IsMp3Name(song) ? song : QByteArray();
}

// A new file whose song has left its name for the backup: the run will give it that name.
bool IsSongToFinish(const QByteArray& path) {
  if (!path.endsWith(NewFileSuffix)) return false;
  const QByteArray song = SongOfScratchName(path);
  return !song.isEmpty() && !IsPlainFile(song) && IsPlainFile(ScratchPaths(song).backup);
}
}  // namespace

int CountMp3Files(const QByteArray& root, const QByteArray& folder, std::vector<FolderId>& path, int& unread) {
  int count = 0;
  WalkSteps steps;
  steps.unreadable = [&](const QByteArray&, int) { ++unread; };
  steps.file = [&](const FileFind& entry) {
    if (IsMp3Name(entry.GetFileName()) || IsSongToFinish(entry.GetFilePath())) ++count;
  };
  WalkFolder(root, folder, path, steps);
  return count;
}

void CheckThreadProc(CheckJob* job) {
  // The same paths for a root given with or without a final separator.
  QByteArray root = job->rootPath;
  while (root.size() > 1 && root.endsWith('/')) root.chop(1);
  job->cardRoot = root;
  job->m_counts = {};
  job->m_counts.lookOnly = job->dryRun;
  FolderId rootId;
  FileFind::GetFolderIdOf(root, &rootId);

  int count = 0;
  int unread = 0;
  for (int digit = 1; digit <= 6; ++digit) {
    FileFind find(root);
    if (!find.FindFile(CdPattern(root, digit))) continue;
    find.FindNextFile();
    std::vector<FolderId> path{rootId};
    if (find.IsDirectory() && !find.IsDots() && EnterFolder(find, path)) {
      int found = CountMp3Files(root, find.GetFilePath(), path, unread);
      if (found > 0) count += found;
    }
  }

  // Folders that could not be read may hold songs: the checking pass names them instead.
  if (count <= 0 && unread == 0) {
    job->Post(WM_CHECK_ALERT, QStringLiteral("No files found!"));
  } else {
    job->m_counts.totalFiles = count;
    job->Post(WM_CHECK_STATUS, QStringLiteral("0 of %1 files checked").arg(count));
    job->Post(WM_CHECK_PROGRESS, 0);
    // Said once, up front: every faulty file would otherwise be decoded in full to fail.
    if (!job->dryRun && !IsWritableFileSystem(root)) {
      job->m_counts.lookOnly = true;  // checked as with dryRun
      job->Post(WM_CHECK_ALERT, QStringLiteral("The card is read-only! Faulty files are only reported, not repaired."));
    }
    job->Pause(100);
    const bool sideBySide = job->jobs > 1 && !job->m_counts.lookOnly && job->dialog;
    if (sideBySide) {
      job->order = std::make_shared<EventOrder>(job->dialog);
      job->events = job->order->Open();
      job->checker.ReportTo(job->events);
      job->pool.Start(job->jobs, job->windowPauses);
    }
    if (job->runFlag == 1) {
      for (int digit = 1; digit <= 6; ++digit) {
        job->PostLog(QStringLiteral("Checking CD Folder Nr. %1").arg(digit));
        job->CheckCdFolder(root, rootId, digit);
        if (job->runFlag != 1) break;
      }
    }
    // Every repair under way ends whole, also after a stop.
    job->pool.Finish();
    job->m_counts.unrepaired += job->failedRepairs.exchange(0);
    job->m_counts.repaired += job->repairedAside.exchange(0);
    job->PostLog(QStringLiteral("Check finished!"));
    if (sideBySide) job->checker.ReportTo(job->dialog);
    job->events = nullptr;
    job->order = nullptr;
  }
  job->Finish();
}

void CheckJob::CheckCdFolder(const QByteArray& root, const FolderId& rootId, int digit) {
  FileFind find(root);
  if (!find.FindFile(CdPattern(root, digit))) return;
  const bool more = find.FindNextFile();
  const QByteArray first = find.GetFilePath();
  std::vector<FolderId> path{rootId};
  if (find.IsDirectory() && !find.IsDots() && EnterFolder(find, path)) CheckFolder(first, path);
  if (more) {
    find.FindNextFile();
    ++m_counts.skippedFolders;  // the second folder is never checked
    Post(WM_CHECK_ALERT, QStringLiteral("WARNING! Two folders start with the same number! %1 and %2")
                             .arg(DisplayPath(first), DisplayPath(find.GetFilePath())));
  }
}

void CheckJob::PutRightFolder(const QByteArray& folder) {
  QList<QByteArray> songs;
  {
    FileFind find(cardRoot);
    if (!find.FindFile(folder + "/*.*")) return;
    bool more;
    do {
      more = find.FindNextFile();
      const QByteArray song = SongOfScratchName(find.GetFileName());
      if (!song.isEmpty() && !songs.contains(song)) songs << song;
    } while (more);
  }
  for (const QByteArray& song : songs) {
    const QString shown = DisplayPath(song);
    const bool lookOnly = m_counts.lookOnly;
    QString cause;
    switch (checker.Recover(folder + '/' + song, lookOnly, &cause)) {
      case Mp3Checker::Recovery::Nothing: break;
      case Mp3Checker::Recovery::PutRight:
        ++(lookOnly ? m_counts.needRepair : m_counts.repaired);
        PostLog((lookOnly ? QStringLiteral("Interrupted repair found! %1")
                          : QStringLiteral("Interrupted repair put right! %1"))
                    .arg(shown));
        break;
      case Mp3Checker::Recovery::Failed:
        PostLog(QStringLiteral("Could not put right an interrupted repair! %1 (%2)").arg(shown, cause));
        ++m_counts.unrepaired;
        break;
    }
  }
}

void CheckJob::CheckFolder(const QByteArray& folder, std::vector<FolderId>& path) {
  WalkSteps steps;
  steps.goOn = [this] { return runFlag != 0; };
  // Before the walk lists a folder, so that a song put back under its name is met in it.
  steps.listing = [this](const QByteArray& listed) { PutRightFolder(listed); };
  // Songs in a folder that cannot be read are not checked: the user must hear of it.
  steps.unreadable = [this](const QByteArray& unread, int error) {
    PostLog(
        QStringLiteral("Could not read folder! %1 (%2)").arg(DisplayPath(unread), FileError{error, unread}.Cause()));
    ++m_counts.unreadableFolders;
  };
  steps.file = [this](const FileFind& entry) {
    if (!IsMp3Name(entry.GetFileName())) return;
    // A song is met only once a worker could repair it: after a stop, no repair starts.
    if (order) pool.WaitForFree();
    if (runFlag != 0) CheckFile(entry.GetFileName(), entry.GetFilePath());
  };
  WalkFolder(cardRoot, folder, path, steps);
}

void CheckJob::CheckFile(const QByteArray& name, const QByteArray& filePath) {
  const QString shown = DisplayPath(name);
  PostLog(QStringLiteral("checking %1").arg(shown));
  if (checker.Probe(filePath) != CHECK_OK) {
    PostLog(QStringLiteral("Could not read file! %1").arg(shown));
    ++m_counts.unreadable;
  } else {
    QString message;
    if (checker.Verdict(&message) != CHECK_OK) {
      PostLog(message);
      QString cause;
      if (m_counts.lookOnly) {
        ++m_counts.needRepair;
      } else if (order) {
        checker.Release();
        RepairAside(filePath, shown);
        return;
      } else if (checker.Reencode(&cause) != CHECK_OK) {
        PostLog(QStringLiteral("Could not re-encode file! %1 (%2)").arg(shown, cause));
        ++m_counts.unrepaired;
      } else {
        ++m_counts.repaired;
      }
    }
  }
  checker.Release();
  FileDone(Out(), ++m_counts.checkedFiles);
}

void CheckJob::RepairAside(const QByteArray& filePath, const QString& shown) {
  const int number = ++m_counts.checkedFiles;
  // The song's lines go into a stretch of their own; the walk goes on in the next one.
  std::shared_ptr<MessageTarget> stretch = order->Open();
  std::shared_ptr<MessageTarget> after = order->Open();
  events->Post(WM_STRETCH_END, 0);
  events = after;
  checker.ReportTo(after);
  pool.Run([this, filePath, shown, number, stretch](Mp3Checker& repairer) {
    repairer.ReportTo(stretch);
    // The worker's own checker judges the song again: it must hold the decoder and the file.
    QString cause;
    CheckResult result = repairer.Probe(filePath);
    if (result != CHECK_OK) cause = QStringLiteral("the file could not be read again");
    else if (repairer.Verdict() != CHECK_OK) result = repairer.Reencode(&cause);
    repairer.Release();
    repairer.ReportTo(nullptr);
    if (result != CHECK_OK) {
      stretch->Post(WM_CHECK_LOG, QStringLiteral("Could not re-encode file! %1 (%2)").arg(shown, cause));
      ++failedRepairs;
    } else {
      ++repairedAside;
    }
    FileDone(stretch.get(), number);
    stretch->Post(WM_STRETCH_END, 0);
  });
}

void CheckJob::FileDone(MessageTarget* target, int number) const {
  if (target) {
    const int total = m_counts.totalFiles;
    target->Post(WM_CHECK_STATUS, QStringLiteral("%1 of %2 files checked").arg(number).arg(total));
    target->Post(WM_CHECK_PROGRESS, total ? number * 1000 / total : 0);
  }
  Pause(20);
}
