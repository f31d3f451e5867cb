// SPDX-License-Identifier: GPL-3.0-or-later
#include "check/CheckJob.h"

#include "check/Replacement.h"
#include "platform/Thread.h"

#include <QFile>
#include <QList>

#include <algorithm>
#include <cerrno>

namespace {
QByteArray CdPattern(const QByteArray& root, int digit) {
  return root + '/' + QByteArray::number(digit) + "*.*";
}

// Why the card's root could not be listed; 0 where it could, or where there is no such folder
// to list, which is a card without songs.
int RootFailure(const FileFind& find) {
  return find.Error() == ENOENT || find.Error() == ENOTDIR ? 0 : find.Error();
}

// The song (a path) an interrupted re-encoding's scratch file belongs to; empty for any other.
QByteArray SongOfLeftover(const QByteArray& path) {
  const QByteArray song = SongOfScratchName(path);
  return IsMp3Name(song) ? song : QByteArray();
}

// A song with a second name elsewhere, which writing over it would change too: left as a link is.
bool IsHardLinked(const FileFind& entry) {
  return entry.Links() > 1;
}

// A new file whose song has left its name for the backup: the run will give it that name.
bool IsSongToFinish(const QByteArray& path) {
  if (!path.endsWith(NewFileSuffix)) return false;
  const QByteArray song = SongOfLeftover(path);
  return !song.isEmpty() && Replacement(song, nullptr).FindOnCard() == Replacement::Stage::SongAside;
}
}  // namespace

int CountMp3Files(const QByteArray& root, const QByteArray& folder, std::vector<FolderId>& path, int& unread) {
  int count = 0;
  WalkSteps steps;
  steps.unreadable = [&](const QByteArray&, int) { ++unread; };
  steps.file = [&](const FileFind& entry) {
    if ((IsMp3Name(entry.GetFileName()) && !IsHardLinked(entry)) || IsSongToFinish(entry.GetFilePath())) ++count;
  };
  WalkFolder(root, folder, path, steps);
  return count;
}

CheckJob::~CheckJob() {
  // Nothing of the job may go while its worker still runs.
  Wait();
}

void CheckJob::SetListener(QObject* receiver, CheckListener* listener) {
  dialog = MessageTarget::For(receiver, [this, listener](const RunEvent& event) {
    if (event.message == WM_CHECK_FINISHED) listener->OnCheckFinished(m_summary);
    else listener->OnRunEvent(event);
  });
}

void CheckJob::Wait() {
  if (threadHandle.joinable()) threadHandle.join();
}

void CheckJob::PostLog(const QString& text, int kind, const QByteArray& subject) const {
  Post(WM_CHECK_LOG, text, kind, subject);
}

void CheckJob::Post(int message, const QString& text, int kind, const QByteArray& subject) const {
  if (events) events->Post(message, text, kind, subject);
}

QByteArray CheckJob::Subject(const QByteArray& path) const {
  const QByteArray prefix = cardRoot.endsWith('/') ? cardRoot : cardRoot + '/';
  return path.startsWith(prefix) ? path.mid(prefix.size()) : path;
}

void CheckJob::Post(int message, int value) const {
  if (events) events->Post(message, value);
}

std::shared_ptr<MessageTarget> CheckJob::OpenStretch() {
  if (!dialog) return nullptr;
  return dialog->Sibling(
      [order = order, number = m_stretches++](const RunEvent& event) { order->Receive(number, event); });
}

bool CheckJob::StartWorker() {
  Wait();  // the last run's worker has made its last act
  // Busy from here on, before the thread exists, so a second start is always refused.
  busy = true;
  runFlag = 1;
  int error = 0;
  const bool started = StartThread(
      threadHandle, [this] { CheckThreadProc(); }, &error);
  if (!started) busy = false;
  return started;
}

