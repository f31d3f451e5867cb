// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What kind of device a folder lies on: a memory card or other removable device, or a disk of
// the machine's own.

#include <QByteArray>

// Whether the folder at `path` lies on a memory card or other removable device: the block
// device under its file system is marked removable or hangs on a USB or MMC bus. A loop device
// or a FUSE file system reads as what its backing file or device lies on. False where it
// cannot be told.
bool IsOnRemovableDevice(const QByteArray& path);

// Whether the songs of a folder that is not on a card may be re-encoded in place without a
// question: MURVEL_REPAIR_OFF_CARD=1, for copies of cards on a disk and for tests.
bool RepairOffCardWithoutAsking();
