// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A song read through one window that follows the reader along it: few reads, and on a card
// through FUSE each one a round trip to the file system's daemon.

#include "platform/File.h"

#include <cstdint>
#include <cstring>
#include <vector>

class FileWindow {
public:
  // The bytes the window holds: enough for a chain of the longest frames many times over.
  static constexpr std::size_t Size = 65536;

  // Reads `file` through `buffer`.
  FileWindow(File& file, std::vector<unsigned char>& buffer) : m_file(file), m_buffer(buffer) { m_buffer.resize(Size); }

  // The bytes of the file from `at` on, `need` of them unless the file ends first; `got` says
  // how many. Null when the file cannot be read.
  const unsigned char* At(std::uint64_t at, std::size_t need, std::size_t* got) {
    const std::uint64_t end = m_start + m_length;
    if (m_seek || at < m_start || at > end || (at + need > end && !m_toTheEnd)) {
      // The bytes from `at` on stay; the rest of the window is read after them.
      std::size_t kept = 0;
      if (!m_seek && at >= m_start && at <= end) {
        kept = std::size_t(end - at);
        std::memmove(m_buffer.data(), m_buffer.data() + (at - m_start), kept);
      } else if (!m_file.Seek(at)) {
        return nullptr;
      }
      m_seek = false;
      m_start = at;
      m_length = kept;
      m_toTheEnd = false;
      while (m_length < m_buffer.size()) {
        const std::int64_t n = m_file.Read(m_buffer.data() + m_length, m_buffer.size() - m_length);
        if (n < 0) {
          m_seek = true;
          return nullptr;
        }
        if (n == 0) {
          m_toTheEnd = true;
          break;
        }
        m_length += std::size_t(n);
      }
    }
    *got = std::size_t(m_start + m_length - at);
    return m_buffer.data() + (at - m_start);
  }

  // The window holds the file's last byte: what At gave runs to the file's end.
  bool ToTheEnd() const { return m_toTheEnd; }

private:
  File& m_file;
  std::vector<unsigned char>& m_buffer;
  std::uint64_t m_start = 0;  // the window's first byte in the file
  std::size_t m_length = 0;   // bytes in the window
  bool m_seek = true;         // the file is not where the window ends
  bool m_toTheEnd = false;
};
