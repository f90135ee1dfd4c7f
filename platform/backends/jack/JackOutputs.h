// SPDX-License-Identifier: GPL-2.0-or-later
// An open output device of the JACK backend: what its senders put into its port's ring, and the
// notices its callback is given.
//
// Threads.
//  - The senders (the caller's threads) send one at a time, under the device's send mutex: the
//    parser, the due frame of the block being parsed and the ring's producer side are theirs.
//  - The device's notice thread gives the callback MOM_OPEN, MOM_DONE, MOM_DEVICELOST,
//    MOM_DEVICEBACK and MOM_CLOSE, in the order they were posted, and ends with MOM_CLOSE.
//  - The control thread marks the device lost and back; every thread may ask whether it is.
//  - The backend's mutex guards `connectedByUs`; the rest is fixed at the open.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "platform/MidiService.h"
#include "platform/backends/common/BackendHelpers.h"
#include "platform/backends/common/OutputParser.h"
#include "platform/backends/jack/JackRings.h"

namespace plat::jack {

class OutDevice final : private backends::OutputParser::Sink {
 public:
  // An output on our port `port` (its ring `ring`) to the device `name`; sysex longer than
  // `sysexLimit` is refused.
  OutDevice(std::uintptr_t id, std::string name, std::size_t port, OutputRing& ring,
            MidiCallbackProc callback, DWORD_PTR instance, std::size_t sysexLimit);
  ~OutDevice();
  OutDevice(const OutDevice&) = delete;
  OutDevice& operator=(const OutDevice&) = delete;

  std::uintptr_t Id() const { return id_; }
  const std::string& Name() const { return name_; }
  std::size_t PortIndex() const { return port_; }

  // Starts the notice thread, which gives MOM_OPEN first.
  void Begin();
  // Gives MOM_CLOSE after every notice posted before it, and ends the notice thread.
  void End();

  // ---- the senders ----
  // A short message, due at `dueFrame` (kNoDueFrame: none); MIDIERR_NOTREADY when the ring is
  // full.
  MMRESULT SendShort(DWORD message, std::int64_t dueFrame);
  // A block of the output stream: its whole messages go into the ring; MOM_DONE follows.
  MMRESULT SendLong(MIDIHDR* header, std::int64_t dueFrame);
  // The same for bytes with no header (midiOutMessageAt): no MOM_DONE.
  MMRESULT SendBytes(const BYTE* data, std::size_t size, std::int64_t dueFrame);

  // ---- any thread ----
  bool Lost() const { return lost_.load(); }
  // MOM_DEVICELOST once, until the device comes back; with the server (the server stopped)
  // the notice says so (MIDI_WITH_SERVER). The control thread's, under the backend's mutex.
  void Lose(bool withServer = false);
  // MOM_DEVICEBACK, after a loss, with its loss's parameter.
  void ComeBack();

  bool connectedByUs = false;  // the backend's mutex

 private:
  struct Notice {
    OutputNotice kind = OutputNotice::Done;
    MIDIHDR* header = nullptr;
    DWORD_PTR withServer = 0;  // of a loss or a return
  };

  // OutputParser::Sink, send mutex held, room checked: one whole message into the ring.
  void Send(const BYTE* data, std::size_t size) override;
  void Post(Notice notice);
  void RunNotices();

  const std::uintptr_t id_;
  const std::string name_;  // the device's full port name
  const std::size_t port_;
  OutputRing& ring_;
  const MidiCallbackProc callback_;
  const DWORD_PTR instance_;
  std::atomic<bool> lost_{false};
  bool lostWithServer_ = false;  // the backend's mutex

  std::mutex sendMutex_;
  backends::OutputParser parser_;
  std::int64_t dueFrame_ = PendingQueue::kNoDueFrame;  // of the block being parsed

  std::mutex noticeMutex_;
  std::condition_variable noticeWake_;
  std::deque<Notice> notices_;
  std::thread noticeThread_;
};

}  // namespace plat::jack
