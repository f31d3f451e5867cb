// SPDX-License-Identifier: GPL-3.0-or-later
#include "mp3/OtherAudio.h"

#include "platform/Module.h"

#include <mutex>

// Opens a song through a decoder made by the loaded module on first use and then kept, so later
// songs reopen the same one.
Result OtherAudio::Open(File& file, AudioKind kind) {
  if (!m_decoder) {
    // Loaded once for the process, whichever repair asks first.
    static Symbol create;
    static std::once_flag loaded;
    std::call_once(loaded, [] { create = ModuleSymbol(OtherDecoderModule, NewOtherDecoderName); });
    // A failed load stays failed: call_once does not run again, and every later call reports this
    // cause.
    if (!create.address)
      return Result::Failed(QStringLiteral("no decoder for it could be loaded: %1").arg(create.cause));
    m_decoder.reset(reinterpret_cast<NewOtherDecoderFunction*>(create.address)());
  }
  m_input.file = &file;
  return m_decoder->Open(m_input, AudioKindInfo::Of(kind));
}
