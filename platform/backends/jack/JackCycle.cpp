// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/backends/jack/JackCycle.h"

#include <jack/midiport.h>
#include <pthread.h>

#include <new>
#include <type_traits>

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
  std::int64_t ToLinkNs(std::int64_t ns) const noexcept override { return times_.ToLinkNs(ns); }
  std::int64_t FromLinkNs(std::int64_t linkNs) const noexcept override {
    return times_.FromLinkNs(linkNs);
  }

  MMRESULT Send(HMIDIOUT handle, const BYTE* data, std::size_t size,
                std::int64_t dueNs) noexcept override {
    const auto id = reinterpret_cast<std::uintptr_t>(handle);
    if (id == 0 || size == 0) return MMSYSERR_INVALHANDLE;
    // Past what a port's buffer carries: refused whole, as a plain send refuses it.
    const std::size_t most = cycle_.maxMessage.load(std::memory_order_relaxed);
    if (most != 0 && size > most) return kSysexTooLongResult;
    // The port of the handle sent to last, in this cycle: a handler sends to one output.
    if (id != lastId_ || lastPort_->openHandle.load(std::memory_order_acquire) != id) {
      lastPort_ = nullptr;
      const std::size_t taken = cycle_.slotsTaken.load(std::memory_order_acquire);
      for (std::size_t i = 0; i < taken; ++i) {
        Port& port = cycle_.ports_[i];
        if (!port.input && port.openHandle.load(std::memory_order_acquire) == id) {
          lastPort_ = &port;
          lastId_ = id;
          break;
        }
      }
      if (lastPort_ == nullptr) return MMSYSERR_INVALHANDLE;
    }
    return lastPort_->pending->Hold(times_.FrameOf(dueNs), data, size) ? MMSYSERR_NOERROR
                                                                       : MIDIERR_NOTREADY;
  }

 private:
  Cycle& cycle_;
  const CycleTimes& times_;
  std::uintptr_t lastId_ = 0;
  Port* lastPort_ = nullptr;
};

void Cycle::Attach(jack_client_t* client) {
  client_ = client;
  clock_.Restart(jack_get_sample_rate(client));
  // Another server's port buffers may carry more or less: measured again in the first cycle.
  maxMessage.store(0, std::memory_order_relaxed);
}

// JACK ends this thread by cancelling it when the client closes (the server gone: the control
// thread closes the dead client). The cancellation may only land in jack_cycle_wait: anywhere in
// the cycle's own work it would unwind through functions that may not throw (the delivery's
// wake-up is a write(), a cancellation point, inside one), which ends the program with
// std::terminate, or leave a handler half way. So the work runs with cancellation held off; a
// cancel asked meanwhile is taken when it is allowed again, here, or in the next wait. Setting
// the state is a word in the thread's own block, no system call.
//
// The cancellation unwinds this frame without running its epilogue, so under AddressSanitizer
// any redzone of a local here would stay poisoned and the thread's exit would trip over it:
// this frame holds no addressable local (the cycle's work is in functions of their own, never
// inlined here; the cancel state's old value goes to the cycle) and is not instrumented.
__attribute__((no_sanitize_address)) void* Cycle::Thread(void* self) {
  auto* cycle = static_cast<Cycle*>(self);
  jack_client_t* client = cycle->client_;
  for (;;) {
    const jack_nframes_t frames = jack_cycle_wait(client);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cycle->cancelState_);
    cycle->Process(frames);
    jack_cycle_signal(client, 0);
    // The cycle is the server's again: a system call may wait now.
    cycle->delivery_.WakeIfLeft();
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &cycle->cancelState_);
  }
  return nullptr;
}

__attribute__((noinline)) void Cycle::Process(jack_nframes_t frames) {
  CycleObserver* watching = observer.load(std::memory_order_acquire);
  if (watching != nullptr) watching->Begin();
  // What real-time handlers send in this cycle is placed by the cycle's own reckoning, so that
  // a message due at an input's time lands on that input's frame and one due a delay later
  // exactly the delay's frames on.
  WarmUp();
  CycleTimes times = clock_.Begin(client_, frames);
  const jack_nframes_t first = times.First();
  Output out(*this, times);
  // Inputs first: what their handlers send goes out with the outputs below.
  ReadInputs(frames, out);
  if (RealtimeClock* clock = realtimeClock.load(std::memory_order_acquire)) {
    clock->Advance(times.TimeOfFrame(first + frames), out);
  }
  const std::size_t taken = slotsTaken.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < taken; ++i) {
    Port& port = ports_[i];
    jack_port_t* handle = port.handle.load(std::memory_order_acquire);
    if (handle == nullptr || port.input) continue;
    WriteOutput(port, jack_port_get_buffer(handle, frames), frames, first);
  }
  // One writer: a plain store. A locked add would wait, inside the cycle, for every store the
  // cycle made to reach the cache.
  cycles.store(cycles.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  if (watching != nullptr) watching->End();
}

