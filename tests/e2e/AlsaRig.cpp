// SPDX-License-Identifier: GPL-2.0-or-later
#include "e2e/AlsaRig.h"

#include <alsa/asoundlib.h>
#include <poll.h>

#include <cstring>

#include "platform/MidiService.h"
#include "platform/backends/rtmidi/RtMidiBackend.h"

namespace e2e {

namespace {

// Room for the longest message a case sends, sysex included.
constexpr long kEncoderBytes = 1 << 16;

}  // namespace

// The qualified name is needed: a bare call would find this function itself and never return.
bool AlsaSequencerPresent() {
  return plat::rtmidi::AlsaSequencerPresent();
}

// Opens the client, makes its ports, then starts the receiving thread. ok_ is set at the very end,
// so a return on the way never sets it, and the destructor releases whatever had been made by
// then.
AlsaPeer::AlsaPeer(const std::string& name, Ports ports) : name_(name) {
  if (snd_seq_open(&seq_, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0) {
    // Null tells the destructor that there is no handle to close.
    seq_ = nullptr;
    return;
  }
  snd_seq_set_client_name(seq_, name.c_str());
  // Receive knows the peer's own echoes by this id, and WaitDelivered addresses them with it.
  client_ = snd_seq_client_id(seq_);
  const unsigned type = SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION;
  if (ports.out) {
    // Capabilities are named from the other clients' side: they read from "out" and write to "in".
    out_ = snd_seq_create_simple_port(seq_, "out",
                                      SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ, type);
    if (out_ < 0) return;
  }
  // The "in" port also takes the peer's own echo (WaitDelivered), so every peer has one, but
  // only a recording peer lets others subscribe to it and is listed as a device.
  const unsigned inCaps =
      ports.in ? SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE : SND_SEQ_PORT_CAP_WRITE;
  in_ = snd_seq_create_simple_port(seq_, ports.in ? "in" : "echo", inCaps,
                                   ports.in ? type : SND_SEQ_PORT_TYPE_APPLICATION);
  if (in_ < 0) return;
  if (snd_midi_event_new(kEncoderBytes, &encoder_) < 0) {
    encoder_ = nullptr;
    return;
  }
  snd_seq_set_output_buffer_size(seq_, kEncoderBytes * 2);
  snd_seq_set_input_buffer_size(seq_, kEncoderBytes * 2);
  // Started after the handle, the id, the ports and the buffer sizes are set, because Receive uses
  // the handle and id without a lock.
  receiver_ = std::thread([this] { Receive(); });
  ok_ = true;
}

// The order matters: the thread uses seq_ until it is joined, so the handle is closed last. Its
// poll returns after at most 50 ms without events, which is when it sees stop_. After an early
// return from the constructor there is no thread to join.
AlsaPeer::~AlsaPeer() {
  stop_.store(true);
  if (receiver_.joinable()) receiver_.join();
  if (encoder_ != nullptr) snd_midi_event_free(encoder_);
  if (seq_ != nullptr) snd_seq_close(seq_);
}

// Turns raw MIDI bytes into sequencer events and sends each as soon as it is complete, so several
// messages in one call go out one after another. True means that at least one event went out and
// none failed; empty input or an unfinished message gives false. After a failure part way, the
// earlier events have already gone.
bool AlsaPeer::Output(const std::uint8_t* bytes, std::size_t size) {
  // Drops a half message or running status left by the last call, so each call must begin with a
  // status byte.
  snd_midi_event_reset_encode(encoder_);
  std::size_t done = 0;
  bool sent = false;
  while (done < size) {
    snd_seq_event_t event;
    snd_seq_ev_clear(&event);
    const long used =
        snd_midi_event_encode(encoder_, bytes + done, static_cast<long>(size - done), &event);
    if (used <= 0) return false;
    done += static_cast<std::size_t>(used);
    if (event.type == SND_SEQ_EVENT_NONE) continue;  // not complete yet
    snd_seq_ev_set_source(&event, out_);
    // Addressed to whoever subscribes to the "out" port, and with no queue, so the event is
    // delivered at once rather than at a scheduled time.
    snd_seq_ev_set_subs(&event);
    snd_seq_ev_set_direct(&event);
    if (snd_seq_event_output_direct(seq_, &event) < 0) return false;
    sent = true;
  }
  return sent;
}

// A failure is only counted, so a case has to look at that count to notice it.
void AlsaPeer::Send(Bytes message) {
  if (!Output(message.data(), message.size())) unsendable_.fetch_add(1);
}

void AlsaPeer::SendClocks(std::size_t count) {
  const std::uint8_t clock = 0xF8;
  for (std::size_t i = 0; i < count; ++i) {
    {
      // Stamped before it goes out: a note it causes is received after.
      std::lock_guard lock(mutex_);
      clockStamps_.push_back(NextStamp());
    }
    if (!Output(&clock, 1)) unsendable_.fetch_add(1);
  }
}

std::vector<std::uint64_t> AlsaPeer::ClockStamps() const {
  std::lock_guard lock(mutex_);
  return clockStamps_;
}

// The receiving thread's body: polls, drains what is there, counts the peer's own echoes and
// records the rest under mutex_. It has its own decoder because the encoder belongs to the sending
// side.
void AlsaPeer::Receive() {
  snd_midi_event_t* decoder = nullptr;
  if (snd_midi_event_new(kEncoderBytes, &decoder) < 0) return;
  snd_midi_event_no_status(decoder, 1);  // every message whole, no running status
  std::vector<unsigned char> buffer(kEncoderBytes);
  const int count = snd_seq_poll_descriptors_count(seq_, POLLIN);
  std::vector<pollfd> fds(static_cast<std::size_t>(count));
  snd_seq_poll_descriptors(seq_, fds.data(), static_cast<unsigned>(count), POLLIN);
  while (!stop_.load()) {
    if (poll(fds.data(), fds.size(), 50) <= 0) continue;
    // Drained to the end before the next poll, which watches the descriptors alone and would not
    // wake for events already read into the library's buffer.
    while (snd_seq_event_input_pending(seq_, 1) > 0) {
      snd_seq_event_t* event = nullptr;
      const int got = snd_seq_event_input(seq_, &event);
      if (got == -ENOSPC) {
        overflow_.fetch_add(1);  // the input buffer overran: events were lost
        continue;
      }
      if (got < 0 || event == nullptr) break;
      if (event->type == SND_SEQ_EVENT_ECHO && event->source.client == client_) {
        echoesSeen_.fetch_add(1);
        continue;
      }
      Bytes bytes;
      if (event->type == SND_SEQ_EVENT_SYSEX) {
        // The bytes lie in memory the library owns and may reuse at the next input, hence the
        // copy.
        const auto* data = static_cast<const std::uint8_t*>(event->data.ext.ptr);
        bytes.assign(data, data + event->data.ext.len);
      } else {
        snd_midi_event_reset_decode(decoder);
        const long size =
            snd_midi_event_decode(decoder, buffer.data(), static_cast<long>(buffer.size()), event);
        if (size <= 0) continue;  // not a MIDI message (port announcements and the like)
        bytes.assign(buffer.begin(), buffer.begin() + size);
      }
      std::lock_guard lock(mutex_);
      // The sequencer may cut a long sysex into several events: its pieces make one message.
      if (event->type == SND_SEQ_EVENT_SYSEX && !bytes.empty() && bytes.front() != 0xF0 &&
          !recorded_.empty() && recorded_.back().bytes.front() == 0xF0 &&
          recorded_.back().bytes.back() != 0xF7) {
        recorded_.back().bytes.insert(recorded_.back().bytes.end(), bytes.begin(), bytes.end());
      } else {
        recorded_.push_back({NextStamp(), 0, std::move(bytes)});
      }
    }
  }
  snd_midi_event_free(decoder);
}

std::vector<Received> AlsaPeer::Recorded() {
  std::lock_guard lock(mutex_);
  return recorded_;
}

// Takes the lock anew for each look, so Receive can record in between. A sysex in pieces counts
// from its first piece.
bool AlsaPeer::WaitRecorded(std::size_t count, std::chrono::milliseconds timeout) {
  return WaitUntil(
      [&] {
        std::lock_guard lock(mutex_);
        return recorded_.size() >= count;
      },
      timeout);
}

// Sends an echo to the peer's own port. It queues behind the events already delivered there, and
// Receive works in order, so once it is counted, everything ahead of it has been handled.
bool AlsaPeer::WaitDelivered() {
  snd_seq_event_t echo;
  snd_seq_ev_clear(&echo);
  echo.type = SND_SEQ_EVENT_ECHO;
  snd_seq_ev_set_source(&echo, in_);
  snd_seq_ev_set_dest(&echo, client_, in_);
  snd_seq_ev_set_direct(&echo);
  if (snd_seq_event_output_direct(seq_, &echo) < 0) return false;
  // Counted after the send succeeded, so a failed echo is never waited for. The third echo waits
  // until three have been seen.
  const std::uint64_t wanted = echoesSent_.fetch_add(1) + 1;
  return WaitUntil([&] { return echoesSeen_.load() >= wanted; });
}

namespace {

// The index of the first device with exactly this name, or -1. A device whose capabilities cannot
// be read is passed over but keeps its index. Caps must be named by the caller, since no parameter
// lets it be deduced.
template <typename Caps, typename Count, typename GetCaps>
int Position(const std::string& device, Count count, GetCaps getCaps) {
  const plat::UINT devices = count();
  for (plat::UINT id = 0; id < devices; ++id) {
    Caps caps{};
    if (getCaps(id, &caps) == plat::MMSYSERR_NOERROR && device == caps.szPname) {
      return static_cast<int>(id);
    }
  }
  return -1;
}

}  // namespace

// Asks the program's own backend, so the position is the one the program would count. The backend
// is made anew for each call, and the answer holds only while the set of devices stays the same.
int AlsaInputDevicePosition(const std::string& device) {
  plat::rtmidi::RtMidiBackend backend(plat::rtmidi::MidiSystem::Alsa);
  return Position<plat::MIDIINCAPSA>(
      device, [&] { return backend.InGetNumDevs(); },
      [&](plat::UINT id, plat::MIDIINCAPSA* caps) {
        return backend.InGetDevCaps(id, caps, sizeof *caps);
      });
}

// Outputs are numbered apart from inputs, so one name can have different positions in the two
// lists. A recording peer's "in" port belongs in this one, since it is written to.
int AlsaOutputDevicePosition(const std::string& device) {
  plat::rtmidi::RtMidiBackend backend(plat::rtmidi::MidiSystem::Alsa);
  return Position<plat::MIDIOUTCAPSA>(
      device, [&] { return backend.OutGetNumDevs(); },
      [&](plat::UINT id, plat::MIDIOUTCAPSA* caps) {
        return backend.OutGetDevCaps(id, caps, sizeof *caps);
      });
}

}  // namespace e2e
