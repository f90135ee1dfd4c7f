// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/backends/jack/JackCycle.h"

#include <jack/midiport.h>

#include "platform/backends/common/SystemMidiBackend.h"
#include "platform/backends/jack/PendingQueue.h"

namespace plat::jack {

// What a real-time handler sends in a cycle: into the output port's waiting messages at the
// frame of its due time by the cycle's reckoning (a time already past, or 0, at the cycle's
// first frame), written with the rest of the port's messages in frame order.
class Cycle::Output final : public RealtimeOutput {
 public:
  Output(Cycle& cycle, const CycleTimes& times) : cycle_(cycle), times_(times) {}

  const CycleTimes& Times() const { return times_; }

  std::int64_t FromSteady(std::int64_t steadyNs) const noexcept override {
    return times_.FromSteady(steadyNs);
  }

  MMRESULT Send(HMIDIOUT handle, const BYTE* data, std::size_t size,
                std::int64_t dueNs) noexcept override {
    const auto id = reinterpret_cast<std::uintptr_t>(handle);
    if (id == 0 || size == 0) return MMSYSERR_INVALHANDLE;
    // Past what a port's buffer carries: refused whole, as a plain send refuses it.
    const std::size_t most = cycle_.maxMessage.load(std::memory_order_relaxed);
    if (most != 0 && size > most) return kSysexTooLongResult;
    for (Port& port : cycle_.ports_) {
      if (port.input || port.openHandle.load(std::memory_order_acquire) != id) continue;
      return port.pending->Hold(times_.FrameOf(dueNs), data, size) ? MMSYSERR_NOERROR
                                                                   : MIDIERR_NOTREADY;
    }
    return MMSYSERR_INVALHANDLE;
  }

 private:
  Cycle& cycle_;
  const CycleTimes& times_;
};

void Cycle::Attach(jack_client_t* client) {
  client_ = client;
  clock_.Restart(jack_get_sample_rate(client));
}

// JACK ends this thread by cancelling it inside jack_cycle_wait when the client closes. The
// cancellation unwinds this frame without running its epilogue, so under AddressSanitizer any
// redzone of a local here would stay poisoned and the thread's exit would trip over it: this
// frame holds no addressable local (the cycle's work is in functions of their own, never
// inlined here) and is not instrumented.
__attribute__((no_sanitize_address)) void* Cycle::Thread(void* self) {
  auto* cycle = static_cast<Cycle*>(self);
  jack_client_t* client = cycle->client_;
  for (;;) {
    const jack_nframes_t frames = jack_cycle_wait(client);
    cycle->Process(frames);
    jack_cycle_signal(client, 0);
    // The cycle is the server's again: a system call may wait now.
    cycle->delivery_.WakeIfLeft();
  }
  return nullptr;
}

__attribute__((noinline)) void Cycle::Process(jack_nframes_t frames) {
  CycleObserver* watching = observer.load(std::memory_order_acquire);
  if (watching != nullptr) watching->Begin();
  // What real-time handlers send in this cycle is placed by the cycle's own reckoning, so that
  // a message due at an input's time lands on that input's frame and one due a delay later
  // exactly the delay's frames on.
  const CycleTimes times = clock_.Begin(client_);
  const jack_nframes_t first = times.First();
  Output out(*this, times);
  // Inputs first: what their handlers send goes out with the outputs below.
  for (std::size_t i = 0; i < kMaxPorts; ++i) {
    Port& port = ports_[i];
    jack_port_t* handle = port.handle.load(std::memory_order_acquire);
    if (handle == nullptr || !port.input) continue;
    ReadInput(port, i, jack_port_get_buffer(handle, frames), out);
  }
  if (RealtimeClock* clock = realtimeClock.load(std::memory_order_acquire)) {
    clock->Advance(times.TimeOfFrame(first + frames), out);
  }
  for (Port& port : ports_) {
    jack_port_t* handle = port.handle.load(std::memory_order_acquire);
    if (handle == nullptr || port.input) continue;
    WriteOutput(port, jack_port_get_buffer(handle, frames), frames, first);
  }
  cycles.fetch_add(1, std::memory_order_release);
  if (watching != nullptr) watching->End();
}

void Cycle::ReadInput(Port& port, std::size_t index, void* buffer, Output& out) {
  if (!port.passing.load(std::memory_order_acquire)) return;
  RealtimeInput* handler = port.deciding.load(std::memory_order_acquire)
                               ? port.realtime.load(std::memory_order_acquire)
                               : nullptr;
  const jack_nframes_t count = jack_midi_get_event_count(buffer);
  for (jack_nframes_t e = 0; e < count; ++e) {
    jack_midi_event_t event;
    if (jack_midi_event_get(&event, buffer, e) != 0 || event.size == 0) continue;
    // The handler counts on the cycle's clock; the callback is told the steady clock's time.
    const std::uint32_t tag = handler != nullptr
                                  ? handler->OnMessage(event.buffer, event.size,
                                                       out.Times().TimeOfOffset(event.time), out)
                                  : 0;
    if (!delivery_.Put(index, out.Times().SteadyTimeOfOffset(event.time), tag, event.buffer,
                       event.size)) {
      droppedEvents.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

void Cycle::WriteOutput(Port& port, void* buffer, jack_nframes_t frames, jack_nframes_t first) {
  jack_midi_clear_buffer(buffer);
  if (maxMessage.load(std::memory_order_relaxed) == 0) {
    maxMessage.store(jack_midi_max_event_size(buffer), std::memory_order_relaxed);
  }
  PendingQueue& pending = *port.pending;
  if (port.discard.load(std::memory_order_acquire)) {
    port.ring->Drop();
    pending.Clear();
    return;
  }
  // Everything that has arrived waits beside what waits already, as far as there is room.
  port.ring->MoveInto(pending);
  // What is due in this cycle, at its frame; a buffer that is full takes the rest in the next.
  pending.TakeDue(first, frames,
                  [buffer](jack_nframes_t offset, const BYTE* data, std::size_t size) {
                    return jack_midi_event_write(buffer, offset, data, size) == 0;
                  });
}

}  // namespace plat::jack
