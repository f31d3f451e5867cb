// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Code of Murvel's own that is loaded only when needed, from a module installed with it.

#include <QString>

// A symbol of a loaded module: its address, or null and why there is none.
struct Symbol {
  void* address = nullptr;
  QString cause;
};
// `symbol` in the module `fileName`, loaded (and kept) from beside the running program, from the
// folder above it (a build's tests and tools), or from Murvel's own library folder.
Symbol ModuleSymbol(const char* fileName, const char* symbol);
