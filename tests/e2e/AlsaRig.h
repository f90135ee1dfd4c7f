// SPDX-License-Identifier: GPL-2.0-or-later
// The ALSA sequencer side of the end-to-end tests, where the kernel has one (/dev/snd/seq):
// sequencer clients of the tests' own that stand for devices, as the JACK peers do on JACK.
// Events are sent directly (no queue), so each arrives as soon as it is sent.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/JackRig.h"

typedef struct _snd_seq snd_seq_t;
typedef struct snd_midi_event snd_midi_event_t;

namespace e2e {

// True when the ALSA sequencer can be opened here.
bool AlsaSequencerPresent();

class AlsaPeer : public MidiPeer {
 public:
  AlsaPeer(const std::string& name, Ports ports);
  ~AlsaPeer() override;
  AlsaPeer(const AlsaPeer&) = delete;
  AlsaPeer& operator=(const AlsaPeer&) = delete;

  bool Ok() const override { return ok_; }
  // The program lists ALSA ports as "client:port" without the numbers.
  std::string OutPort() const override { return name_ + ":out"; }
  std::string InPort() const override { return name_ + ":in"; }

  void Send(Bytes message) override;
  void SendClocks(std::size_t count) override;
  // Sending is done by the caller's thread, so everything asked for has gone out.
  bool SendDone() const override { return true; }
  std::vector<std::uint64_t> ClockStamps() const override;
  std::size_t Unsendable() const override { return unsendable_.load(); }

  std::vector<Received> Recorded() override;
  bool WaitRecorded(std::size_t count, std::chrono::milliseconds timeout = 10s) override;
  std::size_t RecordOverflow() const override { return overflow_.load(); }
  // Sends an event from this client to its own "in" port and waits for it: the sequencer
  // delivers to one client in order, so what was sent to it before has been recorded then.
  bool WaitDelivered() override;

 private:
  void Receive();
  bool Output(const std::uint8_t* bytes, std::size_t size);

  std::string name_;
  snd_seq_t* seq_ = nullptr;
  int client_ = -1;
  int out_ = -1;
  int in_ = -1;
  bool ok_ = false;
  snd_midi_event_t* encoder_ = nullptr;

  mutable std::mutex mutex_;
  std::vector<std::uint64_t> clockStamps_;
  std::vector<Received> recorded_;
  std::atomic<std::size_t> unsendable_{0};
  std::atomic<std::size_t> overflow_{0};
  std::atomic<std::uint64_t> echoesSent_{0};
  std::atomic<std::uint64_t> echoesSeen_{0};
  std::atomic<bool> stop_{false};
  std::thread receiver_;
};

// The positions of a port among the program's input and output devices on the ALSA
// sequencer, found by asking the system backend that the program uses (RtMidi's numbering
// of ALSA ports is its own). -1 when the device is not there.
int AlsaInputDevicePosition(const std::string& device);
int AlsaOutputDevicePosition(const std::string& device);

}  // namespace e2e
