// SPDX-License-Identifier: GPL-2.0-or-later
// What the RtMidi backend asks its systems: whether the ALSA sequencer is there, and which
// ports of other clients there are, under the names the lists show.
#include <alsa/asoundlib.h>
#include <unistd.h>

#include "platform/backends/rtmidi/RtMidiState.h"

namespace plat::rtmidi {

// ---- the lists --------------------------------------------------------------------------------

bool RtMidiBackend::State::IsOwnPort(const std::string& port) const {
  if (port.compare(0, clientName.size(), clientName) != 0) return false;
  if (port.size() == clientName.size()) return true;
  const char next = port[clientName.size()];
  return next == ':' || next == '-';
}

void RtMidiBackend::State::TakeSnapshot(bool input) {
  Connect();
  if (input) {
    inSnapshot = Entries(inLister.get());
    inSnapshotTaken = true;
  } else {
    outSnapshot = Entries(outLister.get());
    outSnapshotTaken = true;
  }
}

const std::vector<Entry>& RtMidiBackend::State::Snapshot(bool input) {
  if (!(input ? inSnapshotTaken : outSnapshotTaken)) TakeSnapshot(input);
  return input ? inSnapshot : outSnapshot;
}

// ---- choice of system -------------------------------------------------------------------------

bool AlsaSequencerPresent() {
  // RtMidi's ALSA constructor throws without a sequencer instead of falling back.
  if (access("/dev/snd/seq", R_OK | W_OK) != 0) return false;
  SilenceMidiSystems();
  snd_seq_t* seq = nullptr;
  if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) return false;
  snd_seq_close(seq);
  return true;
}

}  // namespace plat::rtmidi
