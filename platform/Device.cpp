// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Device.h"

#include <QFile>
#include <QList>

#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {
constexpr int MaxDepth = 4;  // an image on a device under an image on ...: enough for any card

QByteArray ReadSmall(const QByteArray& path) {
  QFile file(QFile::decodeName(path));
  return file.open(QIODevice::ReadOnly) ? file.read(4096).trimmed() : QByteArray();
}

// A field of /proc/self/mountinfo, whose spaces, tabs, line breaks and backslashes are octal escapes.
QByteArray Unescaped(const QByteArray& field) {
  QByteArray text;
  for (qsizetype i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      bool ok = false;
      const int c = field.mid(i + 1, 3).toInt(&ok, 8);
      if (ok) {
        text += char(c);
        i += 3;
        continue;
      }
    }
    text += field[i];
  }
  return text;
}

// The type and source of the file system mounted from `device`.
bool MountOf(dev_t device, QByteArray* type, QByteArray* source) {
  QFile mounts(QStringLiteral("/proc/self/mountinfo"));
  if (!mounts.open(QIODevice::ReadOnly)) return false;
  const QByteArray wanted = QByteArray::number(major(device)) + ':' + QByteArray::number(minor(device));
  for (const QByteArray& line : mounts.readAll().split('\n')) {
    const QList<QByteArray> fields = line.split(' ');
    const qsizetype dash = fields.indexOf("-");
    if (fields.size() < 5 || fields[2] != wanted || dash < 0 || dash + 2 >= fields.size()) continue;
    *type = fields[dash + 1];
    *source = Unescaped(fields[dash + 2]);
    return true;
  }
  return false;
}

bool OnRemovable(const QByteArray& path, int depth);

bool BlockDeviceRemovable(dev_t device, int depth) {
  const QByteArray link =
      "/sys/dev/block/" + QByteArray::number(major(device)) + ':' + QByteArray::number(minor(device));
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(link.constData(), nullptr), &std::free);
  if (!real) return false;
  const QByteArray sys(real.get());
  // A loop device is what its image lies on.
  if (const QByteArray backing = ReadSmall(sys + "/loop/backing_file"); !backing.isEmpty())
    return OnRemovable(backing, depth + 1);
  if (sys.contains("/usb") || sys.contains("/mmc")) return true;
  // A partition has no flag of its own: its disk's counts.
  QByteArray removable = ReadSmall(sys + "/removable");
  if (removable.isEmpty()) removable = ReadSmall(sys.left(sys.lastIndexOf('/')) + "/removable");
  return removable == "1";
}

bool OnRemovable(const QByteArray& path, int depth) {
  struct stat st {};
  if (depth > MaxDepth || ::stat(path.constData(), &st) != 0) return false;
  if (major(st.st_dev) != 0) return BlockDeviceRemovable(st.st_dev, depth);
  // No block device of its own: a FUSE file system is what its source is, a device or an image.
  QByteArray type, source;
  if (!MountOf(st.st_dev, &type, &source) || !type.startsWith("fuse") || !source.startsWith('/')) return false;
  struct stat backing {};
  if (::stat(source.constData(), &backing) != 0) return false;
  if (S_ISBLK(backing.st_mode)) return BlockDeviceRemovable(backing.st_rdev, depth);
  return S_ISREG(backing.st_mode) && OnRemovable(source, depth + 1);
}
}  // namespace

bool IsOnRemovableDevice(const QByteArray& path) {
  return OnRemovable(path, 0);
}

bool RepairOffCardWithoutAsking() {
  return qEnvironmentVariable("MURVEL_REPAIR_OFF_CARD") == QLatin1String("1");
}
