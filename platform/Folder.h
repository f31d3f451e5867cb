// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Folders by their real path bytes: made, removed and written through to the device, for the
// moves that put a folder's entries into play order.

#include "platform/File.h"

#include <QByteArray>

#include <cstdint>

bool MakeFolder(const QByteArray& path, FileError* error);
// Removes an empty folder.
bool RemoveFolder(const QByteArray& path, FileError* error);
// Writes the folder's own entries through to the device, so that what was made, moved into it
// or removed from it lasts.
bool SyncFolder(const QByteArray& folder, FileError* error);
// Whether a folder is at the path; a link is not followed.
bool IsPlainFolder(const QByteArray& path);
// Whether anything, a dangling link included, is at the path.
bool Exists(const QByteArray& path);
// The file system's unit of allocation (a cluster on a card); 4096 where it cannot be told.
std::int64_t AllocationUnit(const QByteArray& folder);