void CheckJob::CheckThreadProc() {
  // The same paths for a root given with or without a final separator.
  QByteArray root = rootPath;
  while (root.size() > 1 && root.endsWith('/')) root.chop(1);
  cardRoot = root;
  m_counts = {};
  m_counts.lookOnly = dryRun;
  if (dialog) {
    order = std::make_shared<EventOrder>([window = dialog](const RunEvent& event) { window->Handle(event); });
    m_stretches = 0;
    events = OpenStretch();
  }
  m_cardGone = false;
  m_rootKnown = FileFind::GetFolderIdOf(root, &m_rootId);
  m_rootUnread = false;
  m_recovered.clear();

  // One run at a time on a card, for the whole run: another would take this one's repairs under
  // way for interrupted ones, and this one would write the other's half-made files over songs.
  if (m_cardLock.Take(root)) {
    CheckCard(root);
  } else {
    m_counts.cardInUse = true;
    Post(WM_CHECK_ALERT, QStringLiteral("Another check is running on this card!"));
  }
  Post(WM_STRETCH_END, 0);
  events = nullptr;
  order = nullptr;
  Finish();
}

int CheckJob::CountSongs(const QByteArray& root, int& unread) const {
  int count = 0;
  for (int digit = 1; digit <= 6; ++digit) {
    FileFind find(root);
    // The root itself: the checking pass says so.
    if (!find.FindFile(CdPattern(root, digit))) {
      if (RootFailure(find) != 0) ++unread;
      continue;
    }
    if (!find.FindNextFile() && RootFailure(find) != 0) ++unread;
    std::vector<FolderId> path{m_rootId};
    if (!find.IsLink() && find.IsDirectory() && !find.IsDots() && EnterFolder(find, path)) {
      int found = CountMp3Files(root, find.GetFilePath(), path, unread);
      if (found > 0) count += found;
    }
  }
  return count;
}

void CheckJob::CheckCard(const QByteArray& root) {
  RecoverSorts(root);
  int unread = 0;
  int count = CountSongs(root, unread);
  if (!onlySongs.isEmpty()) count = int(onlySongs.size());
  // Folders that could not be read may hold songs: the checking pass names them instead.
  if (count <= 0 && unread == 0) {
    Post(WM_CHECK_ALERT, QStringLiteral("No files found!"));
  } else {
    m_counts.totalFiles = count;
    Post(WM_CHECK_STATUS, QStringLiteral("0 of %1 files checked").arg(count));
    Post(WM_CHECK_PROGRESS, 0);
    // Said once, up front: every faulty file would otherwise be decoded in full to fail.
    if (!dryRun && !IsWritableFileSystem(root)) {
      m_counts.lookOnly = true;  // checked as with dryRun
      Post(WM_CHECK_ALERT, QStringLiteral("The card is read-only! Faulty files are only reported, not repaired."));
    }
    int error = 0;
    if (!m_counts.lookOnly && pool.Start(std::max(jobs, 1), &error) == 0) {
      m_counts.lookOnly = true;
      Post(WM_CHECK_ALERT, QStringLiteral("Could not start the repairs! Faulty files are only reported, not "
                                          "repaired. (%1)")
                               .arg(FileError{error, {}}.Cause()));
    }
    for (int digit = 1; digit <= 6; ++digit) {
      // Like a song, a CD folder is begun once a worker is free: with one worker, a stop during
      // a repair is seen before the next folder, as in a song-by-song check.
      if (!m_counts.lookOnly) pool.WaitForFree();
      if (runFlag != 1) break;
      PostLog(QStringLiteral("Checking CD Folder Nr. %1").arg(digit), LINE_CD_FOLDER);
      CheckCdFolder(root, digit);
    }
    // Songs whose interrupted repair was put right but that the walk did not come to.
    for (auto it = m_recovered.cbegin(); it != m_recovered.cend(); ++it)
      SongDone(events.get(), ++m_counts.checkedFiles, it->outcome, Subject(it.key()), it->detail);
    m_recovered.clear();
    // Every repair under way ends whole, also after a stop.
    pool.Finish();
    if (m_cardGone) Post(WM_CHECK_ALERT, QStringLiteral("The card was removed! The check stopped."));
    else PostLog(QStringLiteral("Check finished!"), LINE_END);
  }
}

