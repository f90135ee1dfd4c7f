// SPDX-License-Identifier: GPL-2.0-or-later
#include "testing/VirtualMidi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace plat {
namespace {

using namespace std::chrono_literals;

// Upper limit for the waits on notices and sent messages. A wait ends as soon as its condition
// holds, so the full five seconds are spent only when something expected does not come.
constexpr auto kTimeout = 5s;

// One notification as the callback saw it. For buffer notices the header is read inside the
// callback, which is what a driver's client may rely on.
struct Notice {
  // The handle the driver passes back. Tests compare it with the one the open call returned, to
  // see that a notice belongs to the right opening of a device.
  void* device = nullptr;
  UINT msg = 0;
  // Its meaning depends on msg: the packed message for MIM_DATA, the address of a MIDIHDR for the
  // buffer notices. Tests compare the latter with Addr().
  DWORD_PTR param1 = 0;
  DWORD_PTR param2 = 0;
  std::thread::id thread;
  // The length and flags are a snapshot taken during the callback. They stay 0 for notices that
  // carry no header, and the header itself may have changed by the time a test looks.
  DWORD recorded = 0;
  DWORD flags = 0;
  // Copied for MIM_LONGDATA and MIM_LONGERROR, because a test may lend the same buffer again and
  // have it overwritten. Stays empty for MOM_DONE.
  std::vector<BYTE> bytes;
};

// Collects notices on the driver thread and lets the test thread read them, with one mutex between
// the two. The driver is given this object's address as a plain number, so a recorder must stay in
// place and outlive the handles opened with it.
class Recorder {
 public:
  // Static, because the driver takes a plain function pointer. The object comes back through
  // instance, which must be the value Instance() gave to the open call; nothing here checks it for
  // null.
  static void Callback(void* device, UINT msg, DWORD_PTR instance, DWORD_PTR param1,
                       DWORD_PTR param2) {
    reinterpret_cast<Recorder*>(instance)->Record(device, msg, param1, param2);
  }

  DWORD_PTR Instance() { return reinterpret_cast<DWORD_PTR>(this); }

  // Returns a copy made under the lock, so a test can walk through it while the driver thread
  // keeps appending to the original.
  std::vector<Notice> All() const {
    std::lock_guard lock(mutex_);
    return notices_;
  }

  // Keeps the order of arrival among the notices with this message, so the index in the result is
  // the place in the sequence. With none recorded the result is empty, so check its size before
  // indexing.
  std::vector<Notice> Of(UINT msg) const {
    std::lock_guard lock(mutex_);
    std::vector<Notice> out;
    for (const Notice& n : notices_) {
      if (n.msg == msg) out.push_back(n);
    }
    return out;
  }

  // Counts from the start of the recording, so notices that came before the call count too and a
  // wake-up sent earlier is not missed. It asks for at least count notices: true does not prove
  // that no more will follow. Returns false when kTimeout passes first.
  bool WaitFor(UINT msg, std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kTimeout, [&] {
      std::size_t n = 0;
      for (const Notice& notice : notices_) n += notice.msg == msg ? 1 : 0;
      return n >= count;
    });
  }

  // Runs inside the callback, on the service's thread; set before the device is opened.
  std::function<void(const Notice&)> inside;

 private:
  void Record(void* device, UINT msg, DWORD_PTR param1, DWORD_PTR param2) {
    // Filled by position, so the order must match the fields of Notice. The thread id is taken
    // here because Record runs on whichever thread made the callback.
    Notice notice{device, msg, param1, param2, std::this_thread::get_id(), 0, 0, {}};
    // For these three messages param1 is the address of a header. For others, such as MIM_DATA, it
    // is a packed message or zero, and reading through it would access an invalid address.
    if (msg == MIM_LONGDATA || msg == MIM_LONGERROR || msg == MOM_DONE) {
      const auto* header = reinterpret_cast<const MIDIHDR*>(param1);
      notice.recorded = header->dwBytesRecorded;
      notice.flags = header->dwFlags;
      // dwBytesRecorded tells how much input was placed in a buffer. A finished output block is
      // recognised by its address instead, so its bytes are not copied.
      if (msg != MOM_DONE) {
        notice.bytes.assign(header->lpData, header->lpData + header->dwBytesRecorded);
      }
    }
    // Called before the notice is stored and without holding mutex_. A hook may therefore block,
    // as in CloseWaitsForTheCallbackInFlight, while the test still reads the recorder. It also
    // means that once WaitFor sees a notice, the hook has finished with it.
    if (inside) inside(notice);
    {
      std::lock_guard lock(mutex_);
      notices_.push_back(std::move(notice));
    }
    // Wakes the waiter after the lock is released, so that it can take the mutex at once to count
    // again.
    changed_.notify_all();
  }

  // Mutable, as is the condition variable, so that the const readers can lock and wait.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Notice> notices_;
};

// A header with its own data block; kept behind a pointer so the header never moves.
struct Buffer {
  // Points the header at the vector's own storage. The vector must not be resized afterwards,
  // since that could move the bytes and leave lpData pointing at freed memory.
  explicit Buffer(std::size_t size) : data(size) {
    header.lpData = data.data();
    header.dwBufferLength = static_cast<DWORD>(size);
  }
  // The braces zero the structure, so a new buffer starts with no flags set, which is the
  // unprepared state HeaderRules begins from.
  MIDIHDR header{};
  std::vector<char> data;
};

// Growing the outer vector moves just the pointers. With the Buffer objects stored directly,
// growth would change the header addresses that the driver holds and the tests compare.
std::vector<std::unique_ptr<Buffer>> MakeBuffers(std::size_t count, std::size_t size) {
  std::vector<std::unique_ptr<Buffer>> buffers;
  for (std::size_t i = 0; i < count; ++i) buffers.push_back(std::make_unique<Buffer>(size));
  return buffers;
}

// Turns a failed query into a text that differs from the names used in these tests, so a
// comparison fails with a readable message instead of showing an empty name.
std::string InName(UINT id) {
  MIDIINCAPSA caps{};
  if (midiInGetDevCapsA(id, &caps, sizeof caps) != MMSYSERR_NOERROR) return "<error>";
  return caps.szPname;
}

std::string OutName(UINT id) {
  MIDIOUTCAPSA caps{};
  if (midiOutGetDevCapsA(id, &caps, sizeof caps) != MMSYSERR_NOERROR) return "<error>";
  return caps.szPname;
}

// The header address in the form in which the callback receives it in param1.
DWORD_PTR Addr(const Buffer& b) {
  return reinterpret_cast<DWORD_PTR>(&b.header);
}

class VirtualMidiTest : public ::testing::Test {
 protected:
  // The midiIn and midiOut calls reach their backend through a process-wide setting. The one in
  // place before is kept and put back in TearDown, so a test does not leave its virtual devices
  // behind for the next.
  void SetUp() override { previous_ = SetMidiBackend(backend_); }
  void TearDown() override { SetMidiBackend(previous_); }

