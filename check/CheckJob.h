// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A check run over the card: a worker thread walks the CD folders and judges every song,
// repair workers repair the faulty ones, and a front end hears of it through its listener.

#include "check/CheckListener.h"
#include "check/EventOrder.h"
#include "check/FolderWalk.h"
#include "check/PlayOrder.h"
#include "check/RepairPool.h"
#include "check/SongRepair.h"
#include "mp3/SongProbe.h"
#include "platform/CardLock.h"
#include "platform/FileFind.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class QObject;

class CheckJob {
public:
  CheckJob() = default;
  ~CheckJob();
  CheckJob(const CheckJob&) = delete;
  CheckJob& operator=(const CheckJob&) = delete;

  // The front end that hears the runs: `listener` is called on `receiver`'s thread, as long as
  // `receiver` lives. Once, before the first run.
  void SetListener(QObject* receiver, CheckListener* listener);

  // Accepts a run and starts the worker on it; false, and not busy, when no thread could start.
  bool StartWorker();
  // No song starts after this; a repair under way is given up, the song untouched, unless its
  // new file is complete: then it is finished whole.
  void Stop() { runFlag = 0; }
  // Repairs under way: after a stop, those being finished.
  int RepairsUnderWay() const { return m_repairsUnderWay; }
  bool IsStopping() const { return runFlag == 0; }
  // A run is under way: from StartWorker until the worker's last act.
  bool IsBusy() const { return busy; }
  // Waits for the worker's last act.
  void Wait();
  // What the last run did; complete once its listener has heard OnCheckFinished.
  const CheckSummary& Summary() const { return m_summary; }

  // The next run's settings.
  QByteArray rootPath;    // the card's root folder, as the file system names it
  bool dryRun = false;    // probe and judge only: nothing on the card is touched
  bool thorough = false;  // every frame of every song judged, not only the first
  int jobs = 1;           // songs repaired side by side
  // macOS metadata files met as songs are removed.
  bool removeMacosFiles = false;
  // Where not empty, only these songs (paths below rootPath, as the walk names them) are checked.
  QSet<QByteArray> onlySongs;
  // Every folder of a CD folder is put into play order, its entries by name.
  bool sortPlayOrder = false;
  // Read by every repair as it sets a song's original aside: a change counts from the next one.
  std::atomic<bool> keepOriginals{false};

private:
  friend struct JobAccess;  // what tests look at inside

  using SongOutcome = ::SongOutcome;

  // What putting right a song's interrupted repair came to, until the song's own check is done:
  // one song, counted once.
  struct Recovered {
    SongOutcome outcome = SongOutcome::Fine;  // Fine: nothing was put right
    QString detail;
    // The song's outcome, once its check came to `checked` with `checkedDetail`.
    void Into(SongOutcome& checked, QString& checkedDetail) const;
  };

  // The worker thread's routine: one check run over the card.
  void CheckThreadProc();
  // Posts one log line, its own copy of the text, in the walk's place in the run.
  void PostLog(const QString& text, int kind = LINE_PLAIN, const QByteArray& subject = {}) const;
  void Post(int message, const QString& text, int kind = LINE_PLAIN, const QByteArray& subject = {}) const;
  // A song's or folder's path below the card's root, as events name it.
  QByteArray Subject(const QByteArray& path) const;
  void Post(int message, int value) const;
  // A stretch of the run's events after every stretch opened so far (the walk thread only).
  std::shared_ptr<MessageTarget> OpenStretch();

