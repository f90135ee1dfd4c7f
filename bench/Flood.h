// SPDX-License-Identifier: GPL-2.0-or-later
// A flood of MIDI data such as a musician's gear sends down a cable, ten times faster: a
// keyboard's notes, its mod wheel, sustain pedal, pitch bend and aftertouch, now and then a
// program change, a drum machine's notes, a synthesizer's parameter changes and a patch name as
// system exclusive, and the odd real-time byte (a timing clock of other gear, active sensing).
//
// Each message is placed at the frame at which its last byte would have arrived on a wire of
// the flood's rate (10 x 3,125 bytes/s: 312,500 baud), one message after another without a gap:
// about 9,300 messages a second, one in every 5 frames at 48 kHz. The pattern of 100 messages
// (337 bytes: 85 three-byte channel messages, 10 of two bytes, a 48-byte and an 11-byte sysex,
// two timing clocks and one active sensing) repeats, its data bytes moved on at every turn.
//
// For the benches' own JACK clients: Write runs in a process callback and neither allocates,
// locks nor waits.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace benchflood {

// A MIDI cable: 31,250 baud, ten bits a byte.
inline constexpr double kCableBytesPerSecond = 3125.0;
inline constexpr double kTimesACable = 10.0;

class TFlood {
 public:
  static constexpr std::size_t kPattern = 100;
  static constexpr std::size_t kLongest = 48;

  struct Message {
    std::array<std::uint8_t, kLongest> bytes{};
    std::uint8_t size = 0;
  };

  TFlood(std::uint32_t sampleRate, double bytesPerSecond)
      : rate_(sampleRate), bytesPerSecond_(bytesPerSecond) {}

  // From `frame` on (the process thread reads it at its next cycle); 0 stops the flood.
  void Start(std::uint64_t frame) { startAt_.store(frame); }
  void Stop() { startAt_.store(0); }

  // Calls write(offset, bytes, size) for every message whose last byte arrives within the
  // cycle [first, first + frames), in order; a message `write` refuses (the port buffer full)
  // is counted, not sent again. A cycle the server skipped loses its messages as a cable's
  // receiver would lose them.
  template <typename Write>
  void Cycle(std::uint64_t first, std::uint32_t frames, Write&& write) {
    const std::uint64_t start = startAt_.load(std::memory_order_relaxed);
    if (start == 0) {
      running_ = false;
      return;
    }
    if (!running_ || start != from_) {
      running_ = true;
      from_ = start;
      bytes_ = 0;
      index_ = 0;
      turn_ = 0;
      ready_ = false;
    }
    const std::uint64_t end = first + frames;
    for (;;) {
      const Message& m = Next();
      const std::uint64_t at = FrameOfByte(bytes_ + m.size);
      if (at >= end) break;
      if (at >= first) {
        if (write(static_cast<std::uint32_t>(at - first), m.bytes.data(), m.size)) {
          sent_.fetch_add(1, std::memory_order_relaxed);
          sentBytes_.fetch_add(m.size, std::memory_order_relaxed);
        } else {
          refused_.fetch_add(1, std::memory_order_relaxed);
        }
      }
      bytes_ += m.size;
      Advance();
    }
  }

  std::uint64_t Sent() const { return sent_.load(); }
  std::uint64_t SentBytes() const { return sentBytes_.load(); }
  std::uint64_t Refused() const { return refused_.load(); }
  // Of the messages sent, those that are timing clock (which the program's relay does not
  // pass on) and active sensing.
  static constexpr std::size_t kClocksInPattern = 2;
  static constexpr std::size_t kActiveSensingInPattern = 1;

  // The pattern, turn `turn`: message `index`. Ten groups of ten: the keyboard's two notes
  // (on, and off two messages later), a drum hit and its release, a controller (the mod wheel or
  // the sustain pedal, and the volume), pitch bend, aftertouch (a program change in two
  // groups); in four slots of controllers and one of pitch bend instead the two sysex messages,
  // two timing clocks and active sensing.
  static Message At(std::size_t index, std::uint32_t turn) {
    Message m;
    auto put = [&m](int b) { m.bytes[m.size++] = static_cast<std::uint8_t>(b & 0x7F); };
    auto status = [&m](int b) { m.bytes[m.size++] = static_cast<std::uint8_t>(b); };
    const int t = static_cast<int>(turn % 1009);  // moves the data bytes on
    const int g = static_cast<int>(index / 10);
    const int keyA = 48 + (g * 7 + t * 5) % 36;
    const int keyB = 60 + (g * 5 + t * 3) % 24;
    const int drum = 36 + (g + t) % 12;
    switch (index) {
      case 33:
        // A synthesizer's patch name and a few parameters (48 bytes, manufacturer 0x41).
        status(0xF0), put(0x41), put(0x10), put(0x42), put(0x12);
        for (int k = 5; k < 46; ++k) put(k * 7 + t);
        put(t * 3), status(0xF7);
        return m;
      case 83:
        // One parameter change (11 bytes).
        status(0xF0), put(0x41), put(0x10), put(0x42), put(0x12), put(0x40), put(0x00);
        put(0x7F), put(t), put(0x41 + t), status(0xF7);
        return m;
      case 28:
      case 78:
        status(0xF8);  // other gear's timing clock
        return m;
      case 55:
        status(0xFE);  // active sensing
        return m;
      default:
        break;
    }
    switch (index % 10) {
      case 0:
        status(0x91), put(keyA), put(64 + (g * 11 + t) % 60);
        break;
      case 1:
        status(0x99), put(drum), put(90 + (g + t) % 37);
        break;
      case 2:
        status(0x81), put(keyA), put(64);
        break;
      case 3:
        status(0xB1);
        if (g % 2 == 0) {
          put(1), put(g * 13 + t);  // the mod wheel
        } else {
          put(64), put(t % 2 == 0 ? 127 : 0);  // the sustain pedal
        }
        break;
      case 4:
        status(0x91), put(keyB), put(64 + (g * 7 + t) % 60);
        break;
      case 5:
        status(0xE1), put(g * 9 + t), put(64 + (t % 16));  // pitch bend
        break;
      case 6:
        status(0x89), put(drum), put(0);
        break;
      case 7:
        status(0x81), put(keyB), put(64);
        break;
      case 8:
        status(0xB1), put(7), put(100 + (g + t) % 28);  // volume
        break;
      default:
        if (g == 0 || g == 5) {
          status(0xC1), put(t);  // program change
        } else {
          status(0xD1), put(g * 12 + t);  // channel aftertouch
        }
        break;
    }
    return m;
  }

 private:
  const Message& Next() {
    if (!ready_) {
      ready_ = true;
      current_ = At(index_, turn_);
    }
    return current_;
  }
  void Advance() {
    if (++index_ == kPattern) {
      index_ = 0;
      ++turn_;
    }
    current_ = At(index_, turn_);
  }
  std::uint64_t FrameOfByte(std::uint64_t bytes) const {
    return from_ + static_cast<std::uint64_t>(static_cast<double>(bytes) * rate_ / bytesPerSecond_);
  }

  const double rate_;
  const double bytesPerSecond_;
  std::atomic<std::uint64_t> startAt_{0};
  std::atomic<std::uint64_t> sent_{0}, sentBytes_{0}, refused_{0};
  // The process thread's own.
  bool running_ = false;
  bool ready_ = false;
  std::uint64_t from_ = 0;
  std::uint64_t bytes_ = 0;
  std::size_t index_ = 0;
  std::uint32_t turn_ = 0;
  Message current_{};
};

}  // namespace benchflood
