// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Code of Murvel's own that is loaded only when needed, from a module installed with it.

#include <QString>

// The address of `symbol` in the module `fileName`, loaded (and kept) from beside the running
// program, from the folder above it (a build's tests and tools), or from Murvel's own library
// folder; null, with the cause, where none of them has it.
struct Symbol {
  void* address = nullptr;
  QString cause;  // why there is none
};
Symbol ModuleSymbol(const char* fileName, const char* symbol);