void CheckJob::Finish() {
  // Songs begun but cut short by the removal or a stop were not checked, no more than those
  // never begun; after a removal these count too.
  m_counts.checkedFiles -= m_counts.notChecked;
  if (m_cardGone) {
    m_counts.cardGone = true;
    m_counts.notChecked = std::max(m_counts.totalFiles - m_counts.checkedFiles, 0);
  }
  m_counts.stopped = m_cardGone || (runFlag == 0 && m_counts.checkedFiles < m_counts.totalFiles);
  m_summary = m_counts;
  m_cardLock.Release();  // the repairs are over: the card is free for the next run
  busy = false;          // first, so that the listener hears of the end from an idle job
  if (dialog) dialog->Post(WM_CHECK_FINISHED, 0);
}

void CheckJob::CheckCdFolder(const QByteArray& root, int digit) {
  FileFind find(root);
  if (!find.FindFile(CdPattern(root, digit))) {
    if (find.Error() != 0) RootUnreadable(RootFailure(find));
    return;
  }
  const bool more = find.FindNextFile();
  const QByteArray first = find.GetFilePath();
  std::vector<FolderId> path{m_rootId};
  if (find.IsLink()) LinkMet(find);
  else if (find.IsDirectory() && !find.IsDots() && EnterFolder(find, path)) {
    if (sortPlayOrder) SortCdFolder(root, first);
    if (!m_cardGone) CheckFolder(first, path);
  }
  if (m_cardGone) return;
  // Told after the walk, where a second folder of the digit would be.
  if (!more && find.Error() != 0) RootUnreadable(RootFailure(find));
  if (more) {
    find.FindNextFile();
    ++m_counts.skippedFolders;  // the second folder is never checked
    Post(WM_CHECK_ALERT, QStringLiteral("WARNING! Two folders start with the same number! %1 and %2")
                             .arg(DisplayPath(first), DisplayPath(find.GetFilePath())));
  }
}

PlayOrder CheckJob::Sorter(bool lookOnly) {
  return PlayOrder([this](const QString& line) { PostLog(line, LINE_FOLDER); }, [this] { return CardGone(); },
                   lookOnly);
}

void CheckJob::RecoverSorts(const QByteArray& root) {
  PlayOrder sorter = Sorter(dryRun || !IsWritableFileSystem(root));
  sorter.Recover(root);
  for (int digit = 1; digit <= 6; ++digit) {
    FileFind find(root);
    if (!find.FindFile(CdPattern(root, digit))) continue;
    find.FindNextFile();
    if (!find.IsLink() && find.IsDirectory() && !find.IsDots()) sorter.Recover(find.GetFilePath());
  }
  CountFolders(sorter.Done());
}

void CheckJob::SortCdFolder(const QByteArray& root, const QByteArray& cdFolder) {
  PlayOrder sorter = Sorter(m_counts.lookOnly);
  sorter.SortCdFolder(root, cdFolder);
  CountFolders(sorter.Done());
}

void CheckJob::CountFolders(const PlayOrder::Counts& counts) {
  std::lock_guard lock(m_countsMutex);
  m_counts.foldersSorted += counts.sorted;
  m_counts.foldersOutOfOrder += counts.outOfOrder;
  m_counts.foldersUnsorted += counts.failed;
}

void CheckJob::RootUnreadable(int error) {
  // Each CD folder's search lists the root again: its failure is told once.
  if (CardGone() || m_rootUnread || error == 0) return;
  m_rootUnread = true;
  ReportUnreadable(cardRoot, error);
}

void CheckJob::ReportUnreadable(const QByteArray& folder, int error) {
  PostLog(QStringLiteral("Could not read folder! %1 (%2)").arg(DisplayPath(folder), FileError{error, folder}.Cause()),
          LINE_FOLDER_UNREADABLE, Subject(folder));
  ++m_counts.unreadableFolders;
}

