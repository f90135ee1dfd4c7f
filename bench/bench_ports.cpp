// SPDX-License-Identifier: GPL-2.0-or-later
// The receive path of the MIDI ports: the driver callback per short message (filter, ring
// put, post), and the GUI side taking events out of a full ring. Targets in bench/README.md.
#include <benchmark/benchmark.h>

#include <memory>

#include "midi/CircBuf.h"
#include "midi/MidiCallback.h"
#include "midi/MidiIn.h"
#include "platform/MessageWindow.h"
#include "testing/VirtualMidi.h"

namespace {

void DrainPosted() {
  while (plat::PostedMessageCount() > 0) plat::DispatchPostedMessages();
}

// What the driver's thread pays per short message. The GUI side (dropping the slots,
// dispatching the posted messages) runs outside the timed region, once per batch that fits
// both the ring and the posted-message quota.
void BM_DriverCallbackShort(benchmark::State& state) {
  constexpr int kBatch = 1000;
  const plat::HWND window =
      plat::CreateMessageWindow([](std::uint32_t, plat::WPARAM, plat::LPARAM) { return 0; });
  TPortLink* link = LinkCreate(window);
  link->Ring = RingCreate(kBatch);
  link->DropActiveSensing = true;  // the application's filter
  const auto instance = reinterpret_cast<plat::DWORD_PTR>(link);
  plat::DWORD stamp = 0;
  while (state.KeepRunningBatch(kBatch)) {
    for (int i = 0; i < kBatch; ++i) {
      DriverCallback(nullptr, plat::MIM_DATA, instance, 0x643C90, ++stamp);
    }
    state.PauseTiming();
    while (RingDrop(link->Ring)) {
    }
    DrainPosted();
    state.ResumeTiming();
  }
  RingDestroy(link->Ring);
  LinkDestroy(link);
  plat::DestroyMessageWindow(window);
}
BENCHMARK(BM_DriverCallbackShort);

// An open input port on a virtual device whose ring is refilled with `kEvents` short
// messages, outside the timed region, before each pass.
class FullPort {
 public:
  static constexpr int kEvents = 500;

  FullPort() : backend_(std::make_shared<plat::VirtualMidiBackend>()) {
    previous_ = plat::SetMidiBackend(backend_);
    key_ = backend_->AddInput("Bench In");
    port_ = std::make_unique<TMidiInput>(nullptr);
    port_->SetCapacity(kEvents);
    port_->SetFilteredMessages({msgActiveSensing});
    port_->OpenDevice();
    port_->StartReceiving();
  }
  ~FullPort() {
    port_.reset();
    DrainPosted();
    plat::SetMidiBackend(previous_);
  }

  TMidiInput& Port() { return *port_; }

  // Fills the ring; the posted MIM_DATA messages stay queued when `keepPosted`.
  void Fill(bool keepPosted) {
    for (int i = 0; i < kEvents; ++i) backend_->FeedShort(key_, 0x643C90 | (i % 2 ? 0 : 8), 7);
    backend_->Flush();
    if (!keepPosted) DrainPosted();
  }

 private:
  std::shared_ptr<plat::VirtualMidiBackend> backend_;
  std::shared_ptr<plat::MidiBackend> previous_;
  plat::VirtualDeviceKey key_ = 0;
  std::unique_ptr<TMidiInput> port_;
};

// TakeEvent alone, per short event: peek, build the event, drop, and the event's release.
void BM_TakeEventShort(benchmark::State& state) {
  FullPort full;
  std::int64_t events = 0;
  for (auto _ : state) {
    state.PauseTiming();
    full.Fill(false);
    state.ResumeTiming();
    while (full.Port().PendingEvents() != 0) {
      std::unique_ptr<TMyMidiEvent> event = full.Port().TakeEvent();
      benchmark::DoNotOptimize(event.get());
    }
    events += FullPort::kEvents;
  }
  state.counters["per_event"] = benchmark::Counter(
      static_cast<double>(events), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TakeEventShort)->Unit(benchmark::kMicrosecond);

// One delivery of a full ring as the application sees it: the 500 posted MIM_DATA messages
// are dispatched, the first fires OnMidiInput, whose handler drains all 500 events the way
// the application's handlers do, and the other 499 find the ring empty.
void BM_OnMidiInputPassFullRing(benchmark::State& state) {
  FullPort full;
  std::int64_t taken = 0;
  full.Port().OnMidiInput = [&](plat::TObject*) {
    while (full.Port().PendingEvents() != 0) {
      std::unique_ptr<TMyMidiEvent> event = full.Port().TakeEvent();
      benchmark::DoNotOptimize(event.get());
      ++taken;
    }
  };
  for (auto _ : state) {
    state.PauseTiming();
    full.Fill(true);
    state.ResumeTiming();
    DrainPosted();
  }
  if (taken != static_cast<std::int64_t>(state.iterations()) * FullPort::kEvents) {
    state.SkipWithError("the handler did not drain every event");
  }
  state.counters["per_event"] = benchmark::Counter(
      static_cast<double>(taken), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OnMidiInputPassFullRing)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
