// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What a front end needs of the process it runs in.

#include <QByteArray>
#include <QString>

#include <cstdio>
#include <functional>

class QObject;

// Calls `onStop` on `context`'s thread, through its event loop, each time SIGINT, SIGTERM or
// SIGHUP arrives: a front end then stops like Exit, finishing the file under way.
void OnStopSignals(QObject* context, std::function<void()> onStop);
// From now on SIGINT, SIGTERM and SIGHUP end the process at once, as they do by default.
void EndAtStopSignals();

// Why `path` (links followed) is no folder to work in, as words to follow its name: "does not
// exist", "cannot be reached: FOLDER cannot be entered (CAUSE)", "is not a folder"; empty where it
// is a folder that can be entered.
QString WhyNotAFolder(const QByteArray& path);
bool IsTerminal(std::FILE* stream);
// The width of the terminal `stream` writes to, in columns; 0 where it is not known.
int TerminalColumns(std::FILE* stream);
