// SPDX-License-Identifier: GPL-3.0-or-later
// The events between the worker and the window: order, ownership of texts, a receiver that
// goes away while events are still on their way, and the order kept for songs repaired side by
// side whatever order their repairs end in.

#include "check/EventOrder.h"
#include "mp3/CheckMessages.h"

#include <QEventLoop>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

// What the receiver saw of one event.
struct Seen {
  int message = 0;
  QString text;
  int value = 0;
  bool operator==(const Seen&) const = default;
};

const int Messages[] = {WM_CHECK_LOG,      WM_CHECK_ALERT, WM_CHECK_STATUS,
                        WM_CHECK_PROGRESS, WM_FILE_STATUS, WM_FILE_PROGRESS};

bool CarriesValue(int message) {
  return message == WM_CHECK_PROGRESS || message == WM_FILE_PROGRESS;
}

// A plain receiver object on this thread that records the events it is handed.
struct Receiver {
  std::unique_ptr<QObject> object = std::make_unique<QObject>();
  std::vector<Seen> seen;
  int offThread = 0;  // events handled on another thread than the receiver's
  std::shared_ptr<MessageTarget> target = MessageTarget::For(object.get(), [this](const RunEvent& e) {
    if (QThread::currentThread() != object->thread()) ++offThread;
    seen.push_back({e.message, e.text, e.value});
  });
};

// Destroys a receiver object when the n-th queued call reaches it, before it is handled
// (deleting the object inside its own event filter is allowed when the filter returns true).
struct Destroyer : QObject {
  Destroyer(std::unique_ptr<QObject>& owner, int n) : m_owner(owner), m_left(n) { owner->installEventFilter(this); }
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() != QEvent::MetaCall || --m_left > 0) return false;
    m_owner.reset();
    return true;
  }

private:
  std::unique_ptr<QObject>& m_owner;
  int m_left;
};