  HMIDIIN OpenIn(UINT id, Recorder& recorder) {
    // Uses EXPECT because a gtest ASSERT returns without a value and so cannot stand in a function
    // that returns a handle. After a failed open the caller may get null back, hence the null
    // check in tests that depend on it.
    HMIDIIN handle = nullptr;
    EXPECT_EQ(midiInOpen(&handle, id, &Recorder::Callback, recorder.Instance(), CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    return handle;
  }
  HMIDIOUT OpenOut(UINT id, Recorder& recorder) {
    HMIDIOUT handle = nullptr;
    EXPECT_EQ(midiOutOpen(&handle, id, &Recorder::Callback, recorder.Instance(), CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    return handle;
  }
  // Prepares and lends every buffer, in order.
  void Lend(HMIDIIN handle, const std::vector<std::unique_ptr<Buffer>>& buffers) {
    // A failed ASSERT here leaves Lend but not the calling test, which goes on with fewer buffers
    // queued. The first failure reported is then the one that matters.
    for (const auto& b : buffers) {
      ASSERT_EQ(midiInPrepareHeader(handle, &b->header, kMidiHdrSize), MMSYSERR_NOERROR);
      ASSERT_EQ(midiInAddBuffer(handle, &b->header, kMidiHdrSize), MMSYSERR_NOERROR);
    }
  }
  std::thread::id DriverThread() {
    // The task writes to this local by reference. That holds because get() does not return before
    // the task has set the value.
    std::promise<std::thread::id> id;
    backend_->RunOnDriverThread([&] { id.set_value(std::this_thread::get_id()); });
    return id.get_future().get();
  }

  // The recorders outlive the backend, whose thread may still deliver to them.
  Recorder in_;
  Recorder in2_;
  Recorder out_;
  std::shared_ptr<VirtualMidiBackend> backend_ = std::make_shared<VirtualMidiBackend>();
  std::shared_ptr<MidiBackend> previous_;
};

// ---- devices --------------------------------------------------------------------------------

TEST_F(VirtualMidiTest, DevicesAreNumberedInOrderOfCreationAmongPresentOnes) {
  // The output is added between the inputs to show that the two directions are counted separately:
  // Gamma is the fourth device created but input number 2.
  const VirtualDeviceKey a = backend_->AddInput("Alpha");
  const VirtualDeviceKey b = backend_->AddInput("Beta");
  const VirtualDeviceKey o = backend_->AddOutput("Out");
  const VirtualDeviceKey c = backend_->AddInput("Gamma");
  EXPECT_EQ(midiInGetNumDevs(), 3u);
  EXPECT_EQ(midiOutGetNumDevs(), 1u);
  EXPECT_EQ(InName(0), "Alpha");
  EXPECT_EQ(InName(1), "Beta");
  EXPECT_EQ(InName(2), "Gamma");
  EXPECT_EQ(OutName(0), "Out");
  EXPECT_EQ(backend_->DeviceNumber(o), 0u);

  // Taking Beta out closes the gap. Alpha keeps 0 and Gamma drops from 2 to 1, while the keys go
  // on naming the same devices. Tests should therefore hold on to keys, not numbers, across a
  // removal.
  backend_->RemoveDevice(b);
  EXPECT_EQ(midiInGetNumDevs(), 2u);
  EXPECT_EQ(InName(0), "Alpha");
  EXPECT_EQ(InName(1), "Gamma");
  EXPECT_EQ(backend_->DeviceNumber(a), 0u);
  EXPECT_EQ(backend_->DeviceNumber(b), std::nullopt);
  EXPECT_EQ(backend_->DeviceNumber(c), 1u);

  // Two inputs are left, numbered 0 and 1, so 2 is the first number out of range. The mapper
  // number is refused for inputs, though outputs accept it.
  MIDIINCAPSA inCaps{};
  EXPECT_EQ(midiInGetDevCapsA(2, &inCaps, sizeof inCaps), MMSYSERR_BADDEVICEID);
  EXPECT_EQ(midiInGetDevCapsA(MIDI_MAPPER, &inCaps, sizeof inCaps), MMSYSERR_BADDEVICEID);
  EXPECT_EQ(midiInGetDevCapsA(0, nullptr, sizeof inCaps), MMSYSERR_INVALPARAM);
  MIDIOUTCAPSA outCaps{};
  EXPECT_EQ(midiOutGetDevCapsA(1, &outCaps, sizeof outCaps), MMSYSERR_BADDEVICEID);
  HMIDIIN in = nullptr;
  EXPECT_EQ(midiInOpen(&in, 2, &Recorder::Callback, in_.Instance(), CALLBACK_FUNCTION),
            MMSYSERR_BADDEVICEID);
}

TEST_F(VirtualMidiTest, NamesAreCutToFitTheNameField) {
  // The name field holds MAXPNAMELEN characters including the closing zero, so one fewer can be
  // kept. With a MAXPNAMELEN of 32, a name of 42 characters comes back as its first 31.
  const std::string longName(MAXPNAMELEN + 10, 'x');
  backend_->AddInput(longName);
  backend_->AddOutput(longName);
  EXPECT_EQ(InName(0), longName.substr(0, MAXPNAMELEN - 1));
  EXPECT_EQ(OutName(0), longName.substr(0, MAXPNAMELEN - 1));
}

TEST_F(VirtualMidiTest, MapperAnswersAndOpensTheFirstOutput) {
  // The mapper describes itself even with no output present, but opening it then fails, since
  // there is no device to pass the messages to.
  MIDIOUTCAPSA caps{};
  ASSERT_EQ(midiOutGetDevCapsA(MIDI_MAPPER, &caps, sizeof caps), MMSYSERR_NOERROR);
  EXPECT_STREQ(caps.szPname, kVirtualMapperName);
  HMIDIOUT handle = nullptr;
  EXPECT_EQ(midiOutOpen(&handle, MIDI_MAPPER, nullptr, 0, CALLBACK_NULL), MIDIERR_NODEVICE);

  // An output that is created and removed at once makes sure that the mapper picks the first one
  // still present, not the first one ever created. The count on First then shows where the message
  // went.
  backend_->RemoveDevice(backend_->AddOutput("Gone"));
  const VirtualDeviceKey first = backend_->AddOutput("First");
  backend_->AddOutput("Second");
  ASSERT_EQ(midiOutOpen(&handle, MIDI_MAPPER, nullptr, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  EXPECT_EQ(midiOutShortMsg(handle, 0x00643C90), MMSYSERR_NOERROR);
  EXPECT_EQ(backend_->SentCount(first), 1u);
  EXPECT_EQ(midiOutClose(handle), MMSYSERR_NOERROR);
}

// ---- open, start, close, handles ------------------------------------------------------------

TEST_F(VirtualMidiTest, InputLifecycleDeliversOnlyWhileStarted) {
  const VirtualDeviceKey key = backend_->AddInput("In");
  HMIDIIN handle = OpenIn(0, in_);
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(backend_->IsOpen(key));
  EXPECT_FALSE(backend_->IsStarted(key));
  ASSERT_TRUE(in_.WaitFor(MIM_OPEN, 1));
  EXPECT_EQ(in_.Of(MIM_OPEN)[0].device, handle);

  backend_->FeedShort(key, 0x90, 1);  // not started yet: dropped
  // Flush lets the driver thread deal with the message before the next call changes the state.
  // Otherwise it could still be in the queue when the device starts, and the test would not know
  // which state it had met.
  backend_->Flush();
  ASSERT_EQ(midiInStart(handle), MMSYSERR_NOERROR);
  EXPECT_TRUE(backend_->IsStarted(key));
  backend_->FeedShort(key, 0x00643C91, 1234);
  backend_->Flush();
  ASSERT_EQ(midiInStop(handle), MMSYSERR_NOERROR);
  backend_->FeedShort(key, 0x92, 1);  // stopped: dropped
  backend_->Flush();

  // Three messages were fed, before, during and after the started state. Just the middle one may
  // show up, with its stamp of 1234 intact.
  const auto data = in_.Of(MIM_DATA);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].device, handle);
  EXPECT_EQ(data[0].param1, 0x00643C91u);
  EXPECT_EQ(data[0].param2, 1234u);

  ASSERT_EQ(midiInClose(handle), MMSYSERR_NOERROR);
  // The close notice is there before close returns: no waiting.
  EXPECT_EQ(in_.Of(MIM_CLOSE).size(), 1u);
  // The close notice must also be the last one: nothing may be delivered behind it.
  EXPECT_EQ(in_.All().back().msg, MIM_CLOSE);
  EXPECT_FALSE(backend_->IsOpen(key));
  // After a close the old handle value is no longer recognised, so a second close is reported as
  // an error and sends no further notice.
  EXPECT_EQ(midiInStart(handle), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(midiInClose(handle), MMSYSERR_INVALHANDLE);
}

TEST_F(VirtualMidiTest, BadHandlesAndArgumentsAreRefused) {
  backend_->AddInput("In");
  backend_->AddOutput("Out");
  // A value that no open call has returned. The calls must look a handle up before using it, since
  // following this one as a pointer would crash.
  auto fake = reinterpret_cast<HMIDIIN>(std::uintptr_t{0x1234});
  MIDIHDR header{};
  EXPECT_EQ(midiInStart(nullptr), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(midiInReset(fake), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(midiInClose(fake), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(midiInPrepareHeader(fake, &header, kMidiHdrSize), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(midiOutShortMsg(nullptr, 0x90), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(midiOutClose(nullptr), MMSYSERR_INVALHANDLE);

  // An input handle means nothing to the output calls.
  HMIDIIN in = OpenIn(0, in_);
  EXPECT_EQ(midiOutShortMsg(reinterpret_cast<HMIDIOUT>(in), 0x90), MMSYSERR_INVALHANDLE);

  HMIDIOUT out = nullptr;
  // Three different refusals of an open: no place to put the handle, a function callback asked for
  // without a function, and, with a function given, a callback type that is not accepted. The
  // device number is valid throughout, so the arguments alone decide.
  EXPECT_EQ(midiOutOpen(nullptr, 0, nullptr, 0, CALLBACK_NULL), MMSYSERR_INVALPARAM);
  EXPECT_EQ(midiOutOpen(&out, 0, nullptr, 0, CALLBACK_FUNCTION), MMSYSERR_INVALPARAM);
  EXPECT_EQ(midiOutOpen(&out, 0, &Recorder::Callback, 0, 0x50000), MMSYSERR_INVALFLAG);
  EXPECT_EQ(midiInClose(in), MMSYSERR_NOERROR);
}

TEST_F(VirtualMidiTest, EveryCallbackRunsOnTheDriverThread) {
  const VirtualDeviceKey inKey = backend_->AddInput("In");
  backend_->AddOutput("Out");
  HMIDIIN in = OpenIn(0, in_);
  HMIDIOUT out = OpenOut(0, out_);
  // Two buffers for one sysex message: the first returns filled, the second returns empty on
  // reset. That is why MIM_LONGDATA stands twice in the list expected below.
  auto buffers = MakeBuffers(2, 8);
  Lend(in, buffers);
  ASSERT_EQ(midiInStart(in), MMSYSERR_NOERROR);
  backend_->FeedShort(inKey, 0xF8);
  backend_->FeedSysex(inKey, {0xF0, 0x01, 0xF7});
  Buffer block(3);
  ASSERT_EQ(midiOutPrepareHeader(out, &block.header, kMidiHdrSize), MMSYSERR_NOERROR);
  ASSERT_EQ(midiOutLongMsg(out, &block.header, kMidiHdrSize), MMSYSERR_NOERROR);
  // The block must be finished before it can be unprepared further down; until then that call
  // would answer MIDIERR_STILLPLAYING.
  ASSERT_TRUE(out_.WaitFor(MOM_DONE, 1));
  // Hands back the unused second buffer. With a buffer still lent, the close on the next line
  // would be refused.
  ASSERT_EQ(midiInReset(in), MMSYSERR_NOERROR);
  ASSERT_EQ(midiInClose(in), MMSYSERR_NOERROR);
  ASSERT_EQ(midiOutUnprepareHeader(out, &block.header, kMidiHdrSize), MMSYSERR_NOERROR);
  ASSERT_EQ(midiOutClose(out), MMSYSERR_NOERROR);

  const std::thread::id driver = DriverThread();
  ASSERT_NE(driver, std::this_thread::get_id());
  // Filled from one recorder after the other, so the list shows the order within the input and
  // within the output, but says nothing about how the two were interleaved in time.
  std::vector<UINT> seen;
  for (const Recorder* r : {&in_, &out_}) {
    for (const Notice& n : r->All()) {
      seen.push_back(n.msg);
      EXPECT_EQ(n.thread, driver) << "notice " << n.msg;
    }
  }
  EXPECT_EQ(seen, (std::vector<UINT>{MIM_OPEN, MIM_DATA, MIM_LONGDATA, MIM_LONGDATA, MIM_CLOSE,
                                     MOM_OPEN, MOM_DONE, MOM_CLOSE}));
}

TEST_F(VirtualMidiTest, OneDeviceMayBeOpenedTwiceWithIndependentHandles) {
  const VirtualDeviceKey key = backend_->AddInput("In");
  HMIDIIN first = OpenIn(0, in_);
  HMIDIIN second = OpenIn(0, in2_);
  ASSERT_NE(first, second);
  ASSERT_EQ(midiInStart(first), MMSYSERR_NOERROR);
  ASSERT_EQ(midiInStart(second), MMSYSERR_NOERROR);
  // Sent while both handles are started, so each recorder gets it. The next message follows the
  // close of the first handle and reaches just the second, giving counts of 1 and 2.
  backend_->FeedShort(key, 0xF8, 1);
  backend_->Flush();
  ASSERT_EQ(midiInClose(first), MMSYSERR_NOERROR);
  backend_->FeedShort(key, 0xFA, 2);
  backend_->Flush();

  EXPECT_EQ(in_.Of(MIM_DATA).size(), 1u);
  const auto data = in2_.Of(MIM_DATA);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[1].param1, 0xFAu);
  EXPECT_EQ(data[1].device, second);
  // The device counts as open as long as one handle on it remains.
  EXPECT_TRUE(backend_->IsOpen(key));
  EXPECT_EQ(midiInClose(second), MMSYSERR_NOERROR);
}

// ---- lent input buffers ---------------------------------------------------------------------

TEST_F(VirtualMidiTest, ResetHandsEveryQueuedBufferBackBeforeItReturns) {
  const VirtualDeviceKey key = backend_->AddInput("In");
  HMIDIIN handle = OpenIn(0, in_);
  auto buffers = MakeBuffers(3, 16);
  Lend(handle, buffers);
  ASSERT_EQ(midiInStart(handle), MMSYSERR_NOERROR);
  EXPECT_EQ(backend_->QueuedBuffers(key), 3u);
  for (const auto& b : buffers) EXPECT_EQ(b->header.dwFlags, MHDR_PREPARED | MHDR_INQUEUE);

  // Lent buffers keep the device from closing, and nothing changes.
  EXPECT_EQ(midiInClose(handle), MIDIERR_STILLPLAYING);
  EXPECT_TRUE(backend_->IsStarted(key));
  // A queued buffer still belongs to the driver, so it cannot be unprepared; the call must leave
  // it in the queue, as the three notices after the reset show.
  EXPECT_EQ(midiInUnprepareHeader(handle, &buffers[0]->header, kMidiHdrSize), MIDIERR_STILLPLAYING);

  ASSERT_EQ(midiInReset(handle), MMSYSERR_NOERROR);
  const auto back = in_.Of(MIM_LONGDATA);  // read at once: reset has waited for them
  ASSERT_EQ(back.size(), 3u);
  // Buffers come back in the order they were lent, with no bytes recorded because nothing was fed.
  // MHDR_INQUEUE has given way to MHDR_DONE, and MHDR_PREPARED stays until the header is
  // unprepared.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back[i].param1, Addr(*buffers[i]));
    EXPECT_EQ(back[i].recorded, 0u);
    EXPECT_EQ(back[i].flags, MHDR_PREPARED | MHDR_DONE);
  }
  EXPECT_EQ(backend_->QueuedBuffers(key), 0u);
  // Reset stops the input as well as emptying its queue, so new input needs another midiInStart.
  EXPECT_FALSE(backend_->IsStarted(key));

  for (const auto& b : buffers) {
    EXPECT_EQ(midiInUnprepareHeader(handle, &b->header, kMidiHdrSize), MMSYSERR_NOERROR);
    EXPECT_EQ(b->header.dwFlags & MHDR_PREPARED, 0u);
  }
  EXPECT_EQ(midiInClose(handle), MMSYSERR_NOERROR);
}

TEST_F(VirtualMidiTest, SysexFillsBuffersInTheOrderLentAndSplitsLongMessages) {
  const VirtualDeviceKey key = backend_->AddInput("In");
  HMIDIIN handle = OpenIn(0, in_);
  auto buffers = MakeBuffers(4, 4);
  Lend(handle, buffers);
  ASSERT_EQ(midiInStart(handle), MMSYSERR_NOERROR);

  // Ten bytes into buffers of four: the parts are 4, 4 and 2 bytes long and use three of the four
  // buffers. Each part is a notice of its own, and each carries the stamp 77 of the whole message.
  const std::vector<BYTE> message{0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 0xF7};
  backend_->FeedSysex(key, message, false, 77);
  ASSERT_TRUE(in_.WaitFor(MIM_LONGDATA, 3));
  const auto back = in_.Of(MIM_LONGDATA);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].param1, Addr(*buffers[0]));
  EXPECT_EQ(back[1].param1, Addr(*buffers[1]));
  EXPECT_EQ(back[2].param1, Addr(*buffers[2]));
  EXPECT_EQ(back[0].bytes, (std::vector<BYTE>{0xF0, 1, 2, 3}));
  EXPECT_EQ(back[1].bytes, (std::vector<BYTE>{4, 5, 6, 7}));
  EXPECT_EQ(back[2].bytes, (std::vector<BYTE>{8, 0xF7}));
  for (const Notice& n : back) {
    EXPECT_EQ(n.param2, 77u);
    EXPECT_EQ(n.flags, MHDR_PREPARED | MHDR_DONE);
  }
  EXPECT_EQ(backend_->QueuedBuffers(key), 1u);
  EXPECT_EQ(backend_->LostSysexBytes(key), 0u);

  // A buffer handed back again goes to the end of the line.
  ASSERT_EQ(midiInAddBuffer(handle, &buffers[0]->header, kMidiHdrSize), MMSYSERR_NOERROR);
  // The third argument marks the message as faulty, so it arrives as MIM_LONGERROR. The queue is
  // now buffer 3, then buffer 0: the six bytes split into four for the former and two, 9 and 0xF7,
  // for the latter.
  backend_->FeedSysex(key, {0xF0, 9, 9, 9, 9, 0xF7}, true);
  ASSERT_TRUE(in_.WaitFor(MIM_LONGERROR, 2));
  const auto errors = in_.Of(MIM_LONGERROR);
  EXPECT_EQ(errors[0].param1, Addr(*buffers[3]));
  EXPECT_EQ(errors[1].param1, Addr(*buffers[0]));
  EXPECT_EQ(errors[1].bytes, (std::vector<BYTE>{9, 0xF7}));

  // No buffer left: the bytes are lost and counted.
  backend_->FeedSysex(key, {0xF0, 1, 0xF7});
  // Lost bytes produce no notice that WaitFor could wait on, so Flush is what makes the counter
  // ready to read.
  backend_->Flush();
  EXPECT_EQ(backend_->LostSysexBytes(key), 3u);
  EXPECT_EQ(in_.Of(MIM_LONGDATA).size(), 3u);

  ASSERT_EQ(midiInReset(handle), MMSYSERR_NOERROR);
  EXPECT_EQ(midiInClose(handle), MMSYSERR_NOERROR);
}

TEST_F(VirtualMidiTest, HeaderRules) {
  backend_->AddInput("In");
  backend_->AddOutput("Out");
  HMIDIIN in = OpenIn(0, in_);
  HMIDIOUT out = OpenOut(0, out_);
  Buffer b(8);

  // A header must be prepared before it can be lent or sent. The next two calls fail for other
  // reasons, a size one byte too small and a null header. None of the four may touch the flags,
  // which are checked afterwards.
  EXPECT_EQ(midiInAddBuffer(in, &b.header, kMidiHdrSize), MIDIERR_UNPREPARED);
  EXPECT_EQ(midiOutLongMsg(out, &b.header, kMidiHdrSize), MIDIERR_UNPREPARED);
  EXPECT_EQ(midiInPrepareHeader(in, &b.header, kMidiHdrSize - 1), MMSYSERR_INVALPARAM);
  EXPECT_EQ(midiInPrepareHeader(in, nullptr, kMidiHdrSize), MMSYSERR_INVALPARAM);
  EXPECT_EQ(b.header.dwFlags, 0u);

  ASSERT_EQ(midiInPrepareHeader(in, &b.header, kMidiHdrSize), MMSYSERR_NOERROR);
  EXPECT_EQ(b.header.dwFlags, MHDR_PREPARED);
  // dwUser belongs to the caller and serves as a marker here. Preparing a header twice is
  // accepted, and the second call must not clear what the caller has stored in it.
  b.header.dwUser = 0xABCD;
  ASSERT_EQ(midiInPrepareHeader(in, &b.header, kMidiHdrSize), MMSYSERR_NOERROR);
  EXPECT_EQ(b.header.dwFlags, MHDR_PREPARED);
  EXPECT_EQ(b.header.dwUser, 0xABCDu);

  ASSERT_EQ(midiInAddBuffer(in, &b.header, kMidiHdrSize), MMSYSERR_NOERROR);
  // Lending the same header a second time while it is queued is refused; otherwise one block of
  // memory would stand in the queue twice.
  EXPECT_EQ(midiInAddBuffer(in, &b.header, kMidiHdrSize), MIDIERR_STILLPLAYING);
  ASSERT_EQ(midiInReset(in), MMSYSERR_NOERROR);
  ASSERT_EQ(midiInUnprepareHeader(in, &b.header, kMidiHdrSize), MMSYSERR_NOERROR);
  EXPECT_EQ(b.header.dwFlags & MHDR_PREPARED, 0u);

  EXPECT_EQ(midiInClose(in), MMSYSERR_NOERROR);
  EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
}

// ---- output ---------------------------------------------------------------------------------

TEST_F(VirtualMidiTest, EveryLongMessageIsRecordedAndComesBackWithMomDone) {
  const VirtualDeviceKey key = backend_->AddOutput("Out");
  HMIDIOUT out = OpenOut(0, out_);
  auto blocks = MakeBuffers(3, 3);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    std::memcpy(blocks[i]->data.data(), "\xF0\x00\xF7", 3);
    // The middle byte becomes 0, 1 or 2, so each block can be told apart when the order of the
    // recorded messages is checked.
    blocks[i]->data[1] = static_cast<char>(i);
    ASSERT_EQ(midiOutPrepareHeader(out, &blocks[i]->header, kMidiHdrSize), MMSYSERR_NOERROR);
    ASSERT_EQ(midiOutLongMsg(out, &blocks[i]->header, kMidiHdrSize), MMSYSERR_NOERROR);
  }
  ASSERT_EQ(midiOutShortMsg(out, 0x00643C90), MMSYSERR_NOERROR);
  // The blocks must have come back before the loop below unprepares them, as a block still playing
  // is refused.
  ASSERT_TRUE(out_.WaitFor(MOM_DONE, 3));

  const auto done = out_.Of(MOM_DONE);
  ASSERT_EQ(done.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(done[i].param1, Addr(*blocks[i]));
    EXPECT_EQ(done[i].device, out);
    EXPECT_EQ(done[i].flags, MHDR_PREPARED | MHDR_DONE);
    EXPECT_EQ(midiOutUnprepareHeader(out, &blocks[i]->header, kMidiHdrSize), MMSYSERR_NOERROR);
  }
  // Long and short messages share one list in the order sent: the three blocks first, the short
  // message fourth. The time of the first may equal that of the last, as the clock need not have
  // advanced between them.
  const auto sent = backend_->Sent(key);
  ASSERT_EQ(sent.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(sent[i].isLong);
    EXPECT_EQ(sent[i].bytes, (std::vector<BYTE>{0xF0, static_cast<BYTE>(i), 0xF7}));
  }
  EXPECT_FALSE(sent[3].isLong);
  EXPECT_EQ(sent[3].shortMessage, 0x00643C90u);
  EXPECT_LE(sent[0].when, sent[3].when);
  EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
}

TEST_F(VirtualMidiTest, BlockStillPlayingCannotBeUnpreparedAndCloseFinishesIt) {
  backend_->AddOutput("Out");
  HMIDIOUT out = OpenOut(0, out_);
  // Hold the driver thread so the block cannot be finished yet.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The task keeps its own copy of the shared future and blocks the thread that would otherwise
  // send MOM_DONE. Both refusals below are therefore certain, not a matter of timing.
  backend_->RunOnDriverThread([released] { released.wait(); });
  Buffer block(2);
  ASSERT_EQ(midiOutPrepareHeader(out, &block.header, kMidiHdrSize), MMSYSERR_NOERROR);
  ASSERT_EQ(midiOutLongMsg(out, &block.header, kMidiHdrSize), MMSYSERR_NOERROR);
  EXPECT_EQ(midiOutUnprepareHeader(out, &block.header, kMidiHdrSize), MIDIERR_STILLPLAYING);
  EXPECT_EQ(midiOutLongMsg(out, &block.header, kMidiHdrSize), MIDIERR_STILLPLAYING);
  // Must come before the close, which waits for the driver thread and would not return while that
  // thread is held.
  release.set_value();
  // No wait for MOM_DONE beforehand: the close itself has to see the block finished, so the done
  // notice must stand before the close notice.
  ASSERT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
  std::vector<UINT> seen;
  for (const Notice& n : out_.All()) seen.push_back(n.msg);
  EXPECT_EQ(seen, (std::vector<UINT>{MOM_OPEN, MOM_DONE, MOM_CLOSE}));
}

TEST_F(VirtualMidiTest, WaitForSentSeesMessagesFromAnotherThread) {
  const VirtualDeviceKey key = backend_->AddOutput("Out");
  HMIDIOUT out = OpenOut(0, out_);
  std::atomic<std::size_t> seenInHook{0};
  std::atomic<bool> hookSawItRecorded{true};
  backend_->SetShortMessageHook([&](DWORD) {
    // On its nth call the hook expects at least n messages to be recorded. It would see n - 1 if
    // the backend ran the hook before recording the message.
    if (backend_->SentCount(key) < ++seenInHook) hookSawItRecorded = false;
  });
  std::thread sender([&] {
    for (DWORD i = 0; i < 500; ++i) midiOutShortMsg(out, 0xF8);
  });
  // Runs alongside the sender and is satisfied at 500. The wait for 501 then has to run into its
  // short timeout, which shows that no message was counted twice.
  EXPECT_TRUE(backend_->WaitForSent(key, 500, kTimeout));
  EXPECT_FALSE(backend_->WaitForSent(key, 501, 10ms));
  // WaitForSent tells that the messages are recorded, but the hook runs after the recording.
  // Joining the sender first makes sure the hook's own counter is complete when it is read.
  sender.join();
  EXPECT_EQ(seenInHook, 500u);
  EXPECT_TRUE(hookSawItRecorded);
  backend_->ClearSent(key);
  EXPECT_EQ(backend_->SentCount(key), 0u);
  EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
  // The hook refers to locals of this test, while the backend lives on until the fixture is
  // destroyed, so it is taken out before those locals end. The input hook in the next test is
  // removed for the same reason.
  backend_->SetShortMessageHook(nullptr);
}

TEST_F(VirtualMidiTest, InputHookSeesEachInputMessageJustBeforeTheCallback) {
  const VirtualDeviceKey key = backend_->AddInput("In");
  struct Seen {
    UINT msg;
    DWORD_PTR param1;
    std::size_t deliveredBefore;  // what the callback had received when the hook ran
    std::thread::id thread;
  };
  std::vector<Seen> seen;  // driver thread only until Flush
  // Notes how many notices the recorder already holds. Since Record stores a notice during the
  // callback, a hook that runs just before the callback sees a count that does not yet include its
  // own message.
  backend_->SetInputHook([&](UINT msg, DWORD_PTR param1) {
    seen.push_back(Seen{msg, param1, in_.All().size(), std::this_thread::get_id()});
  });
  HMIDIIN handle = OpenIn(0, in_);
  auto buffers = MakeBuffers(1, 8);
  Lend(handle, buffers);
  ASSERT_EQ(midiInStart(handle), MMSYSERR_NOERROR);
  backend_->FeedShort(key, 0xF8);
  backend_->FeedSysex(key, {0xF0, 1, 0xF7});
  backend_->FeedShort(key, 0x00403C90);
  // Once Flush returns, the driver thread has dealt with the three messages, so the test thread
  // may read seen without a lock. The sysex has also used up the one lent buffer, so the close is
  // not refused.
  backend_->Flush();
  ASSERT_EQ(midiInClose(handle), MMSYSERR_NOERROR);

  // Open and close notices pass the hook by; each input message meets it before the callback.
  const std::vector<Notice> all = in_.All();
  // With MIM_OPEN at index 0 of the recording, the hook should have noted the counts 1, 2 and 3.
  // Those are exactly the indexes at which the three messages then appear.
  ASSERT_EQ(seen.size(), 3u);
  const std::thread::id driver = DriverThread();
  const std::vector<std::pair<UINT, DWORD_PTR>> expected{
      {MIM_DATA, 0xF8}, {MIM_LONGDATA, Addr(*buffers[0])}, {MIM_DATA, 0x00403C90}};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].msg, expected[i].first);
    EXPECT_EQ(seen[i].param1, expected[i].second);
    EXPECT_EQ(seen[i].thread, driver);
    // The callback's record of this message is the next one after what the hook saw.
    ASSERT_LT(seen[i].deliveredBefore, all.size());
    EXPECT_EQ(all[seen[i].deliveredBefore].msg, expected[i].first);
    EXPECT_EQ(all[seen[i].deliveredBefore].param1, expected[i].second);
  }
  backend_->SetInputHook(nullptr);
}

// ---- time stamps ----------------------------------------------------------------------------

TEST_F(VirtualMidiTest, DefaultStampsCountMillisecondsFromStart) {
  const VirtualDeviceKey key = backend_->AddInput("In");
  HMIDIIN handle = OpenIn(0, in_);
  // Read before the start, so the time measured from here is at least as long as the device's own.
  // It can serve as an upper limit for the stamps without an allowance for delay.
  const auto beforeStart = std::chrono::steady_clock::now();
  ASSERT_EQ(midiInStart(handle), MMSYSERR_NOERROR);
  for (int i = 0; i < 20; ++i) backend_->FeedShort(key, 0xF8);
  backend_->FeedShort(key, 0xFA, 0xFFFFFFF0u);  // a given stamp passes unchanged
  ASSERT_TRUE(in_.WaitFor(MIM_DATA, 21));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - beforeStart);
  const auto data = in_.Of(MIM_DATA);
  DWORD_PTR last = 0;
  // Covers the twenty messages fed without a stamp: they may repeat a millisecond but not go back.
  // The one with a given stamp is left out, since its value has nothing to do with the elapsed
  // time.
  for (int i = 0; i < 20; ++i) {
    EXPECT_GE(data[i].param2, last);
    EXPECT_LE(data[i].param2, static_cast<DWORD_PTR>(elapsed.count()));
    last = data[i].param2;
  }
  EXPECT_EQ(data[20].param2, 0xFFFFFFF0u);
  ASSERT_EQ(midiInClose(handle), MMSYSERR_NOERROR);
}

// A feed with a due time comes no earlier than that, from the driver thread's own wake-up, and
// holds back what was fed after it; Flush waits for it.
TEST_F(VirtualMidiTest, TimedFeedsComeNoEarlierThanDueAndInTheOrderFed) {
  using Clock = std::chrono::steady_clock;
  const VirtualDeviceKey key = backend_->AddInput("In");
  std::vector<std::pair<DWORD_PTR, Clock::time_point>> arrivals;  // driver thread until Flush
  // Takes the time inside the callback, because a time read after Flush would not show when each
  // message arrived. The filter leaves out the open and close notices.
  in_.inside = [&](const Notice& n) {
    if (n.msg == MIM_DATA || n.msg == MIM_LONGDATA) arrivals.emplace_back(n.param1, Clock::now());
  };
  HMIDIIN handle = OpenIn(0, in_);
  auto buffers = MakeBuffers(1, 8);
  Lend(handle, buffers);
  ASSERT_EQ(midiInStart(handle), MMSYSERR_NOERROR);

  const Clock::time_point now = Clock::now();
  const Clock::time_point first = now + 40ms;
  const Clock::time_point second = now + 20ms;  // earlier, but fed later: it waits its turn
  backend_->FeedShortAt(key, 0xF8, first);
  backend_->FeedSysexAt(key, {0xF0, 1, 0xF7}, second);
  backend_->FeedShort(key, 0xFA);  // untimed, behind both
  // Flush waits for messages that are not yet due, so the list is complete here and no WaitFor is
  // needed.
  backend_->Flush();

  ASSERT_EQ(arrivals.size(), 3u);
  EXPECT_EQ(arrivals[0].first, 0xF8u);
  EXPECT_GE(arrivals[0].second, first);
  EXPECT_EQ(arrivals[1].first, Addr(*buffers[0]));
  // The sysex was due at 20 ms but stands behind a message due at 40 ms, so comparing it with its
  // own due time would prove little. It is compared with the arrival before it, and so is the
  // untimed message after it.
  EXPECT_GE(arrivals[1].second, arrivals[0].second);
  EXPECT_EQ(arrivals[2].first, 0xFAu);
  EXPECT_GE(arrivals[2].second, arrivals[1].second);
  ASSERT_EQ(midiInClose(handle), MMSYSERR_NOERROR);
}

// ---- failures -------------------------------------------------------------------------------

struct FailCase {
  // Shown by SCOPED_TRACE when a check fails, to tell which row of the table it was.
  const char* name;
  VirtualOp op;
  // What the call must return while the failure is in force; the same code is handed to FailOn.
  MMRESULT code;
};

TEST_F(VirtualMidiTest, InjectedFailuresReturnTheCodeAndChangeNothing) {
  const VirtualDeviceKey inKey = backend_->AddInput("In");
  const VirtualDeviceKey outKey = backend_->AddOutput("Out");
  auto buffers = MakeBuffers(1, 4);

  // Open fails once, then succeeds.
  backend_->FailOn(VirtualOp::InOpen, MMSYSERR_ALLOCATED, 1);
  // The last argument is the number of calls that fail. With 1, the next open gets the code and
  // the one after it works normally.
  backend_->FailOn(VirtualOp::OutOpen, MMSYSERR_NOMEM, 1);
  HMIDIIN in = nullptr;
  HMIDIOUT out = nullptr;
  EXPECT_EQ(midiInOpen(&in, 0, &Recorder::Callback, in_.Instance(), CALLBACK_FUNCTION),
            MMSYSERR_ALLOCATED);
  EXPECT_EQ(midiOutOpen(&out, 0, &Recorder::Callback, out_.Instance(), CALLBACK_FUNCTION),
            MMSYSERR_NOMEM);
  // A failed open must not write a handle, or a caller might use it in spite of the error.
  EXPECT_EQ(in, nullptr);
  EXPECT_FALSE(backend_->IsOpen(inKey));
  EXPECT_FALSE(backend_->IsOpen(outKey));
  in = OpenIn(0, in_);
  out = OpenOut(0, out_);
  Lend(in, buffers);

  backend_->FailOn(VirtualOp::InStart, MMSYSERR_ERROR, 1);
  EXPECT_EQ(midiInStart(in), MMSYSERR_ERROR);
  EXPECT_FALSE(backend_->IsStarted(inKey));
  ASSERT_EQ(midiInStart(in), MMSYSERR_NOERROR);

  backend_->FailOn(VirtualOp::InReset, MMSYSERR_NOTSUPPORTED, 1);
  EXPECT_EQ(midiInReset(in), MMSYSERR_NOTSUPPORTED);
  // A reset that fails must leave the buffer queued and the input running. The second reset, a
  // real one, then returns the buffer so that the device can be closed later.
  EXPECT_EQ(backend_->QueuedBuffers(inKey), 1u);
  EXPECT_TRUE(backend_->IsStarted(inKey));
  ASSERT_EQ(midiInReset(in), MMSYSERR_NOERROR);

  // Two failures: the first two sends are refused and not recorded, the third goes through. That
  // makes the count 1, and it must still be 1 after the failed long messages below.
  backend_->FailOn(VirtualOp::OutShortMsg, MIDIERR_NOTREADY, 2);
  EXPECT_EQ(midiOutShortMsg(out, 0x90), MIDIERR_NOTREADY);
  EXPECT_EQ(midiOutShortMsg(out, 0x90), MIDIERR_NOTREADY);
  EXPECT_EQ(backend_->SentCount(outKey), 0u);
  EXPECT_EQ(midiOutShortMsg(out, 0x90), MMSYSERR_NOERROR);

  Buffer block(2);
  ASSERT_EQ(midiOutPrepareHeader(out, &block.header, kMidiHdrSize), MMSYSERR_NOERROR);
  backend_->FailOn(VirtualOp::OutLongMsg, MMSYSERR_INVALPARAM);  // until cleared
  EXPECT_EQ(midiOutLongMsg(out, &block.header, kMidiHdrSize), MMSYSERR_INVALPARAM);
  EXPECT_EQ(midiOutLongMsg(out, &block.header, kMidiHdrSize), MMSYSERR_INVALPARAM);
  // The block is still just prepared, not queued, so the caller keeps it and can send it again
  // once the failure is cleared.
  EXPECT_EQ(block.header.dwFlags, MHDR_PREPARED);
  EXPECT_EQ(backend_->SentCount(outKey), 1u);
  backend_->ClearFailures();
  ASSERT_EQ(midiOutLongMsg(out, &block.header, kMidiHdrSize), MMSYSERR_NOERROR);
  ASSERT_TRUE(out_.WaitFor(MOM_DONE, 1));

  backend_->FailOn(VirtualOp::InClose, MMSYSERR_HANDLEBUSY, 1);
  backend_->FailOn(VirtualOp::OutClose, MMSYSERR_ERROR, 1);
  EXPECT_EQ(midiInClose(in), MMSYSERR_HANDLEBUSY);
  EXPECT_EQ(midiOutClose(out), MMSYSERR_ERROR);
  EXPECT_TRUE(backend_->IsOpen(inKey));
  EXPECT_TRUE(backend_->IsOpen(outKey));
  // A failed close sends no close notice, and the handles stay valid, as the short message that
  // follows shows.
  EXPECT_TRUE(in_.Of(MIM_CLOSE).empty());
  EXPECT_TRUE(out_.Of(MOM_CLOSE).empty());
  EXPECT_EQ(midiOutShortMsg(out, 0x80), MMSYSERR_NOERROR);  // still usable

  EXPECT_EQ(midiInClose(in), MMSYSERR_NOERROR);
  EXPECT_EQ(midiOutUnprepareHeader(out, &block.header, kMidiHdrSize), MMSYSERR_NOERROR);
  EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
}

TEST_F(VirtualMidiTest, EveryOperationCanBeMadeToFail) {
  // The operations that the test above does not cover. The codes are arbitrary and need not fit
  // the operation, because the backend has to return what it was given.
  const std::vector<FailCase> cases{
      {"InGetDevCaps", VirtualOp::InGetDevCaps, MMSYSERR_NODRIVER},
      {"InPrepare", VirtualOp::InPrepare, MMSYSERR_NOMEM},
      {"InUnprepare", VirtualOp::InUnprepare, MMSYSERR_INVALPARAM},
      {"InAddBuffer", VirtualOp::InAddBuffer, MIDIERR_NOTREADY},
      {"OutGetDevCaps", VirtualOp::OutGetDevCaps, MMSYSERR_NODRIVER},
      {"OutPrepare", VirtualOp::OutPrepare, MMSYSERR_NOMEM},
      {"OutUnprepare", VirtualOp::OutUnprepare, MMSYSERR_INVALHANDLE},
  };
  backend_->AddInput("In");
  backend_->AddOutput("Out");
  HMIDIIN in = OpenIn(0, in_);
  HMIDIOUT out = OpenOut(0, out_);
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new buffer for each row, so that flags left by one operation do not influence the next.
    Buffer b(4);
    // Brings the header into the state the operation requires. This has to happen before FailOn,
    // and it makes sure that the second call can succeed, so the first one's error can have come
    // just from the injected failure.
    if (c.op == VirtualOp::InUnprepare) {
      ASSERT_EQ(midiInPrepareHeader(in, &b.header, kMidiHdrSize), MMSYSERR_NOERROR);
    }
    if (c.op == VirtualOp::InAddBuffer) {
      ASSERT_EQ(midiInPrepareHeader(in, &b.header, kMidiHdrSize), MMSYSERR_NOERROR);
    }
    if (c.op == VirtualOp::OutUnprepare) {
      ASSERT_EQ(midiOutPrepareHeader(out, &b.header, kMidiHdrSize), MMSYSERR_NOERROR);
    }
    const MIDIHDR before = b.header;
    auto call = [&]() -> MMRESULT {
      MIDIINCAPSA inCaps{};
      MIDIOUTCAPSA outCaps{};
      switch (c.op) {
        case VirtualOp::InGetDevCaps:
          return midiInGetDevCapsA(0, &inCaps, sizeof inCaps);
        case VirtualOp::InPrepare:
          return midiInPrepareHeader(in, &b.header, kMidiHdrSize);
        case VirtualOp::InUnprepare:
          return midiInUnprepareHeader(in, &b.header, kMidiHdrSize);
        case VirtualOp::InAddBuffer:
          return midiInAddBuffer(in, &b.header, kMidiHdrSize);
        case VirtualOp::OutGetDevCaps:
          return midiOutGetDevCapsA(0, &outCaps, sizeof outCaps);
        case VirtualOp::OutPrepare:
          return midiOutPrepareHeader(out, &b.header, kMidiHdrSize);
        case VirtualOp::OutUnprepare:
          return midiOutUnprepareHeader(out, &b.header, kMidiHdrSize);
        // MMSYSERR_ERROR is not used as a code in the table, so a row added without a branch of
        // its own fails at the first check instead of passing unnoticed.
        default:
          return MMSYSERR_ERROR;
      }
    };
    backend_->FailOn(c.op, c.code, 1);
    EXPECT_EQ(call(), c.code);
    // The failed call must leave the flags as they were; the same call is then repeated with the
    // failure used up and has to work.
    EXPECT_EQ(b.header.dwFlags, before.dwFlags);
    EXPECT_EQ(call(), MMSYSERR_NOERROR);
    // The second call has really queued b, which ends with this pass of the loop. The reset takes
    // it back first; otherwise the driver would keep a pointer to freed memory and the final close
    // would be refused.
    if (c.op == VirtualOp::InAddBuffer) {
      ASSERT_EQ(midiInReset(in), MMSYSERR_NOERROR);
    }
  }
  EXPECT_EQ(midiInClose(in), MMSYSERR_NOERROR);
  EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
}

