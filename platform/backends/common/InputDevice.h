// SPDX-License-Identifier: GPL-2.0-or-later
// One open input device of a backend, as the ports see it, whatever carries its bytes.
//
// Threads. The backend's input thread (RtMidi's callback, the JACK backend's delivery thread)
// hands bytes in through the device's gate, which lets close wait for a hand-in under way. The
// device has one parser that only the holder of the device's turn touches: the input thread
// takes the turn when it is free and delivers at once; otherwise it leaves its bytes, with
// their arrival time, in a queue for the holder. A service thread per device takes the turn for
// what the caller asks (open notice, a buffer lent while bytes wait for one, stop, reset,
// close, device lost), so the device's callback never runs on the caller's thread and never
// runs twice at once. A buffer lent while no byte waits for one is taken by the next input.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "platform/ByteRing.h"
#include "platform/MidiService.h"
#include "platform/backends/common/BackendHelpers.h"
#include "platform/backends/common/InputParser.h"

namespace plat::backends {

class InputDevice;

// Drop counts added up, from any thread, and read from any.
class DropTally {
 public:
  void Add(const InputDrops& drops);
  InputDrops Read() const;

 private:
  std::atomic<std::uint64_t> strayBytes_{0}, cutMessages_{0}, loneSysexEnds_{0}, cutSysexes_{0};
  std::atomic<std::uint64_t> holdBytes_{0}, handOverBytes_{0}, ringEvents_{0};
};

// What the input thread holds to reach a device. It may outlive the device's open when the
// input thread cannot be stopped at once (RtMidi on JACK); Close waits until no hand-in is
// under way, after which a gate can be given to the next open. Since a gate lasts as long as
// its backend, it also keeps what the devices closed on it had dropped, for the backend's report.
struct InputGate {
  std::atomic<int> inFlight{0};
  std::atomic<bool> closed{true};
  std::atomic<bool> waiting{false};
  std::atomic<InputDevice*> device{nullptr};  // valid while !closed
  DropTally closedDrops;                      // added to by InputDevice::Close

  // The input thread: hands the bytes to the device unless the gate is closed.
  void HandIn(const BYTE* data, std::size_t size, std::int64_t arrivalNs, std::uint32_t tag = 0);
  // Waits until no hand-in is under way.
  void WaitQuiet();
};

class InputDevice : private InputParser::Sink {
 public:
  // Bytes that the input thread can leave for the turn's holder while the holder is busy.
  static constexpr std::size_t kHandOverBytes = std::size_t{1} << 16;

  InputDevice(std::uintptr_t id, MidiCallbackProc callback, DWORD_PTR instance);
  virtual ~InputDevice();
  InputDevice(const InputDevice&) = delete;
  InputDevice& operator=(const InputDevice&) = delete;

  std::uintptr_t Id() const { return id_; }

  // Ties the device to its gate and starts its service thread, which gives MIM_OPEN.
  void Begin(InputGate& gate);

  // ---- the input thread, inside the gate ----
  void OnInput(const BYTE* data, std::size_t size, std::int64_t arrivalNs, std::uint32_t tag = 0);

  // ---- the caller ----
  MMRESULT Start();
  MMRESULT Stop();
  MMRESULT Reset();
  MMRESULT AddBuffer(MIDIHDR* header);
  // A real-time handler that decides on each whole message as the stream is read, on the input
  // thread, before the buffers (see midiInSetRealtime; its sends go out at once, with
  // midiOutMessageAt); nullptr unbinds. After it returns the old one is not running and is not
  // called again. Where the backend decides elsewhere (JACK's cycle), none is bound here, and
  // each message keeps the tag the bytes were handed in with.
  void SetRealtime(RealtimeInput* handler);
  // Closes the gate, waits until no hand-in is under way, hands back what is still lent (MIM_LONG*
  // before MIM_CLOSE), gives MIM_CLOSE and ends the service thread. No callback of the device
  // runs after it returns. What the device dropped is added to the gate's closedDrops.
  void Close();
  // Buffers lent and not yet back.
  int Lent() const { return lent_.load(); }
  bool Lost() const { return lost_.load(); }
  // Whether a close may go ahead: a present device keeps its buffers until they are reset back;
  // a lost one gives them back on close, because nothing else could.
  bool MayClose() const { return Lost() || Lent() == 0; }
  bool Started() const { return started_.load(); }
  // Any thread: what was dropped since the open, by cause (no ring events: the ring, where
  // there is one, is the backend's).
  InputDrops Drops() const;
  // Any thread: the bytes of those that were dropped for want of room (over the parser's
  // bound, or behind a full hand-over queue).
  std::size_t DroppedBytes() const {
    return static_cast<std::size_t>(parser_.HoldDroppedBytes() + handOverDropped_.load());
  }

