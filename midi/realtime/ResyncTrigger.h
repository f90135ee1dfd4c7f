// SPDX-License-Identifier: GPL-2.0-or-later
// The real-time room: no lock, allocation, wait, system call or GUI include.
//
// RESYNC from a MIDI message: a foot switch (a sustain pedal's control change 64) or a pad (a
// Note On), learned by the window. On any open input, where the input arrives (on JACK at the
// message's own frame), the trigger does what RESYNC does: the beat note at once, and the next
// clock is the beat's second; in stand-alone mode it is a tap. The trigger's messages are not
// relayed; everything else of the input is.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/MidiBytes.h"
#include "platform/MidiService.h"

class TBeatCore;

// The learned trigger: a status byte (a Note On or a control change, with its channel) and a
// first data byte (the note or the controller). Set by the window, read where the inputs
// arrive.
class TResyncTrigger {
 public:
  enum class TMatch {
    kNone,     // another message
    kPress,    // the trigger: a Note On above velocity 0, a control change of 64 or more
    kRelease,  // the trigger's other half (its Note Off, or a value below 64): swallowed
  };

  // What learning takes: a Note On with a velocity above 0, or a control change with a value of
  // 64 or more (a foot switch pressed, a pad struck).
  static bool Learnable(const plat::BYTE* data, std::size_t size);

  // status 0: none.
  void Set(std::uint8_t status, std::uint8_t data1) {
    packed_.store(static_cast<std::uint16_t>(status << 8 | data1));
  }
  void Clear() { packed_.store(0); }
  bool IsSet() const { return Status() != 0; }
  std::uint8_t Status() const { return static_cast<std::uint8_t>(packed_.load() >> 8); }
  std::uint8_t Data1() const { return static_cast<std::uint8_t>(packed_.load() & 0xFF); }

  // Inline: the trigger's route reads every message of its input through it.
  TMatch Match(const plat::BYTE* data, std::size_t size) const noexcept;

 private:
  // A message's kind (its status without the channel), and a press's least value.
  static constexpr std::uint8_t kKind = 0xF0;
  static constexpr std::uint8_t kPressedValue = 64;

  std::atomic<std::uint16_t> packed_{0};
};

inline TResyncTrigger::TMatch TResyncTrigger::Match(const plat::BYTE* data,
                                                    std::size_t size) const noexcept {
  const std::uint16_t packed = packed_.load(std::memory_order_relaxed);
  const auto status = static_cast<std::uint8_t>(packed >> 8);
  if (status == 0 || size != 3 || data[1] != (packed & 0xFF)) return TMatch::kNone;
  if ((status & kKind) == plat::kStatusNoteOn) {
    // The pad's Note Off, on its channel, in either form.
    const std::uint8_t noteOff = plat::kStatusNoteOff | (status & 0x0F);
    if (data[0] == noteOff) return TMatch::kRelease;
    if (data[0] != status) return TMatch::kNone;
    return data[2] > 0 ? TMatch::kPress : TMatch::kRelease;
  }
  if (data[0] != status) return TMatch::kNone;
  return data[2] >= kPressedValue ? TMatch::kPress : TMatch::kRelease;
}

// One input's messages: the trigger's go to the core (a press as RESYNC or a tap, a release to
// nothing); everything else to the input's own handler (the core for the clock input, the relay
// for a data input).
class TTriggerRoute final : public plat::RealtimeInput {
 public:
  TTriggerRoute(const TResyncTrigger& trigger, TBeatCore& core, plat::RealtimeInput& inner)
      : trigger_(trigger), core_(core), inner_(inner) {}
  std::uint32_t OnMessage(const plat::BYTE* data, std::size_t size, std::int64_t timeNs,
                          plat::RealtimeOutput& out) noexcept override;
  void InputOpened() noexcept override { inner_.InputOpened(); }

 private:
  const TResyncTrigger& trigger_;
  TBeatCore& core_;
  plat::RealtimeInput& inner_;
};