// ---- devices that vanish ----------------------------------------------------------------------

TEST_F(VirtualMidiTest, RemovedDeviceRefusesEverythingButCloseAndDeliversNoMoreInput) {
  const VirtualDeviceKey inKey = backend_->AddInput("In");
  const VirtualDeviceKey outKey = backend_->AddOutput("Out");
  HMIDIIN in = OpenIn(0, in_);
  HMIDIOUT out = OpenOut(0, out_);
  auto buffers = MakeBuffers(2, 8);
  Lend(in, buffers);
  ASSERT_EQ(midiInStart(in), MMSYSERR_NOERROR);

  backend_->RemoveDevice(inKey);
  backend_->RemoveDevice(outKey);
  EXPECT_EQ(midiInGetNumDevs(), 0u);
  EXPECT_EQ(midiOutGetNumDevs(), 0u);
  // The key still exists after the removal, so feeding it is allowed, but nothing may reach the
  // callback even though the input was started and has buffers lent.
  backend_->FeedShort(inKey, 0xF8);
  backend_->FeedSysex(inKey, {0xF0, 0xF7});
  backend_->Flush();
  EXPECT_TRUE(in_.Of(MIM_DATA).empty());
  EXPECT_TRUE(in_.Of(MIM_LONGDATA).empty());

  Buffer spare(4);
  // The handles themselves are still known, so the answer is MIDIERR_NODEVICE and not
  // MMSYSERR_INVALHANDLE. A caller can tell a vanished device from a handle that was closed.
  EXPECT_EQ(midiInStart(in), MIDIERR_NODEVICE);
  EXPECT_EQ(midiInStop(in), MIDIERR_NODEVICE);
  EXPECT_EQ(midiInReset(in), MIDIERR_NODEVICE);
  EXPECT_EQ(midiInPrepareHeader(in, &spare.header, kMidiHdrSize), MIDIERR_NODEVICE);
  EXPECT_EQ(midiInAddBuffer(in, &buffers[0]->header, kMidiHdrSize), MIDIERR_NODEVICE);
  EXPECT_EQ(midiOutShortMsg(out, 0x90), MIDIERR_NODEVICE);
  EXPECT_EQ(midiOutPrepareHeader(out, &spare.header, kMidiHdrSize), MIDIERR_NODEVICE);
  EXPECT_EQ(backend_->SentCount(outKey), 0u);

  // Close works, and hands back the buffers that nothing else could return.
  ASSERT_EQ(midiInClose(in), MMSYSERR_NOERROR);
  std::vector<UINT> seen;
  for (const Notice& n : in_.All()) seen.push_back(n.msg);
  // The two buffers come back during the close, after the notice of the loss and before the close
  // notice. On a device still present, the same close would have been refused with
  // MIDIERR_STILLPLAYING.
  EXPECT_EQ(seen,
            (std::vector<UINT>{MIM_OPEN, MIM_DEVICELOST, MIM_LONGDATA, MIM_LONGDATA, MIM_CLOSE}));
  EXPECT_EQ(buffers[1]->header.dwFlags, MHDR_PREPARED | MHDR_DONE);
  EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
  seen.clear();
  for (const Notice& n : out_.All()) seen.push_back(n.msg);
  EXPECT_EQ(seen, (std::vector<UINT>{MOM_OPEN, MOM_DEVICELOST, MOM_CLOSE}));
  EXPECT_FALSE(backend_->IsOpen(inKey));
  EXPECT_FALSE(backend_->IsOpen(outKey));
}

