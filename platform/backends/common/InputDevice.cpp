// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/backends/common/InputDevice.h"

#include <algorithm>
#include <cstring>

#include "platform/Kernel.h"

namespace plat::backends {

namespace {

// The head of one record in the hand-over; its bytes follow it.
struct HandedOver {
  std::int64_t arrivalNs;
  std::uint32_t size;
  std::uint32_t tag;
};

}  // namespace

// ---- DropTally ----------------------------------------------------------------------------

void DropTally::Add(const InputDrops& drops) {
  strayBytes_.fetch_add(drops.stream.strayBytes, std::memory_order_relaxed);
  cutMessages_.fetch_add(drops.stream.cutMessages, std::memory_order_relaxed);
  loneSysexEnds_.fetch_add(drops.stream.loneSysexEnds, std::memory_order_relaxed);
  cutSysexes_.fetch_add(drops.stream.cutSysexes, std::memory_order_relaxed);
  holdBytes_.fetch_add(drops.holdBytes, std::memory_order_relaxed);
  handOverBytes_.fetch_add(drops.handOverBytes, std::memory_order_relaxed);
  ringEvents_.fetch_add(drops.ringEvents, std::memory_order_relaxed);
}

InputDrops DropTally::Read() const {
  InputDrops drops;
  drops.stream.strayBytes = strayBytes_.load(std::memory_order_relaxed);
  drops.stream.cutMessages = cutMessages_.load(std::memory_order_relaxed);
  drops.stream.loneSysexEnds = loneSysexEnds_.load(std::memory_order_relaxed);
  drops.stream.cutSysexes = cutSysexes_.load(std::memory_order_relaxed);
  drops.holdBytes = holdBytes_.load(std::memory_order_relaxed);
  drops.handOverBytes = handOverBytes_.load(std::memory_order_relaxed);
  drops.ringEvents = ringEvents_.load(std::memory_order_relaxed);
  return drops;
}

// ---- InputGate ----------------------------------------------------------------------------

void InputGate::HandIn(const BYTE* data, std::size_t size, std::int64_t arrivalNs,
                       std::uint32_t tag) {
  // Counted before closed is read, while Close sets closed before it reads the count: either this
  // hand-in sees the gate closed or Close waits for it.
  inFlight.fetch_add(1);
  if (!closed.load() && size > 0) {
    InputDevice* target = device.load();
    if (target != nullptr) target->OnInput(data, size, arrivalNs, tag);
  }
  if (inFlight.fetch_sub(1) == 1 && waiting.load()) inFlight.notify_all();
}

void InputGate::WaitQuiet() {
  waiting.store(true);
  for (int n = inFlight.load(); n != 0; n = inFlight.load()) inFlight.wait(n);
  waiting.store(false);
}

// ---- InputDevice --------------------------------------------------------------------------

InputDevice::InputDevice(std::uintptr_t id, MidiCallbackProc callback, DWORD_PTR instance)
    : id_(id), callback_(callback), instance_(instance) {}

// The thread is still joinable only when Begin ran and Close did not.
InputDevice::~InputDevice() {
  if (service_.joinable()) {
    quit_.store(true);
    Kick();
    service_.join();
  }
}

void InputDevice::Begin(InputGate& gate) {
  // The gate opens only after it points at the device; input is still ignored until Start.
  gate_ = &gate;
  gate.device.store(this);
  gate.closed.store(false);
  service_ = std::thread([this] { Serve(); });
  Kick();  // MIM_OPEN
}

DWORD InputDevice::Stamp() const {
  const std::int64_t at = arrivalNs_ != 0 ? arrivalNs_ : SteadyNowNs();
  const std::int64_t elapsed = at - startNs_.load(std::memory_order_relaxed);
  return static_cast<DWORD>(elapsed < 0 ? 0 : elapsed / 1'000'000);
}

void InputDevice::Notify(UINT msg, DWORD_PTR p1, DWORD_PTR p2) const {
  if (callback_ != nullptr) callback_(reinterpret_cast<void*>(id_), msg, instance_, p1, p2);
}

std::uint32_t InputDevice::Read(const BYTE* data, std::size_t size) {
  RealtimeInput* handler = realtime_.load(std::memory_order_acquire);
  if (handler == nullptr) return tag_;
  // The handler's clock is the steady clock here, and what it sends goes out at once.
  DirectOutput out;
  return handler->OnMessage(data, size, arrivalNs_ != 0 ? arrivalNs_ : SteadyNowNs(), out);
}

void InputDevice::Short(DWORD packed, std::uint32_t tag) {
  const MidiMessageTimeScope time(arrivalNs_);
  const MidiMessageTagScope scope(tag);
  Notify(MIM_DATA, packed, Stamp());
}

void InputDevice::Long(MIDIHDR* header, bool error) {
  // Lowered before the callback, which may therefore lend the same buffer again with the count
  // right.
  lent_.fetch_sub(1);
  const MidiMessageTimeScope time(arrivalNs_);
  const MidiMessageTagScope tag(tag_);
  Notify(error ? MIM_LONGERROR : MIM_LONGDATA, reinterpret_cast<DWORD_PTR>(header), Stamp());
}

void InputDevice::Feed(const BYTE* data, std::size_t size, std::int64_t arrivalNs,
                       std::uint32_t tag) {
  arrivalNs_ = arrivalNs;
  tag_ = tag;
  parser_.Feed(data, size, *this);
}

void InputDevice::PutInHandOver(const BYTE* data, std::size_t size, std::int64_t arrivalNs,
                                std::uint32_t tag) {
  const HandedOver head{arrivalNs, static_cast<std::uint32_t>(size), tag};
  if (!handOver_.Write({{&head, sizeof head}, {data, size}})) handOverDropped_.fetch_add(size);
}

void InputDevice::TakeHandedOver() {
  // Only what is there now: what comes meanwhile asks for another run.
  for (std::size_t left = handOver_.WaitingBytes(); left > 0;) {
    HandedOver head{};
    handOver_.Read(&head, sizeof head);  // records are written whole
    handOver_.Visit(head.size, [&](const BYTE* data, std::size_t size) {
      Feed(data, size, head.arrivalNs, head.tag);
    });
    handOver_.Skip(head.size);
    left -= sizeof head + head.size;
  }
}

void InputDevice::RunOnce(const BYTE* direct, std::size_t directSize, std::int64_t directNs,
                          std::uint32_t directTag) {
  if (openNotice_.exchange(false)) Notify(MIM_OPEN, 0, 0);
  const std::uint32_t quiet = quietRequest_.load();
  // Buffers come from the caller newest first; lend them oldest first.
  MIDIHDR* stack = newlyLent_.exchange(nullptr, std::memory_order_acquire);
  MIDIHDR* ordered = nullptr;
  while (stack != nullptr) {
    MIDIHDR* next = stack->lpNext;
    stack->lpNext = ordered;
    ordered = stack;
    stack = next;
  }
  while (ordered != nullptr) {
    MIDIHDR* next = ordered->lpNext;
    parser_.Lend(ordered);
    ordered = next;
  }
  const std::uint32_t reset = resetRequest_.load();
  if (reset != resetDone_.load()) {
    handOver_.SkipAll();
    parser_.ReturnAll(*this);
    resetDone_.store(reset);
    resetDone_.notify_all();
  }
  const std::uint32_t stop = stopRequest_.load();
  if (stop != stopDone_.load()) {
    handOver_.SkipAll();
    parser_.Stop(*this);
    stopDone_.store(stop);
    stopDone_.notify_all();
  }
  const bool receiving = started_.load() && !lost_.load();
  if (receiving) {
    TakeHandedOver();
  } else {
    handOver_.SkipAll();
  }
  if (directSize > 0 && receiving) Feed(direct, directSize, directNs, directTag);
  // Held messages that go out now arrived with the last bytes parsed, or before.
  parser_.Drain(*this);
  arrivalNs_ = 0;
  tag_ = 0;
  if ((lost_.load() || backRequest_.load()) && !lostNoticeGiven_) {
    lostNoticeGiven_ = true;
    Notify(MIM_DEVICELOST, lostWithServer_.load() ? MIDI_WITH_SERVER : 0, 0);
  }
  if (backRequest_.exchange(false)) {
    lostNoticeGiven_ = false;
    Notify(MIM_DEVICEBACK, backWithServer_.load() ? MIDI_WITH_SERVER : 0, 0);
  }
  if (quiet != quietDone_.load()) {
    quietDone_.store(quiet);
    quietDone_.notify_all();
  }
  if (closeRequest_.load() && !closeGiven_) {
    closeGiven_ = true;
    // A lost device cannot be reset, so close hands back what it still holds.
    parser_.ReturnAll(*this);
    Notify(MIM_CLOSE, 0, 0);
    closeDone_.store(true);
    closeDone_.notify_all();
  }
}

void InputDevice::RunAndRelease(std::uint32_t owned, const BYTE* direct, std::size_t directSize,
                                std::int64_t directNs, std::uint32_t directTag) {
  for (;;) {
    RunOnce(direct, directSize, directNs, directTag);
    direct = nullptr;
    directSize = 0;
    // A buffer lent while nothing waits for one is taken by the next run (the next input's)
    // and wakes no thread; one lent while bytes wait must reach them. The lend puts the buffer
    // out and then reads whether bytes wait, the run says that they do and then looks for a
    // buffer put out meanwhile: one of the two sees the other (both sequentially consistent).
    const bool waiting = parser_.HeldBytes() > 0;
    bytesWait_.store(waiting);
    if (waiting && newlyLent_.load() != nullptr) continue;
    const std::uint32_t before = turn_.fetch_sub(owned);
    if (before == owned) return;
    owned = before - owned;  // asked for again meanwhile: run again for them
  }
}

void InputDevice::AskForRun() {
  // When the turn is taken, the raised count alone makes its holder run again; nobody waits here.
  if (turn_.fetch_add(1) == 0) RunAndRelease(1, nullptr, 0, 0, 0);
}

void InputDevice::OnInput(const BYTE* data, std::size_t size, std::int64_t arrivalNs,
                          std::uint32_t tag) {
  if (!started_.load() || lost_.load()) return;
  std::uint32_t free = 0;
  if (turn_.compare_exchange_strong(free, 1)) {
    RunAndRelease(1, data, size, arrivalNs, tag);
    return;
  }
  PutInHandOver(data, size, arrivalNs, tag);
  AskForRun();
}

void InputDevice::Kick() {
  kick_.fetch_add(1);
  kick_.notify_one();
}

void InputDevice::Serve() {
  std::uint32_t seen = 0;
  for (;;) {
    const std::uint32_t now = kick_.load();
    // Several kicks may share one run. quit_ is looked at only when no kick is pending, so work
    // asked for before it is still done.
    if (now == seen) {
      if (quit_.load()) return;
      kick_.wait(seen);
      continue;
    }
    seen = now;
    AskForRun();
  }
}

template <typename Counter>
void InputDevice::Request(Counter& request, Counter& done) {
  // Must not be called from the device's own callback: the turn's holder would wait for itself.
  // The wait ends only on equality, so requests of one kind come one at a time.
  const auto wanted = request.fetch_add(1) + 1;
  Kick();
  for (auto seen = done.load(); seen != wanted; seen = done.load()) done.wait(seen);
}

MMRESULT InputDevice::Start() {
  // Starting a started input changes nothing, its time base included.
  if (!started_.load()) {
    startNs_.store(SteadyNowNs());
    started_.store(true);
  }
  return MMSYSERR_NOERROR;
}

MMRESULT InputDevice::Stop() {
  started_.store(false);
  // A hand-in that saw the input started may still be under way: let it finish, then the turn
  // forgets everything received.
  gate_->WaitQuiet();
  Request(stopRequest_, stopDone_);
  return MMSYSERR_NOERROR;
}

MMRESULT InputDevice::Reset() {
  // As in Stop, but the run also hands the lent buffers back before this returns.
  started_.store(false);
  gate_->WaitQuiet();
  Request(resetRequest_, resetDone_);
  return MMSYSERR_NOERROR;
}

void InputDevice::SetRealtime(RealtimeInput* handler) {
  realtime_.store(handler, std::memory_order_release);
  // A run under way may still hold the handler before: the run that answers this began after.
  if (service_.joinable()) Request(quietRequest_, quietDone_);
}

MMRESULT InputDevice::AddBuffer(MIDIHDR* header) {
  header->dwFlags = (header->dwFlags | MHDR_INQUEUE) & ~MHDR_DONE;
  header->dwBytesRecorded = 0;
  lent_.fetch_add(1);
  header->lpNext = newlyLent_.load(std::memory_order_relaxed);
  while (!newlyLent_.compare_exchange_weak(header->lpNext, header, std::memory_order_seq_cst,
                                           std::memory_order_relaxed)) {
  }
  // Held bytes of a long message go on into it, from the service thread. With none held, the
  // next input's run takes it: a sysex a second lends a buffer a second, and waking the service
  // thread for each cost more than the rest of the input's way.
  if (bytesWait_.load()) Kick();
  return MMSYSERR_NOERROR;
}

void InputDevice::Close() {
  started_.store(false);
  gate_->closed.store(true);
  gate_->WaitQuiet();  // from here on no hand-in reaches the device
  gate_->device.store(nullptr);
  closeRequest_.store(true);
  Kick();
  for (bool done = closeDone_.load(); !done; done = closeDone_.load()) closeDone_.wait(false);
  quit_.store(true);
  Kick();
  service_.join();
  gate_->closedDrops.Add(Drops());
}

InputDrops InputDevice::Drops() const {
  InputDrops drops;
  drops.stream = parser_.StreamDropped();
  drops.holdBytes = parser_.HoldDroppedBytes();
  drops.handOverBytes = handOverDropped_.load();
  return drops;
}

void InputDevice::Lose(bool withServer) {
  if (lost_.load()) return;  // a loss keeps the reason it was first told with
  // Before the loss is seen: the service thread reads the reason once it sees the loss.
  lostWithServer_.store(withServer);
  if (lost_.exchange(true)) return;
  Kick();
}

void InputDevice::ComeBack() {
  if (!lost_.load()) return;
  backWithServer_.store(lostWithServer_.load());
  backRequest_.store(true);
  lost_.store(false);
  Kick();
}

}  // namespace plat::backends
