// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Module.h"

#include <QByteArray>
#include <QStringList>

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace {
// The folder of the running program, without a final separator; empty where it cannot be told.
QByteArray ProgramFolder() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
  // readlink adds no terminator and cuts a long path silently, so a completely filled buffer is
  // taken as cut off.
  if (length <= 0 || std::size_t(length) >= sizeof path) return {};
  const QByteArray program(path, length);
  return program.left(program.lastIndexOf('/'));
}
}  // namespace

Symbol ModuleSymbol(const char* fileName, const char* symbol) {
  const QByteArray program = ProgramFolder();
  QByteArrayList folders;
  // For a program in /opt/app/tests this gives /opt/app/tests, then /opt/app; the first folder
  // that yields the symbol wins.
  if (!program.isEmpty()) folders << program << program.left(program.lastIndexOf('/'));
  folders << QByteArray(MURVEL_MODULE_DIR);
  QStringList failures;
  for (const QByteArray& folder : folders) {
    const QByteArray path = folder + '/' + fileName;
    // A folder without the module adds no failure, so an empty list at the end means it was found
    // nowhere.
    if (access(path.constData(), F_OK) != 0) continue;
    void* module = dlopen(path.constData(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      failures << QString::fromLocal8Bit(dlerror());
      continue;
    }
    // The module is never closed, as the address is valid only while it stays loaded.
    if (void* address = dlsym(module, symbol)) return {address, {}};
    failures << QString::fromLocal8Bit(dlerror());
  }
  if (failures.isEmpty()) return {nullptr, QStringLiteral("%1 is not installed").arg(QString::fromUtf8(fileName))};
  return {nullptr, failures.join(QStringLiteral("; "))};
}