// Nothing else tells the user of a device that only sends (a clock input) that it went: each
// handle open on a removed device hears it once, on the driver thread; other devices do not.
TEST_F(VirtualMidiTest, RemovalIsNoticedOnceByEveryHandleOpenOnTheDevice) {
  const VirtualDeviceKey gone = backend_->AddInput("Gone");
  backend_->AddInput("Stays");
  HMIDIIN first = OpenIn(0, in_);
  HMIDIIN second = OpenIn(0, in2_);
  // Local to this test, so the handle opened with it has to be closed before the test ends.
  Recorder other;
  HMIDIIN stays = OpenIn(1, other);
  const std::thread::id driver = DriverThread();

  backend_->RemoveDevice(gone);
  backend_->RemoveDevice(gone);  // already gone: nothing more
  // The notice of the loss comes from the driver thread. After Flush it must have arrived, and a
  // second one caused by the repeated removal would be there too.
  backend_->Flush();
  for (const Recorder* r : {&in_, &in2_}) {
    const auto lost = r->Of(MIM_DEVICELOST);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].param1, 0u);
    EXPECT_EQ(lost[0].param2, 0u);
    EXPECT_EQ(lost[0].thread, driver);
  }
  EXPECT_EQ(in_.Of(MIM_DEVICELOST)[0].device, first);
  EXPECT_EQ(in2_.Of(MIM_DEVICELOST)[0].device, second);
  EXPECT_TRUE(other.Of(MIM_DEVICELOST).empty());

  // A handle closed before the removal is not called after its close.
  const VirtualDeviceKey out = backend_->AddOutput("Out");
  HMIDIOUT closed = OpenOut(0, out_);
  ASSERT_EQ(midiOutClose(closed), MMSYSERR_NOERROR);
  backend_->RemoveDevice(out);
  backend_->Flush();
  EXPECT_TRUE(out_.Of(MOM_DEVICELOST).empty());

  EXPECT_EQ(midiInClose(first), MMSYSERR_NOERROR);
  EXPECT_EQ(midiInClose(second), MMSYSERR_NOERROR);
  EXPECT_EQ(midiInClose(stays), MMSYSERR_NOERROR);
  // Closing a handle on a removed device must not report the loss again.
  EXPECT_EQ(in_.Of(MIM_DEVICELOST).size(), 1u);
}

