// SPDX-License-Identifier: GPL-3.0-or-later
#include "mp3/OtherAudio.h"

#include "platform/Module.h"

#include <mutex>

bool OtherAudio::Open(File& file, AudioKind kind, QString* cause) {
  if (!m_decoder) {
    // Loaded once for the process, whichever repair asks first.
    static NewOtherDecoderFunction* create = nullptr;
    static QString loadFailure;
    static std::once_flag loaded;
    std::call_once(loaded, [] {
      create = reinterpret_cast<NewOtherDecoderFunction*>(
          ModuleSymbol(OtherDecoderModule, NewOtherDecoderName, &loadFailure));
    });
    if (!create) {
      if (cause) *cause = QStringLiteral("no decoder for it could be loaded: %1").arg(loadFailure);
      return false;
    }
    m_decoder.reset(create());
  }
  m_input.file = &file;
  return m_decoder->Open(m_input, AudioKindInfo::Of(kind), cause);
}
