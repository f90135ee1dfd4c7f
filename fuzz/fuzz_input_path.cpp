// SPDX-License-Identifier: GPL-2.0-or-later
// The input path end to end: random messages fed by the virtual backend's driver thread into
// an open TMidiInput with a small ring and small sysex buffers, taken in random amounts.
// Checked: every event taken is well formed (a short message as fed, in the order fed, none
// invented; a sysex event with exactly its recorded bytes, a piece of a sysex that was fed);
// and the shared blocks come back to their count before the open once the port is closed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "midi/MidiIn.h"
#include "platform/MessageWindow.h"
#include "platform/SharedMemory.h"
#include "testing/VirtualMidi.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "input path: %s\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

struct Setup {
  std::shared_ptr<plat::VirtualMidiBackend> backend = std::make_shared<plat::VirtualMidiBackend>();
  plat::VirtualDeviceKey input = backend->AddInput("Fuzz In");
  Setup() { plat::SetMidiBackend(backend); }
};

Setup& TheSetup() {
  static Setup setup;  // one backend and its driver thread for the whole run
  return setup;
}

void DrainPosted() {
  while (plat::PostedMessageCount() > 0) plat::DispatchPostedMessages();
}

class Run {
 public:
  explicit Run(TMidiInput& port) : port_(port) {}

  std::vector<std::uint32_t> fedShort;  // what reached the port, after its filters
  std::vector<std::vector<std::uint8_t>> fedSysex;

  void Take(std::size_t count) {
    for (std::size_t n = 0; n < count && port_.PendingEvents() > 0; ++n) {
      std::unique_ptr<TMyMidiEvent> event = port_.TakeEvent();
      Check(event != nullptr, "no event although one was pending");
      if (event->Message == 0xF0 && event->SysexData != nullptr) {
        CheckSysex(*event);
        continue;
      }
      Check(event->SysexData == nullptr, "a short message with a sysex block");
      // An empty sysex buffer handed back looks like a bare F0, as an F0 fed alone does.
      if (event->Message == 0xF0 && event->Data1 == 0 && event->Data2 == 0) continue;
      Check(event->SysexSize == 0, "a short message with a sysex size");
      const std::uint32_t packed =
          event->Message | (std::uint32_t{event->Data1} << 8) | (std::uint32_t{event->Data2} << 16);
      // In the order fed; some may be gone to a full ring.
      while (nextShort_ < fedShort.size() && fedShort[nextShort_] != packed) ++nextShort_;
      Check(nextShort_ < fedShort.size(), "a short message never fed, or out of order");
      ++nextShort_;
    }
  }

 private:
  void CheckSysex(const TMyMidiEvent& event) {
    Check(event.SysexSize > 0 && event.SysexSize <= port_.SysexBufferSize(),
          "a sysex event larger than its buffer");
    const std::uint8_t* bytes = event.SysexData.get();
    for (const auto& fed : fedSysex) {
      if (std::search(fed.begin(), fed.end(), bytes, bytes + event.SysexSize) != fed.end()) return;
    }
    Fail("sysex bytes that were never fed");
  }

  TMidiInput& port_;
  std::size_t nextShort_ = 0;
};

}  // namespace

// Input: the port's settings (ring, sysex buffers, filters), then operations.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  Setup& setup = TheSetup();
  plat::VirtualMidiBackend& backend = *setup.backend;
  DrainPosted();
  const std::size_t blocksBefore = plat::LiveGlobalBlocks();
  {
    TMidiInput port(nullptr);
    port.SetDeviceID(0);
    port.SetCapacity(static_cast<std::uint16_t>(2 + data[0] % 30));
    port.SetSysexBufferSize(static_cast<std::uint16_t>(1 + data[1] % 24));
    port.SetSysexBufferCount(static_cast<std::uint16_t>(data[2] % 5));
    const TMidiMsgFilter filter = TMidiMsgFilter::FromBits(data[3] & 3);
    port.SetFilteredMessages(filter);
    const bool sysexOnly = (data[3] & 4) != 0;
    port.SetSysexOnly(sysexOnly);
    port.OpenDevice();
    port.StartReceiving();

    Run run(port);
    std::size_t i = 4;
    auto next = [&]() -> std::uint8_t { return i < size ? data[i++] : 0; };
    while (i < size) {
      const std::uint8_t op = next();
      switch (op % 6) {
        case 0:
        case 1: {
          std::uint32_t packed = next();
          if (op & 0x80) packed |= std::uint32_t{next()} << 8 | std::uint32_t{next()} << 16;
          const bool dropped =
              sysexOnly || (packed == kStatusTimingClock && filter.Contains(msgMidiTimeCode)) ||
              (packed == kStatusActiveSensing && filter.Contains(msgActiveSensing));
          if (!dropped) run.fedShort.push_back(packed);
          backend.FeedShort(setup.input, packed);
          break;
        }
        case 2: {
          std::vector<std::uint8_t> sysex{0xF0};
          const std::size_t n = next() % 80;
          const std::uint8_t seed = next();
          for (std::size_t k = 0; k < n; ++k) sysex.push_back((seed + k * 3) & 0x7F);
          sysex.push_back(0xF7);
          run.fedSysex.push_back(sysex);
          backend.FeedSysex(setup.input, sysex, (seed & 0x80) != 0);
          break;
        }
        case 3:
          backend.Flush();
          DrainPosted();
          break;
        case 4:
          backend.Flush();
          DrainPosted();
          run.Take(next() % 8);
          break;
        default:
          backend.FeedSysex(setup.input, {});
          break;
      }
    }
    backend.Flush();
    DrainPosted();
    run.Take(SIZE_MAX);
    port.CloseDevice();
    backend.Flush();
    DrainPosted();
    Check(!port.PortIsOpen(), "the port stayed open");
  }
  DrainPosted();
  Check(plat::LiveGlobalBlocks() == blocksBefore, "shared blocks live after close");
  return 0;
}