// ---- close and callbacks in flight ------------------------------------------------------------

TEST_F(VirtualMidiTest, CloseWaitsForTheCallbackInFlight) {
  const VirtualDeviceKey key = backend_->AddInput("In");
  std::mutex m;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  // Atomic because the callback sets it on the driver thread while the closing thread reads it
  // without taking the mutex.
  std::atomic<bool> left{false};
  in_.inside = [&](const Notice& n) {
    if (n.msg != MIM_DATA) return;
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    left = true;
  };
  HMIDIIN handle = OpenIn(0, in_);
  ASSERT_EQ(midiInStart(handle), MMSYSERR_NOERROR);
  backend_->FeedShort(key, 0xF8);
  {
    // Goes on only when the callback is known to be running. A close started earlier might finish
    // before the message was delivered, and the test would prove nothing.
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, kTimeout, [&] { return entered; }));
  }

  std::atomic<bool> leftWhenCloseReturned{false};
  // Runs on a thread of its own, since the test thread must stay free to release the callback that
  // the close waits for. The flag is read right after the close returns, before anything else
  // could let the callback finish.
  auto closing = std::async(std::launch::async, [&] {
    const MMRESULT result = midiInClose(handle);
    leftWhenCloseReturned = left.load();
    return result;
  });
  // Close may not return while the callback is still running.
  EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);
  {
    // Set under the mutex the callback waits with, so the change cannot fall between its check of
    // the condition and its going to sleep.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(closing.get(), MMSYSERR_NOERROR);
  EXPECT_TRUE(leftWhenCloseReturned);
}