// Runs `work` on a worker thread while this thread keeps handling events, until it is done.
void OnWorker(const std::function<void()>& work) {
  QEventLoop loop;
  std::thread worker([&] {
    work();
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  loop.exec();
  worker.join();
}

}  // namespace

class TestMessages : public QObject {
  Q_OBJECT

private slots:
  void messageNumbers_data() {
    QTest::addColumn<int>("message");
    QTest::addColumn<int>("number");
    QTest::newRow("WM_CHECK_LOG") << int(WM_CHECK_LOG) << 0x8000;
    QTest::newRow("WM_CHECK_ALERT") << int(WM_CHECK_ALERT) << 0x8001;
    QTest::newRow("WM_CHECK_STATUS") << int(WM_CHECK_STATUS) << 0x8002;
    QTest::newRow("WM_CHECK_PROGRESS") << int(WM_CHECK_PROGRESS) << 0x8003;
    QTest::newRow("WM_FILE_STATUS") << int(WM_FILE_STATUS) << 0x8004;
    QTest::newRow("WM_FILE_PROGRESS") << int(WM_FILE_PROGRESS) << 0x8005;
  }

  void messageNumbers() {
    QFETCH(int, message);
    QFETCH(int, number);
    QCOMPARE(message, number);
    QCOMPARE(WM_APP, 0x8000);
  }

  void postingOrderAcrossThreads() {
    Receiver receiver;
    std::vector<Seen> posted;
    std::atomic<int> refused{0};
    OnWorker([&] {
      unsigned state = 1;  // an irregular mix of the six kinds
      for (int i = 0; i < 6000; ++i) {
        state = state * 1103515245u + 12345u;
        const int message = Messages[(state >> 16) % 6];
        // Values are carried as they are: negative and above 1000 too.
        Seen event{message, CarriesValue(message) ? QString() : QStringLiteral("line %1").arg(i),
                   CarriesValue(message) ? i - 3000 : 0};
        const bool ok = CarriesValue(message) ? receiver.target->Post(message, event.value)
                                              : receiver.target->Post(message, event.text);
        if (!ok) ++refused;
        posted.push_back(event);
      }
    });
    QCoreApplication::sendPostedEvents();
    QCOMPARE(refused.load(), 0);
    QCOMPARE(receiver.offThread, 0);
    QCOMPARE(receiver.seen.size(), posted.size());
    for (std::size_t i = 0; i < posted.size(); ++i)
      QVERIFY2(receiver.seen[i] == posted[i], qPrintable(QStringLiteral("event %1").arg(i)));
  }

  void textOutlivesSendersBuffer() {
    Receiver receiver;
    OnWorker([&] {
      QString changed = QStringLiteral("first text");
      receiver.target->Post(WM_CHECK_LOG, changed);
      changed[0] = QLatin1Char('X');
      changed.append(QStringLiteral(" and more"));

      auto freed = std::make_unique<QString>(QStringLiteral("freed text"));
      receiver.target->Post(WM_CHECK_STATUS, *freed);
      freed.reset();

      // A text over the sender's own buffer, overwritten and then released after posting.
      auto buffer = std::make_unique<std::array<QChar, 16>>();
      buffer->fill(QLatin1Char('b'));
      receiver.target->Post(WM_FILE_STATUS, QString::fromRawData(buffer->data(), int(buffer->size())));
      buffer->fill(QLatin1Char('Z'));
      buffer.reset();
    });
    QCoreApplication::sendPostedEvents();
    const std::vector<Seen> expected = {{WM_CHECK_LOG, QStringLiteral("first text"), 0},
                                        {WM_CHECK_STATUS, QStringLiteral("freed text"), 0},
                                        {WM_FILE_STATUS, QString(16, QLatin1Char('b')), 0}};
    QCOMPARE(receiver.seen.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) QCOMPARE(receiver.seen[i].text, expected[i].text);
  }

  void receiverDestroyedWithEventsQueued() {
    auto receiver = std::make_unique<Receiver>();
    std::weak_ptr<MessageTarget> target = receiver->target;
    std::shared_ptr<MessageTarget> sender = receiver->target;
    std::thread worker([&] {
      for (int i = 0; i < 1000; ++i) {
        sender->Post(WM_CHECK_LOG, QStringLiteral("queued line %1").arg(i));
        sender->Post(WM_FILE_PROGRESS, i);
      }
    });
    worker.join();
    receiver->target.reset();
    receiver->object.reset();  // with 2000 events still queued for it
    QCoreApplication::sendPostedEvents();
    QVERIFY(receiver->seen.empty());

    QVERIFY(!sender->Post(WM_CHECK_LOG, QStringLiteral("too late")));
    QVERIFY(!sender->Post(WM_CHECK_PROGRESS, 1000));
    // The dropped events went with the receiver: nothing of them holds the target any more.
    sender.reset();
    QVERIFY(target.expired());
  }

  void receiverDestroyedWhilePosting() {
    auto receiver = std::make_unique<Receiver>();
    std::weak_ptr<MessageTarget> target = receiver->target;
    std::shared_ptr<MessageTarget> sender = receiver->target;
    receiver->target.reset();
    std::atomic<int> accepted{0};
    std::atomic<bool> acceptedAfterRefusal{false};
    // The receiver goes while the worker is still posting, once it has handled a hundred events.
    Destroyer destroyer(receiver->object, 101);
    std::thread worker([&] {
      bool refused = false;
      for (int i = 0; i < 1000000 && !refused; ++i) {
        if (sender->Post(WM_CHECK_LOG, QStringLiteral("line %1").arg(i))) ++accepted;
        else refused = true;
      }
      acceptedAfterRefusal = sender->Post(WM_CHECK_LOG, QStringLiteral("after"));
    });
    while (receiver->object && accepted < 1000000) QCoreApplication::processEvents(QEventLoop::AllEvents);
    worker.join();
    QCoreApplication::sendPostedEvents();
    QVERIFY(!receiver->object);
    QCOMPARE(receiver->seen.size(), std::size_t(100));
    QVERIFY(!acceptedAfterRefusal);
    sender.reset();
    QVERIFY(target.expired());
  }

  // Three faulty songs repaired side by side: the walk's stretches 0, 2, 4, 6 and the repairs'
  // 1, 3, 5. The walk posts all of its events first; the repairs' events then arrive
  // interleaved, and the repairs end in the order of the row.
  void repairsEndingInAnyOrder_data() {
    QTest::addColumn<std::vector<int>>("endOrder");
    QTest::addColumn<bool>("alert");
    std::vector<int> order{0, 1, 2};
    do {
      QString name;
      for (int song : order) name += QChar(u'a' + song);
      QTest::newRow(qPrintable(name)) << order << false;
      QTest::newRow(qPrintable(name + QStringLiteral(" with an alert"))) << order << true;
    } while (std::next_permutation(order.begin(), order.end()));
  }

  void repairsEndingInAnyOrder() {
    QFETCH(std::vector<int>, endOrder);
    QFETCH(bool, alert);
    std::vector<Seen> shown;
    EventOrder order([&](const RunEvent& e) { shown.push_back({e.message, e.text, e.value}); });
    auto post = [&](std::size_t stretch, int message, const QString& text = {}, int value = 0) {
      order.Receive(stretch, {message, text, value, LINE_PLAIN, {}});
    };
    const QString songs[] = {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};

    // What a song-by-song check shows, line by line.
    QStringList expected;
    for (int song = 0; song < 3; ++song) {
      post(2 * song, WM_CHECK_LOG, QStringLiteral("checking %1").arg(songs[song]));
      post(2 * song, WM_CHECK_LOG, QStringLiteral("High Bitrate"));
      expected << QStringLiteral("checking %1").arg(songs[song]) << QStringLiteral("High Bitrate");
      if (alert && song == 1) {
        post(2 * song, WM_CHECK_ALERT, QStringLiteral("WARNING! Two folders start with the same number!"));
        expected << QStringLiteral("WARNING! Two folders start with the same number!");
      }
      expected << QStringLiteral("repaired %1").arg(songs[song]);
      post(2 * song, WM_STRETCH_END);
    }
    post(6, WM_CHECK_LOG, QStringLiteral("Check finished!"));
    expected << QStringLiteral("Check finished!");

    // Each repair: its status, 100 steps of progress, a line, the overall state, its end.
    int step[3] = {0, 0, 0};
    auto advance = [&](int song) {
      const std::size_t stretch = 2 * std::size_t(song) + 1;
      if (step[song] == 0) post(stretch, WM_FILE_STATUS, QStringLiteral("decoding file..."));
      if (step[song] < 100) post(stretch, WM_FILE_PROGRESS, {}, step[song] * 10);
      if (step[song] == 100) {
        post(stretch, WM_CHECK_LOG, QStringLiteral("repaired %1").arg(songs[song]));
        post(stretch, WM_CHECK_STATUS, QStringLiteral("%1 of 3 files checked").arg(song + 1));
        post(stretch, WM_CHECK_PROGRESS, {}, (song + 1) * 1000 / 3);
        post(stretch, WM_STRETCH_END);
      }
      ++step[song];
    };
    for (int round = 0; round < 100; ++round)
      for (int song = 0; song < 3; ++song) advance(song);
    for (int song : endOrder) advance(song);
    post(6, WM_STRETCH_END);

    QStringList lines;
    int lastOverall = -1;
    for (const Seen& e : shown) {
      if (!IsState(e.message)) lines << e.text;
      // The overall bar never goes back.
      if (e.message != WM_CHECK_PROGRESS) continue;
      QVERIFY(e.value >= lastOverall);
      lastOverall = e.value;
    }
    QCOMPARE(lines, expected);
    QCOMPARE(lastOverall, 1000);
    QCOMPARE(shown.back().text, QStringLiteral("Check finished!"));
    const auto statuses =
        std::count_if(shown.begin(), shown.end(), [](const Seen& e) { return e.message == WM_CHECK_STATUS; });
    QCOMPARE(statuses, 3);
    // The oldest repair's progress shows step by step; a repair that waited, only its last step.
    const auto progress =
        std::count_if(shown.begin(), shown.end(), [](const Seen& e) { return e.message == WM_FILE_PROGRESS; });
    QCOMPARE(progress, 100 + 1 + 1);
  }
};

QTEST_GUILESS_MAIN(TestMessages)
#include "tst_messages.moc"
