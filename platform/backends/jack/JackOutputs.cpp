// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/backends/jack/JackOutputs.h"

#include <utility>

#include "platform/MidiBytes.h"
#include "platform/backends/common/SystemMidiBackend.h"

namespace plat::jack {

OutDevice::OutDevice(std::uintptr_t id, std::string name, std::size_t port, OutputRing& ring,
                     MidiCallbackProc callback, DWORD_PTR instance, std::size_t sysexLimit)
    : id_(id),
      name_(std::move(name)),
      port_(port),
      ring_(ring),
      callback_(callback),
      instance_(instance),
      parser_(sysexLimit) {}

OutDevice::~OutDevice() {
  // A close has ended the notice thread; a device never closed ends it here rather than leave
  // a thread running on a device that is gone.
  if (noticeThread_.joinable()) End();
}

// The first notice goes in without the lock because no other thread touches the queue yet;
// starting the thread afterwards makes it visible there, and keeps Open ahead of whatever is
// posted later.
void OutDevice::Begin() {
  notices_.push_back({OutputNotice::Open, nullptr});
  noticeThread_ = std::thread([this] { RunNotices(); });
}

// Blocks until the callback has returned from every queued notice, so it must not be called from
// the notice thread, which would then join itself.
void OutDevice::End() {
  Post({OutputNotice::Close, nullptr});
  noticeThread_.join();
}

MMRESULT OutDevice::SendShort(DWORD message, std::int64_t dueFrame) {
  // The status byte keeps all eight bits, the data bytes seven: 0x007F3C90 becomes 90 3C 7F.
  const BYTE bytes[3]{static_cast<BYTE>(message & 0xFF), static_cast<BYTE>((message >> 8) & 0x7F),
                      static_cast<BYTE>((message >> 16) & 0x7F)};
  const std::size_t length = ShortMessageLength(bytes[0]);
  if (length == 0) return MMSYSERR_INVALPARAM;  // no status byte, or a sysex status
  std::lock_guard lock(sendMutex_);
  // Checked under the same lock as the write, so no other sender can take the room in between.
  if (!ring_.Fits(length, 1)) return MIDIERR_NOTREADY;
  dueFrame_ = dueFrame;
  Send(bytes, length);
  return MMSYSERR_NOERROR;
}

MMRESULT OutDevice::SendLong(MIDIHDR* header, std::int64_t dueFrame) {
  const MMRESULT result =
      SendBytes(reinterpret_cast<const BYTE*>(header->lpData), header->dwBufferLength, dueFrame);
  if (result != MMSYSERR_NOERROR) return result;
  // Marked before the post, since the notice thread may run the callback at once. A refused block
  // returns above with its header unmarked and no notice.
  MarkQueued(header);
  Post({OutputNotice::Done, header});
  return MMSYSERR_NOERROR;
}

MMRESULT OutDevice::SendBytes(const BYTE* data, std::size_t size, std::int64_t dueFrame) {
  std::lock_guard lock(sendMutex_);
  // Room for every message the block can hold: each status byte starts one.
  std::size_t messages = 1;
  for (std::size_t i = 0; i < size; ++i) messages += data[i] >= 0x80 ? 1 : 0;
  // Refused before the parser sees a byte, so its state is unchanged and the caller can send the
  // same block again.
  if (!ring_.Fits(size + 3, messages)) return MIDIERR_NOTREADY;
  // The parser calls Send without a time, so each message completed in this block takes its due
  // frame from here.
  dueFrame_ = dueFrame;
  if (parser_.Feed(data, size, *this) == backends::OutputParser::Result::TooLong) {
    return kSysexTooLongResult;
  }
  return MMSYSERR_NOERROR;
}

void OutDevice::Lose(bool withServer) {
  if (lost_.load()) return;  // a loss keeps the reason it was first told with
  lostWithServer_ = withServer;
  lost_.store(true);
  Post({OutputNotice::Lost, nullptr, withServer ? MIDI_WITH_SERVER : 0});
}

void OutDevice::ComeBack() {
  lost_.store(false);
  Post({OutputNotice::Back, nullptr, lostWithServer_ ? MIDI_WITH_SERVER : 0});
}

void OutDevice::Send(const BYTE* data, std::size_t size) {
  ring_.Put(dueFrame_, data, size);
}

void OutDevice::Post(Notice notice) {
  {
    std::lock_guard lock(noticeMutex_);
    notices_.push_back(notice);
  }
  noticeWake_.notify_all();
}

void OutDevice::RunNotices() {
  std::unique_lock lock(noticeMutex_);
  for (;;) {
    noticeWake_.wait(lock, [&] { return !notices_.empty(); });
    const Notice notice = notices_.front();
    notices_.pop_front();
    // The callback runs unlocked: a SendLong from inside it posts a notice and would otherwise
    // deadlock on this mutex.
    lock.unlock();
    GiveOutputNotice(notice.kind, notice.header, callback_, id_, instance_, notice.withServer);
    if (notice.kind == OutputNotice::Close) return;
    lock.lock();
  }
}

}  // namespace plat::jack