void CheckJob::PutRightFolder(const QByteArray& folder) {
  QList<QByteArray> songs;
  {
    FileFind find(cardRoot);
    if (!find.FindFile(folder + "/*.*")) return;
    bool more;
    do {
      more = find.FindNextFile();
      const QByteArray song = FileNameOf(SongOfLeftover(find.GetFilePath()));
      if (!song.isEmpty() && !songs.contains(song)) songs << song;
    } while (more);
  }
  const bool lookOnly = m_counts.lookOnly;
  for (const QByteArray& song : songs) {
    const QString shown = DisplayPath(song);
    const QByteArray subject = Subject(folder + '/' + song);
    const Replacement::Recovery recovery = Replacement(folder + '/' + song, &keepOriginals).Recover(lookOnly);
    // A pulled card's failures are not told one by one: the run stops and says so once.
    if (!recovery.notes.isEmpty() && CardGone()) return;
    for (const TidyNote& note : recovery.notes) PostLog(note.Line(), LINE_PLAIN, subject);
    if (!recovery.found) continue;
    Recovered recovered{SongOutcome::Unrepaired, recovery.result.cause};
    if (recovery.result.Ok()) {
      recovered = {lookOnly ? SongOutcome::NeedsRepair : SongOutcome::Repaired, {}};
      PostLog((lookOnly ? QStringLiteral("Interrupted repair found! %1")
                        : QStringLiteral("Interrupted repair put right! %1"))
                  .arg(shown),
              LINE_ACTION, subject);
    } else {
      if (CardGone()) return;
      PostLog(QStringLiteral("Could not put right an interrupted repair! %1 (%2)").arg(shown, recovery.result.cause),
              LINE_OUTCOME, subject);
    }
    // One song, counted once: with its check where the walk meets it under its name, else now.
    const QByteArray path = folder + '/' + song;
    if (IsPlainFile(path)) m_recovered.insert(path, recovered);
    else SongDone(events.get(), ++m_counts.checkedFiles, recovered.outcome, subject, recovered.detail);
  }
}

void CheckJob::CheckFolder(const QByteArray& folder, std::vector<FolderId>& path) {
  WalkSteps steps;
  steps.goOn = [this] { return runFlag != 0; };
  // Before the walk lists a folder, so that a song put back under its name is met in it.
  steps.listing = [this](const QByteArray& listed) { PutRightFolder(listed); };
  // Songs in a folder that cannot be read are not checked: the user must hear of it.
  steps.unreadable = [this](const QByteArray& unread, int error) {
    if (!CardGone()) ReportUnreadable(unread, error);
  };
  steps.file = [this](const FileFind& entry) {
    if (!IsMp3Name(entry.GetFileName()) || !Wanted(entry)) return;
    if (IsHardLinked(entry)) {
      m_recovered.remove(entry.GetFilePath());  // not a song of the run: counted as a link only
      return LinkMet(entry);
    }
    // A song is met only once a worker could repair it: after a stop, no repair starts.
    if (!m_counts.lookOnly) pool.WaitForFree();
    if (runFlag != 0) CheckFile(entry.GetFileName(), entry.GetFilePath());
  };
  steps.link = [this](const FileFind& entry) {
    if (Wanted(entry)) LinkMet(entry);
  };
  WalkFolder(cardRoot, folder, path, steps);
}

