// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What a front end needs of the process it runs in.

#include <QByteArray>

#include <cstdio>
#include <functional>

class QObject;

// Calls `onStop` on `context`'s thread, through its event loop, each time SIGINT, SIGTERM or
// SIGHUP arrives: a front end then stops like Exit, finishing the file under way.
void OnStopSignals(QObject* context, std::function<void()> onStop);
// From now on SIGINT, SIGTERM and SIGHUP end the process at once, as they do by default.
void EndAtStopSignals();

bool IsFolder(const QByteArray& path);  // links followed
bool IsTerminal(std::FILE* stream);
// The width of the terminal `stream` writes to, in columns; 0 where it is not known.
int TerminalColumns(std::FILE* stream);