  // The counting pass and the checking pass, on the card the run holds.
  void CheckCard(const QByteArray& root);
  // The counting pass: the songs of the CD folders; each folder that cannot be read adds 1 to `unread`.
  int CountSongs(const QByteArray& root, int& unread) const;
  // The walk of one run, on the worker thread.
  void CheckCdFolder(const QByteArray& root, int digit);
  // A sorter that tells its lines in the run's log and stops with the card.
  PlayOrder Sorter(bool lookOnly);
  // Finishes what an interrupted sort left in the root and the CD folders, before anything else.
  void RecoverSorts(const QByteArray& root);
  // The play order of a CD folder's folders, put right or, looking only, judged.
  void SortCdFolder(const QByteArray& root, const QByteArray& cdFolder);
  void CountFolders(const PlayOrder::Counts& counts);
  void CheckFolder(const QByteArray& folder, std::vector<FolderId>& path);
  // A folder that could not be listed to its end: its line, and its count.
  void ReportUnreadable(const QByteArray& folder, int error);
  // The same for the card's root, once in a run, however many CD folders' searches meet it.
  void RootUnreadable(int error);
  // Puts right what interrupted re-encodings left in the folder, before its songs are judged.
  void PutRightFolder(const QByteArray& folder);
  void CheckFile(const QByteArray& name, const QByteArray& filePath);
  // Removes a macOS metadata file that the probe found where a song was, and says so.
  SongOutcome RemoveMacosFile(const QByteArray& filePath, const QString& shown);
  // Hands a faulty song to a free repair worker; its lines keep their place in the log.
  void RepairAside(const QByteArray& filePath, const QString& shown, int number, std::int64_t room,
                   const Recovered& recovered);
  // Judges the song again with a repair worker's probe, and repairs it if it is still faulty;
  // `detail` gets the cause of a failure, or the name the original is kept as.
  SongOutcome RepairSong(SongRepair& repairer, const QByteArray& filePath, const QString& shown, bool everyFrame,
                         QString* detail);
  // Whether the card was removed since the run began: asked after a failure, by the walk and
  // the repairs alike. The first time, the run stops; its failures are not reported one by one.
  bool CardGone();
  // Whether the walk checks this entry: every one, or those of onlySongs.
  bool Wanted(const FileFind& entry) const;
  // A link in a CD folder, left as it is: a line for one that leads to a song or a folder.
  void LinkMet(const FileFind& entry);
  // Counts what became of a song: the one place where the walk and the repairs count.
  void Count(SongOutcome outcome);
  // The song numbered `number` of the run came to `outcome`: counted, and told with `detail`
  // (WM_SONG_DONE) and the overall state.
  void SongDone(MessageTarget* target, int number, SongOutcome outcome, const QByteArray& song,
                const QString& detail = {});
  // The run is over: the summary is taken, the worker makes its last act and the listener
  // hears of it.
  void Finish();

  std::atomic<int> runFlag{0};    // 1: the run may go on; 0: stop
  std::atomic<bool> busy{false};  // a run is under way
  std::atomic<int> m_repairsUnderWay{0};
  std::thread threadHandle;
  std::shared_ptr<MessageTarget> dialog;
  SongProbe probe;           // the walk's
  QByteArray cardRoot;       // the root of the run under way, without a final separator
  FolderId m_rootId;         // the root as the run began on it
  bool m_rootKnown = false;  // whether that could be told
  std::atomic<bool> m_cardGone{false};
  bool m_rootUnread = false;  // the root's failure to be listed has been told
  CardLock m_cardLock;        // held from the run's start until its last repair has ended
  // Songs whose interrupted repair was put right, by path, until the walk checks them.
  QHash<QByteArray, Recovered> m_recovered;
  std::mutex m_countsMutex;  // over the songs' outcomes in m_counts
  CheckSummary m_counts;     // the run under way's
  CheckSummary m_summary;    // the last finished run's

  // The run's events in the order of a song-by-song check: the walk posts into its stretch,
  // each repair into one of its own.
  std::shared_ptr<EventOrder> order;
  std::size_t m_stretches = 0;
  std::shared_ptr<MessageTarget> events;
  RepairPool pool;
};

// The MP3 files in a folder and all folders below it, on the card at `root`, with each song an
// interrupted re-encoding left without its name; folders on `path` are not entered again.
// Each folder that cannot be read adds 1 to `unread`.
int CountMp3Files(const QByteArray& root, const QByteArray& folder, std::vector<FolderId>& path, int& unread);