void CheckJob::CheckFile(const QByteArray& name, const QByteArray& filePath) {
  const int number = ++m_counts.checkedFiles;
  const Recovered recovered = m_recovered.take(filePath);
  const QString shown = DisplayPath(name);
  const QByteArray subject = Subject(filePath);
  PostLog(QStringLiteral("checking %1").arg(shown), LINE_SONG, subject);
  SongOutcome outcome = SongOutcome::Fine;
  int kind = LINE_VERDICT;
  QString line;
  std::int64_t room = 0;
  const Result probed = probe.Probe(filePath);
  if (probed.kind == CHECK_MACOS_FILE) {
    line = QStringLiteral("not a song: macOS metadata file %1").arg(shown);
    outcome = SongOutcome::MacosFile;
  } else if (!probed.Ok()) {
    line = probed.cause.isEmpty() ? QStringLiteral("Could not read file! %1").arg(shown)
                                  : QStringLiteral("Could not read file! %1 (%2)").arg(shown, probed.cause);
    outcome = SongOutcome::Unreadable;
    kind = LINE_OUTCOME;
  } else if (const Result verdict = probe.Judge(thorough); !verdict.Ok()) {
    line = verdict.cause;
    outcome = SongOutcome::NeedsRepair;
    room = probe.RepairRoom();
  }
  probe.Release();
  if (outcome != SongOutcome::Fine) {
    // A card pulled from its reader fails every song from here on: the run stops instead.
    if (CardGone()) {
      outcome = SongOutcome::CutOff;
    } else {
      // The user sees why a file could not be opened, while the run goes on.
      if (probe.OpenFailure().errorCode != 0) Post(WM_FILE_ERROR, probe.OpenFailure().Report());
      PostLog(line, kind, subject);
    }
  }
  if (outcome == SongOutcome::MacosFile && removeMacosFiles && !m_counts.lookOnly)
    outcome = RemoveMacosFile(filePath, shown);
  if (outcome == SongOutcome::NeedsRepair && !m_counts.lookOnly) {
    RepairAside(filePath, shown, number, room, recovered);
    return;
  }
  QString detail = outcome == SongOutcome::Unreadable ? probed.cause : QString();
  recovered.Into(outcome, detail);
  SongDone(events.get(), number, outcome, subject, detail);
}

CheckJob::SongOutcome CheckJob::RemoveMacosFile(const QByteArray& filePath, const QString& shown) {
  if (FileError error; !RemoveFile(filePath, &error)) {
    PostLog(QStringLiteral("Could not remove macOS metadata file! %1 (%2)").arg(shown, error.Cause()), LINE_OUTCOME,
            Subject(filePath));
    return SongOutcome::MacosFile;
  }
  PostLog(QStringLiteral("macOS metadata file removed! %1").arg(shown), LINE_ACTION, Subject(filePath));
  return SongOutcome::MacosFileRemoved;
}

bool CheckJob::Wanted(const FileFind& entry) const {
  return onlySongs.isEmpty() || onlySongs.contains(entry.GetFilePath());
}

void CheckJob::LinkMet(const FileFind& entry) {
  if (entry.IsDirectory())
    PostLog(QStringLiteral("Linked folder left as it is! %1").arg(DisplayPath(entry.GetFilePath())), LINE_LINK,
            Subject(entry.GetFilePath()));
  else if (IsMp3Name(entry.GetFileName()))
    PostLog(QStringLiteral("Linked song left as it is! %1").arg(DisplayPath(entry.GetFileName())), LINE_LINK,
            Subject(entry.GetFilePath()));
  else return;  // like any other file that is not a song
  ++m_counts.links;
}

bool CheckJob::CardGone() {
  if (m_cardGone) return true;
  if (!m_rootKnown || !FileFind::IsFolderGone(cardRoot, m_rootId)) return false;
  m_cardGone = true;
  runFlag = 0;
  return true;
}

void CheckJob::RepairAside(const QByteArray& filePath, const QString& shown, int number, std::int64_t room,
                           const Recovered& recovered) {
  // The song's lines go into a stretch of their own; the walk goes on in the next one.
  std::shared_ptr<MessageTarget> stretch = OpenStretch();
  std::shared_ptr<MessageTarget> after = OpenStretch();
  if (events) events->Post(WM_STRETCH_END, 0);
  events = after;
  pool.Run(
      [this, filePath, shown, number, recovered, stretch, walk = thorough](SongRepair& repairer) {
        repairer.ReportTo(stretch);
        repairer.AbandonWhen(&runFlag);
        ++m_repairsUnderWay;
        QString detail;
        SongOutcome outcome = RepairSong(repairer, filePath, shown, walk, &detail);
        repairer.ReportTo(nullptr);
        recovered.Into(outcome, detail);
        SongDone(stretch.get(), number, outcome, Subject(filePath), detail);
        --m_repairsUnderWay;
        if (stretch) stretch->Post(WM_STRETCH_END, 0);
      },
      room, cardRoot);
}