TEST_F(VirtualMidiTest, NoCallbackAfterCloseReturnsUnderConstantFeed) {
  const VirtualDeviceKey key = backend_->AddInput("In");
  std::atomic<bool> closed{false};
  std::atomic<int> late{0};
  // Counts callbacks that arrive while closed is true, which is just the time between a finished
  // close and the next open.
  in_.inside = [&](const Notice&) {
    if (closed) ++late;
  };
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    while (!stop) {
      backend_->FeedShort(key, 0xF8);
      // Makes the feeder wait for its own message, so the queue does not grow without limit while
      // the rounds run.
      backend_->Flush();
    }
  });
  for (int round = 0; round < 50; ++round) {
    HMIDIIN handle = OpenIn(0, in_);
    ASSERT_EQ(midiInStart(handle), MMSYSERR_NOERROR);
    ASSERT_EQ(midiInClose(handle), MMSYSERR_NOERROR);
    // The flush pushes through whatever is still queued while closed is set, so a late callback
    // would be counted. The flag must be down again before the next round, or that round's
    // MIM_OPEN would count as late.
    closed = true;
    backend_->Flush();
    closed = false;
  }
  stop = true;
  // The feeder uses the backend and the locals here, so it has to end before the result is read
  // and the test returns.
  feeder.join();
  EXPECT_EQ(late, 0);
}