  // ---- any thread ----
  // The device has gone: MIM_DEVICELOST once, from the service thread; input stops. With the
  // server (the MIDI server stopped) the notice says so (MIDI_WITH_SERVER).
  void Lose(bool withServer = false);
  // A lost device is there again: MIM_DEVICEBACK (after MIM_DEVICELOST, when that was not
  // given yet), with its loss's parameter, and input goes on as before the loss.
  void ComeBack();

 private:
  // InputParser::Sink (turn's holder).
  std::uint32_t Read(const BYTE* data, std::size_t size) override;
  void Short(DWORD packed, std::uint32_t tag) override;
  void Long(MIDIHDR* header, bool error) override;

  DWORD Stamp() const;
  void Notify(UINT msg, DWORD_PTR p1, DWORD_PTR p2) const;
  void Feed(const BYTE* data, std::size_t size, std::int64_t arrivalNs, std::uint32_t tag);
  // The input thread: leaves the bytes whole in the hand-over, or counts them as dropped.
  void PutInHandOver(const BYTE* data, std::size_t size, std::int64_t arrivalNs, std::uint32_t tag);
  // The turn's holder: feeds what was handed over before the call to the parser, in order.
  void TakeHandedOver();
  void RunOnce(const BYTE* direct, std::size_t directSize, std::int64_t directNs,
               std::uint32_t directTag);
  void RunAndRelease(std::uint32_t owned, const BYTE* direct, std::size_t directSize,
                     std::int64_t directNs, std::uint32_t directTag);
  void AskForRun();
  void Kick();
  void Serve();
  template <typename Counter>
  void Request(Counter& request, Counter& done);

  const std::uintptr_t id_;
  const MidiCallbackProc callback_;
  const DWORD_PTR instance_;
  InputGate* gate_ = nullptr;

  std::atomic<bool> started_{false};
  std::atomic<std::int64_t> startNs_{0};
  std::atomic<bool> lost_{false};
  std::atomic<int> lent_{0};
  std::atomic<MIDIHDR*> newlyLent_{nullptr};  // added by the caller, not yet seen by the turn
  // Set by the turn's holder: held bytes wait for a buffer, so a buffer lent now is to wake
  // the service thread (see RunAndRelease).
  std::atomic<bool> bytesWait_{false};
  std::atomic<std::size_t> handOverDropped_{0};
  std::atomic<RealtimeInput*> realtime_{nullptr};

  // Requests to the turn's holder, each answered by raising its done counter.
  std::atomic<bool> openNotice_{true};
  std::atomic<std::uint32_t> stopRequest_{0}, stopDone_{0};
  std::atomic<std::uint32_t> resetRequest_{0}, resetDone_{0};
  // Answered by any run: a run that may have held the old handler has ended.
  std::atomic<std::uint32_t> quietRequest_{0}, quietDone_{0};
  std::atomic<bool> closeRequest_{false}, closeDone_{false};
  std::atomic<bool> backRequest_{false};
  // Whether the loss under way, and the return asked for, are the server's (MIDI_WITH_SERVER).
  std::atomic<bool> lostWithServer_{false};
  std::atomic<bool> backWithServer_{false};

  // The turn: the count of runs asked for; whoever raises it from 0 holds the turn.
  std::atomic<std::uint32_t> turn_{0};
  // Touched only by the turn's holder, but for its drop counts (any thread).
  InputParser parser_;
  // Bytes from the input thread to the turn's holder, each piece as one record: its head
  // (HandedOver) and its bytes, written whole so that a message is never cut.
  plat::TByteRing handOver_{kHandOverBytes};
  std::int64_t arrivalNs_ = 0;  // of the bytes being parsed
  std::uint32_t tag_ = 0;       // their real-time handler's tag (see midiInMessageTag)
  bool lostNoticeGiven_ = false;
  bool closeGiven_ = false;

  std::atomic<std::uint32_t> kick_{0};
  std::atomic<bool> quit_{false};
  std::thread service_;
};

}  // namespace plat::backends