CheckJob::SongOutcome CheckJob::RepairSong(SongRepair& repairer, const QByteArray& filePath, const QString& shown,
                                           bool everyFrame, QString* detail) {
  // The worker's own probe judges the song again: it must hold the decoder and the file.
  SongProbe& again = repairer.Probe();
  Result step;
  QStringList notes;  // of the tidy-up after the song is replaced
  SongOutcome outcome = SongOutcome::Repaired;
  if (!again.Probe(filePath).Ok()) {
    step = Result::Failed(QStringLiteral("the file could not be read again"));
    outcome = SongOutcome::Unrepaired;
  } else if (again.Judge(everyFrame).Ok()) {
    outcome = SongOutcome::Fine;  // replaced by a conforming file since it was judged
  } else {
    step = repairer.Reencode(&keepOriginals, &notes);
    if (!step.Ok()) outcome = SongOutcome::Unrepaired;
  }
  again.Release();
  // A card pulled after the song was replaced: what the tidy-up left, the next run tidies.
  if (!notes.isEmpty() && !CardGone())
    for (const QString& note : notes) repairer.Post(WM_CHECK_LOG, note);
  if (outcome == SongOutcome::Repaired && keepOriginals) {
    const ScratchPaths paths(filePath);
    if (IsPlainFile(paths.backup)) *detail = QFile::decodeName(FileNameOf(paths.backup));
  }
  if (outcome != SongOutcome::Unrepaired) return outcome;
  // What the removal left under way, the next run puts right; a repair given up at a stop left
  // the song as it was.
  if (step.kind == CHECK_ABANDONED || CardGone()) return SongOutcome::CutOff;
  if (again.OpenFailure().errorCode != 0) repairer.Post(WM_FILE_ERROR, again.OpenFailure().Report());
  repairer.Post(WM_CHECK_LOG,
                (step.kind == CHECK_WRITE_FAILED ? QStringLiteral("Could not write file to the card! %1 (%2)")
                                                 : QStringLiteral("Could not re-encode file! %1 (%2)"))
                    .arg(shown, step.cause),
                LINE_OUTCOME, Subject(filePath));
  *detail = step.cause;
  return outcome;
}

void CheckJob::Recovered::Into(SongOutcome& checked, QString& checkedDetail) const {
  // A trouble the check found counts, and so does a repair made after the original was put back;
  // else what putting right the interrupted repair came to.
  if (outcome == SongOutcome::Fine || (checked != SongOutcome::Fine && checked != SongOutcome::Repaired) ||
      (checked == SongOutcome::Repaired && outcome == SongOutcome::Repaired))
    return;
  checked = outcome;
  checkedDetail = detail;
}

void CheckJob::Count(SongOutcome outcome) {
  std::lock_guard lock(m_countsMutex);  // the walk and the repair workers count
  switch (outcome) {
    case SongOutcome::Fine: break;
    case SongOutcome::NeedsRepair: ++m_counts.needRepair; break;
    case SongOutcome::Repaired: ++m_counts.repaired; break;
    case SongOutcome::Unreadable: ++m_counts.unreadable; break;
    case SongOutcome::Unrepaired: ++m_counts.unrepaired; break;
    case SongOutcome::MacosFile: ++m_counts.macosFiles; break;
    case SongOutcome::MacosFileRemoved: ++m_counts.macosFilesRemoved; break;
    case SongOutcome::CutOff: ++m_counts.notChecked; break;  // Finish adds those never begun
  }
}

void CheckJob::SongDone(MessageTarget* target, int number, SongOutcome outcome, const QByteArray& song,
                        const QString& detail) {
  Count(outcome);
  if (!target) return;
  target->Post(WM_SONG_DONE, detail, int(outcome), song);
  if (outcome == SongOutcome::CutOff) return;
  const int total = m_counts.totalFiles;  // set before the first song, by the walk
  target->Post(WM_CHECK_STATUS, QStringLiteral("%1 of %2 files checked").arg(number).arg(total));
  target->Post(WM_CHECK_PROGRESS, total ? number * 1000 / total : 0);
}
