// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/backends/common/InputDevice.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace plat::backends {

namespace {

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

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

// ---- HandOver -----------------------------------------------------------------------------

void HandOver::Read(std::size_t at, void* out, std::size_t size) const {
  auto* to = static_cast<BYTE*>(out);
  for (std::size_t i = 0; i < size; ++i) to[i] = bytes_[(at + i) % bytes_.size()];
}

void HandOver::Write(std::size_t at, const void* in, std::size_t size) {
  const auto* from = static_cast<const BYTE*>(in);
  for (std::size_t i = 0; i < size; ++i) bytes_[(at + i) % bytes_.size()] = from[i];
}

bool HandOver::Push(const BYTE* data, std::size_t size, std::int64_t arrivalNs, std::uint32_t tag) {
  const std::size_t tail = tail_.load(std::memory_order_relaxed);
  const std::size_t head = head_.load(std::memory_order_acquire);
  if (bytes_.size() - (tail - head) < kRecordHead + size) return false;
  const auto size32 = static_cast<std::uint32_t>(size);
  Write(tail, &arrivalNs, sizeof arrivalNs);
  Write(tail + sizeof arrivalNs, &size32, sizeof size32);
  Write(tail + sizeof arrivalNs + sizeof size32, &tag, sizeof tag);
  Write(tail + kRecordHead, data, size);
  tail_.store(tail + kRecordHead + size, std::memory_order_release);
  return true;
}

// ---- InputDevice --------------------------------------------------------------------------

InputDevice::InputDevice(std::uintptr_t id, MidiCallbackProc callback, DWORD_PTR instance)
    : id_(id), callback_(callback), instance_(instance) {}

InputDevice::~InputDevice() {
  if (service_.joinable()) {
    quit_.store(true);
    Kick();
    service_.join();
  }
}

void InputDevice::Begin(InputGate& gate) {
  gate_ = &gate;
  gate.device.store(this);
  gate.closed.store(false);
  service_ = std::thread([this] { Serve(); });
  Kick();  // MIM_OPEN
}

DWORD InputDevice::Stamp() const {
  const std::int64_t at = arrivalNs_ != 0 ? arrivalNs_ : NowNs();
  const std::int64_t elapsed = at - startNs_.load(std::memory_order_relaxed);
  return static_cast<DWORD>(elapsed < 0 ? 0 : elapsed / 1'000'000);
}

void InputDevice::Notify(UINT msg, DWORD_PTR p1, DWORD_PTR p2) const {
  if (callback_ != nullptr) callback_(reinterpret_cast<void*>(id_), msg, instance_, p1, p2);
}

void InputDevice::Short(DWORD packed) {
  const MidiMessageTimeScope time(arrivalNs_);
  const MidiMessageTagScope tag(tag_);
  Notify(MIM_DATA, packed, Stamp());
}

void InputDevice::Long(MIDIHDR* header, bool error) {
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

void InputDevice::RunOnce(const BYTE* direct, std::size_t directSize, std::int64_t directNs,
                          std::uint32_t directTag) {
  if (openNotice_.exchange(false)) Notify(MIM_OPEN, 0, 0);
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
  const auto discard = [](const BYTE*, std::size_t, std::int64_t, std::uint32_t) {};
  const std::uint32_t reset = resetRequest_.load();
  if (reset != resetDone_.load()) {
    handOver_.Take(discard);
    parser_.ReturnAll(*this);
    resetDone_.store(reset);
    resetDone_.notify_all();
  }
  const std::uint32_t stop = stopRequest_.load();
  if (stop != stopDone_.load()) {
    handOver_.Take(discard);
    parser_.Stop(*this);
    stopDone_.store(stop);
    stopDone_.notify_all();
  }
  const bool receiving = started_.load() && !lost_.load();
  handOver_.Take(
      [&](const BYTE* data, std::size_t size, std::int64_t arrivalNs, std::uint32_t tag) {
        if (receiving) Feed(data, size, arrivalNs, tag);
      });
  if (directSize > 0 && receiving) Feed(direct, directSize, directNs, directTag);
  // Held messages that go out now arrived with the last bytes parsed, or before.
  parser_.Drain(*this);
  arrivalNs_ = 0;
  tag_ = 0;
  if ((lost_.load() || backRequest_.load()) && !lostNoticeGiven_) {
    lostNoticeGiven_ = true;
    Notify(MIM_DEVICELOST, 0, 0);
  }
  if (backRequest_.exchange(false)) {
    lostNoticeGiven_ = false;
    Notify(MIM_DEVICEBACK, 0, 0);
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
    const std::uint32_t before = turn_.fetch_sub(owned);
    if (before == owned) return;
    owned = before - owned;  // asked for again meanwhile: run again for them
  }
}

void InputDevice::AskForRun() {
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
  if (!handOver_.Push(data, size, arrivalNs, tag)) handOverDropped_.fetch_add(size);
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
  const auto wanted = request.fetch_add(1) + 1;
  Kick();
  for (auto seen = done.load(); seen != wanted; seen = done.load()) done.wait(seen);
}

MMRESULT InputDevice::Start() {
  // Starting a started input changes nothing, its time base included.
  if (!started_.load()) {
    startNs_.store(NowNs());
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
  started_.store(false);
  gate_->WaitQuiet();
  Request(resetRequest_, resetDone_);
  return MMSYSERR_NOERROR;
}

MMRESULT InputDevice::AddBuffer(MIDIHDR* header) {
  header->dwFlags = (header->dwFlags | MHDR_INQUEUE) & ~MHDR_DONE;
  header->dwBytesRecorded = 0;
  lent_.fetch_add(1);
  header->lpNext = newlyLent_.load(std::memory_order_relaxed);
  while (!newlyLent_.compare_exchange_weak(header->lpNext, header, std::memory_order_release,
                                           std::memory_order_relaxed)) {
  }
  // Held bytes of a long message go on into it, from the service thread.
  Kick();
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

void InputDevice::Lose() {
  if (lost_.exchange(true)) return;
  Kick();
}

void InputDevice::ComeBack() {
  if (!lost_.load()) return;
  backRequest_.store(true);
  lost_.store(false);
  Kick();
}

}  // namespace plat::backends
