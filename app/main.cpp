// SPDX-License-Identifier: GPL-3.0-or-later
// murvel: the desktop program.

#include "app/MurvelApp.h"

#include "platform/File.h"

#include "MurvelVersion.h"

#include <QFileInfo>
#include <QList>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <mutex>

namespace {
const char* const Usage = "Usage: murvel [FOLDER | --help | --version]\n";

// Qt's messages while the application connects to the display: held back, since without a
// display Qt would print three lines of advice that does not apply and abort.
struct StartMessage {
  QtMsgType type;
  QByteArray category, file, function, text;
  int line;
};
std::mutex startMutex;
QList<StartMessage> startMessages;
QtMessageHandler previousHandler = nullptr;
bool platformChosen = false;  // with -platform or QT_QPA_PLATFORM, rather than the desktop's display

void HoldStartMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  const std::lock_guard lock(startMutex);
  if (type != QtFatalMsg) {
    startMessages.append({type, context.category, context.file, context.function, text.toUtf8(), context.line});
    return;
  }
  // The platform plugin could not start: one line that says why and where to turn instead.
  QString cause = startMessages.isEmpty() ? text.section(u'\n', 0, 0) : QString::fromUtf8(startMessages.first().text);
  if (!platformChosen && qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
    cause = QStringLiteral("no display (DISPLAY is not set)");
  std::fprintf(stderr, "murvel: cannot show the window: %s; murvel-cli checks a card in a terminal\n",
               qPrintable(cause));
  std::fflush(stderr);
  std::_Exit(1);
}

// The messages held back while the application started, told as they would have been.
void ReleaseStartMessages() {
  qInstallMessageHandler(previousHandler);
  const std::lock_guard lock(startMutex);
  for (const StartMessage& m : std::as_const(startMessages)) {
    const QMessageLogContext context(m.file.constData(), m.line, m.function.constData(), m.category.constData());
    qt_message_output(m.type, context, QString::fromUtf8(m.text));
  }
  startMessages.clear();
}
}  // namespace

int main(int argc, char* argv[]) {
  // Answered before the application starts, so that they work without a display; every other
  // argument is Qt's own (-platform, -style, ...) or the card's folder.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("murvel " MURVEL_VERSION);
    return 0;
  }
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(Usage, stdout);
    std::puts(
        "Checks and repairs the music card of the RK410 and RK520 MP3 players in a window;\n"
        "FOLDER, the card's root folder, is then chosen already.\n"
        "murvel-cli does the same without a window. See murvel(1).");
    return 0;
  }
  platformChosen = !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
  for (int i = 1; i < argc; ++i) platformChosen = platformChosen || std::strcmp(argv[i], "-platform") == 0;
  previousHandler = qInstallMessageHandler(HoldStartMessage);
  CMurvelApp app(argc, argv);
  ReleaseStartMessages();
  // Qt speaks UTF-8 whatever the locale, the X library only in a UTF-8 locale: in another it
  // would hand the window manager the caption's dash as three wrong characters.
  if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
  // What Qt has left of the arguments: the card, if any.
  const QStringList arguments = app.arguments().mid(1);
  QString card;
  if (arguments.size() > 1) {
    std::fputs(Usage, stderr);
    return 2;
  }
  if (!arguments.isEmpty()) {
    const QFileInfo folder(arguments.first());
    if (!folder.isDir()) {
      std::fprintf(stderr, "murvel: %s: not a folder\n", qPrintable(DisplayText(arguments.first())));
      return 2;
    }
    card = folder.absoluteFilePath();
  }
  // The main window is the whole program: there is no message loop after it.
  app.InitInstance(card);
  return 0;
}
