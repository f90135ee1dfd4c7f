// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/backends/common/SystemMidiBackend.h"

#if defined(BRASQUEL_HAVE_JACK)
#include "platform/backends/jack/JackMidiBackend.h"
#endif
#if defined(BRASQUEL_HAVE_RTMIDI)
#include "platform/backends/rtmidi/RtMidiBackend.h"
#endif

namespace plat {

std::shared_ptr<MidiBackend> MakeSystemMidiBackend() {
  // JACK first: where both run, JACK's clients are the ones a JACK set-up patches.
#if defined(BRASQUEL_HAVE_JACK)
  if (jack::ServerRunning()) return std::make_shared<jack::JackMidiBackend>();
#endif
#if defined(BRASQUEL_HAVE_RTMIDI)
  if (rtmidi::AlsaSequencerPresent()) {
    return std::make_shared<rtmidi::RtMidiBackend>(rtmidi::MidiSystem::Alsa);
  }
#endif
  return nullptr;
}

}  // namespace plat