// ---- callbacks that act on the driver thread ------------------------------------------------

TEST_F(VirtualMidiTest, ResetAndCloseFromTheDriverThreadDoNotWaitForThemselves) {
  const VirtualDeviceKey key = backend_->AddInput("In");
  HMIDIIN handle = OpenIn(0, in_);
  auto buffers = MakeBuffers(1, 4);
  Lend(handle, buffers);
  std::promise<std::pair<MMRESULT, MMRESULT>> results;
  backend_->RunOnDriverThread([&] {
    // Braces evaluate their parts from left to right, so the reset comes before the close, which
    // would be refused with the buffer still lent. Both run on the very thread whose callbacks
    // they normally wait for; waiting here would never end.
    results.set_value({midiInReset(handle), midiInClose(handle)});
  });
  // Blocks until the task has run, which also keeps the locals it refers to alive. If either call
  // waited for its own thread, the test would hang at this point.
  const auto [reset, close] = results.get_future().get();
  EXPECT_EQ(reset, MMSYSERR_NOERROR);
  EXPECT_EQ(close, MMSYSERR_NOERROR);
  // Read without a flush: the buffer must already have been handed back through the callback by
  // the time the two calls returned.
  EXPECT_EQ(in_.Of(MIM_LONGDATA).size(), 1u);
  EXPECT_FALSE(backend_->IsOpen(key));
}

}  // namespace
}  // namespace plat