namespace {

// One input port's events in a cycle, taken in order; what each message read from them leaves
// for the delivery thread goes to that port's slot in the ring.
struct InputSource final : PortReader::Onward {
  Port* port = nullptr;
  std::size_t index = 0;
  void* buffer = nullptr;
  RealtimeInput* handler = nullptr;
  bool delivering = true;
  jack_nframes_t count = 0;
  jack_nframes_t next = 0;  // the next event's index
  jack_midi_event_t event{};
  Delivery* delivery = nullptr;
  std::atomic<std::uint64_t>* dropped = nullptr;

  // Moves to the next event that is there; false when none is left.
  bool Advance() {
    while (next < count) {
      if (jack_midi_event_get(&event, buffer, next++) == 0 && event.size != 0) return true;
    }
    return false;
  }
  bool Put(std::int64_t steadyNs, std::uint32_t tag, const BYTE* data,
           std::size_t size) noexcept override {
    if (!delivering) return true;
    if (delivery->Put(index, steadyNs, tag, data, size)) return true;
    dropped->fetch_add(1, std::memory_order_relaxed);
    return false;
  }
};

static_assert(std::is_trivially_destructible_v<InputSource>, "the sources are never destroyed");

// Asks for the `bytes` from `at` to be brought into the cache, without waiting for them. A
// prefetch never faults, so the range may pass the end of what `at` points to.
void Prefetch(const void* at, std::size_t bytes) noexcept {
  const auto from = reinterpret_cast<std::uintptr_t>(at);
  for (std::uintptr_t line = from; line < from + bytes; line += 64) {
    __builtin_prefetch(reinterpret_cast<const void*>(line));
  }
}

}  // namespace

void Cycle::WarmUp() const noexcept {
  const std::size_t taken = slotsTaken.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < taken; ++i) {
    // A slot's fields up to its gate, which is the delivery thread's; an output's ring and
    // waiting queue.
    const Port& port = ports_[i];
    Prefetch(&port, static_cast<std::size_t>(reinterpret_cast<const char*>(&port.gate) -
                                             reinterpret_cast<const char*>(&port)));
    if (port.input || port.pending == nullptr) continue;
    port.ring->PrefetchForMove();
    Prefetch(port.pending.get(), sizeof(PendingQueue));
  }
  delivery_.PrefetchForPuts();
  // The clock's object is not ours to know: its first lines, where a beat core's state lies.
  if (const RealtimeClock* clock = realtimeClock.load(std::memory_order_acquire)) {
    Prefetch(clock, kClockWarmBytes);
  }
}

void Cycle::ReadInputs(jack_nframes_t frames, Output& out) {
  // The inputs are read in frame order across the ports, not port after port: the learned
  // RESYNC trigger on a data input must come between the clocks on either side of its frame.
  // A source is made only for a port being read; the slots of no port cost nothing.
  alignas(InputSource) unsigned char storage[sizeof(InputSource) * kMaxPorts];
  auto* sources = reinterpret_cast<InputSource*>(storage);
  std::size_t active = 0;
  const std::size_t taken = slotsTaken.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < taken; ++i) {
    Port& port = ports_[i];
    jack_port_t* handle = port.handle.load(std::memory_order_acquire);
    if (handle == nullptr || !port.input || !port.passing.load(std::memory_order_acquire)) {
      continue;
    }
    // Looked at before it is taken: the exchange would claim the caller's cache line each cycle.
    if (port.readerReset.load(std::memory_order_acquire) &&
        port.readerReset.exchange(false, std::memory_order_acq_rel)) {
      port.reader.Reset();
    }
    InputSource& source = *new (&sources[active]) InputSource;
    source.port = &port;
    source.index = i;
    source.buffer = jack_port_get_buffer(handle, frames);
    source.handler = port.deciding.load(std::memory_order_acquire)
                         ? port.realtime.load(std::memory_order_acquire)
                         : nullptr;
    // A message its handler took alone (a relay nobody logs) goes no further.
    source.delivering =
        source.handler == nullptr || port.delivering.load(std::memory_order_acquire);
    source.count = jack_midi_get_event_count(source.buffer);
    source.delivery = &delivery_;
    source.dropped = &droppedEvents;
    if (source.Advance()) ++active;
  }
  while (active > 0) {
    std::size_t earliest = 0;
    for (std::size_t s = 1; s < active; ++s) {
      if (sources[s].event.time < sources[earliest].event.time) earliest = s;
    }
    InputSource& source = sources[earliest];
    // The handler counts on the cycle's clock; the callback is told the steady clock's time.
    const std::int64_t timeNs = out.Times().TimeOfOffset(source.event.time);
    source.port->reader.Read(source.event.buffer, source.event.size, timeNs,
                             out.Times().ToSteady(timeNs), source.handler, out, source);
    if (!source.Advance()) {
      // The ones after it move up, keeping the ports' order: ties go to the lower port.
      for (std::size_t s = earliest; s + 1 < active; ++s) sources[s] = sources[s + 1];
      --active;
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
