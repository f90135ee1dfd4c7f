// SPDX-License-Identifier: GPL-2.0-or-later
// The MIDI backends that speak JACK (our own, and RtMidi's, which the ALSA sequencer uses and
// the benchmarks compare with) on a private JACK dummy server that the tests start themselves:
// the same table of cases for both, then the JACK backend's own cases. A peer client of the
// tests' own stands for a device: its "out" port is an input device of ours,
// its "in" port an output device, and it passes everything from in to out, so that what we
// send comes back to what we receive.
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "midi/realtime/BeatCore.h"
#include "midi/realtime/RelayRoute.h"
#include "midi/realtime/ResyncTrigger.h"
#include "platform/Kernel.h"
#include "platform/MessageWindow.h"
#include "platform/MidiBytes.h"
#include "platform/backends/common/InputParser.h"
#include "platform/backends/common/OutputParser.h"
#include "platform/backends/common/SystemMidiBackend.h"
#include "platform/backends/jack/JackMidiBackend.h"
#include "platform/backends/rtmidi/RtMidiBackend.h"
#include "support/AllocationCounter.h"
#include "support/InProcessJackServer.h"
#include "support/JackServer.h"
#include "support/RoomTestSupport.h"
#include "support/Wait.h"

// LeakSanitizer, in the sanitizer builds: JACK's client library opens the metadata database
// that all servers of a user share, and when another server stops and deletes its files in
// the middle of that, libjack gives up without freeing what libdb had allocated. Nothing of
// ours is in that path.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdb-5.3.so\n";
}

namespace {

using namespace std::chrono_literals;
using plat::BYTE;
using plat::DWORD;
using plat::DWORD_PTR;
using plat::HMIDIIN;
using plat::HMIDIOUT;
using plat::MIDIHDR;
using plat::MMRESULT;
using plat::UINT;
using plat::jack::JackMidiBackend;
using plat::rtmidi::RtMidiBackend;

constexpr auto kTimeout = 10s;

// Its timeout is 10 s by default, as long as kTimeout.
using testsupport::WaitUntil;

// ---- the server ---------------------------------------------------------------------------

// One test server at a time per user on the machine, under a fixed name (see the header).
using JackServer = testsupport::InProcessJackServer;

// ---- the peer -----------------------------------------------------------------------------

class Peer {
 public:
  explicit Peer(const char* name) {
    client_ = jack_client_open(name, JackNoStartServer, &status_);
    if (client_ == nullptr) return;
    in_ = jack_port_register(client_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    out_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(client_, &Peer::Process, this);
    jack_set_xrun_callback(client_, &Peer::Xrun, this);
    active_ = jack_activate(client_) == 0;
  }
  ~Peer() { Close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool Ok() const { return client_ != nullptr && in_ != nullptr && out_ != nullptr && active_; }
  // What went wrong, for a failed Ok().
  std::string Why() const {
    if (client_ == nullptr)
      return "the peer's client did not open, JACK status " + std::to_string(status_);
    if (in_ == nullptr || out_ == nullptr) return "the peer's ports were not registered";
    return active_ ? "" : "the peer's client did not activate";
  }
  void Close() {
    if (client_ != nullptr) jack_client_close(client_);
    client_ = nullptr;
  }
  // Sends raw bytes out of "out" as one JACK event in the next cycle.
  void Inject(std::vector<BYTE> bytes) {
    std::lock_guard lock(injectMutex_);
    inject_ = std::move(bytes);
    injectReady_.store(true);
  }
  bool Injected() const { return !injectReady_.load(); }
  // Waits until the server has run two more cycles: everything of the cycle under way when
  // called has then been processed by every client.
  bool WaitCycles() {
    const std::uint64_t start = cycles_.load();
    return WaitUntil([&] { return cycles_.load() >= start + 2; });
  }
  // Cycles the server could not finish in time, as it reported them. What was sent in such a
  // cycle may be lost on the server, whatever the clients do: on a 2-core virtual machine a
  // host that holds a vCPU back for a few milliseconds makes one now and then.
  std::uint64_t Xruns() const { return xruns_.load(); }
  std::uint64_t Cycles() const { return cycles_.load(); }
  std::size_t LargestIn() const { return largestIn_.load(); }
  jack_client_t* Client() const { return client_; }
  // Short messages that reached "in", with the absolute frame each arrived at, in order.
  struct Arrival {
    std::uint64_t frame;
    DWORD message;
  };
  std::vector<Arrival> Arrivals() const {
    const std::size_t count = recorded_.load(std::memory_order_acquire);
    return std::vector<Arrival>(record_.begin(), record_.begin() + static_cast<long>(count));
  }
  void ForgetArrivals() { recorded_.store(0); }
  std::size_t Unpassed() const { return unpassed_.load(); }

 private:
  static int Xrun(void* self) {
    static_cast<Peer*>(self)->xruns_.fetch_add(1);
    return 0;
  }
  static int Process(jack_nframes_t frames, void* self) {
    auto* peer = static_cast<Peer*>(self);
    peer->cycles_.fetch_add(1);
    void* in = jack_port_get_buffer(peer->in_, frames);
    void* out = jack_port_get_buffer(peer->out_, frames);
    jack_midi_clear_buffer(out);
    const jack_nframes_t count = jack_midi_get_event_count(in);
    const jack_nframes_t first = jack_last_frame_time(peer->client_);
    for (jack_nframes_t i = 0; i < count; ++i) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, in, i) == 0) {
        const std::size_t at = peer->recorded_.load(std::memory_order_relaxed);
        if (event.size <= 3 && at < peer->record_.size()) {
          DWORD packed = 0;
          for (std::size_t b = 0; b < event.size; ++b) packed |= DWORD{event.buffer[b]} << (8 * b);
          peer->record_[at] = {std::uint64_t{first} + event.time, packed};
          peer->recorded_.store(at + 1, std::memory_order_release);
        }
        if (event.size > peer->largestIn_.load()) peer->largestIn_.store(event.size);
        if (peer->passThrough.load() &&
            jack_midi_event_write(out, event.time, event.buffer, event.size) != 0) {
          peer->unpassed_.fetch_add(1);
        }
      }
    }
    if (const std::uint64_t every = peer->every.load(); every != 0) {
      // The message at every frame that is a multiple of `every`, each frame kept.
      const std::uint64_t absolute = std::uint64_t{first};
      for (std::uint64_t frame = (absolute + every - 1) / every * every; frame < absolute + frames;
           frame += every) {
        const auto at = static_cast<jack_nframes_t>(frame - absolute);
        const std::size_t n = peer->sentCount_.load(std::memory_order_relaxed);
        if (n >= peer->sent_.size()) break;
        if (jack_midi_event_write(out, at, peer->everyMessage.data(), peer->everyMessage.size()) ==
            0) {
          peer->sent_[n] = frame;
          peer->sentCount_.store(n + 1, std::memory_order_release);
        }
      }
    }
    if (peer->flood.load()) {
      for (jack_nframes_t i = 0; i < 8; ++i) {
        const BYTE note[3]{0x90, static_cast<BYTE>(0x30 + i), 0x40};
        jack_midi_event_write(out, i * (frames / 8), note, sizeof note);
      }
    }
    if (peer->injectReady_.load() && peer->injectMutex_.try_lock()) {
      jack_midi_event_write(out, frames - 1, peer->inject_.data(), peer->inject_.size());
      peer->injectReady_.store(false);
      peer->injectMutex_.unlock();
    }
    return 0;
  }

  jack_status_t status_{};
  bool active_ = false;
  jack_client_t* client_ = nullptr;
  jack_port_t* in_ = nullptr;
  jack_port_t* out_ = nullptr;
  std::mutex injectMutex_;
  std::vector<BYTE> inject_;
  std::atomic<bool> injectReady_{false};
  std::atomic<std::uint64_t> cycles_{0};
  std::atomic<std::uint64_t> xruns_{0};
  std::atomic<std::size_t> largestIn_{0};  // the largest event that reached "in"
  std::atomic<std::size_t> unpassed_{0};   // events that did not fit "out"
  std::array<Arrival, 4096> record_{};
  std::atomic<std::size_t> recorded_{0};
  std::array<std::uint64_t, 4096> sent_{};
  std::atomic<std::size_t> sentCount_{0};

 public:
  std::atomic<bool> flood{false};  // eight notes out of "out" every cycle
  // What reaches "in" goes out of "out" at the same frame.
  std::atomic<bool> passThrough{true};
  // `everyMessage` out of "out" at every frame that is a multiple of `every` (0: none); set
  // the message before `every`.
  std::array<BYTE, 3> everyMessage{0xF8, 0, 0};
  std::atomic<std::uint64_t> every{0};
  // The frames at which those were written, in order.
  std::vector<std::uint64_t> Sent() const {
    const std::size_t count = sentCount_.load(std::memory_order_acquire);
    return std::vector<std::uint64_t>(sent_.begin(), sent_.begin() + static_cast<long>(count));
  }
  void ForgetSent() { sentCount_.store(0); }
};

// ---- what the callback saw ----------------------------------------------------------------

struct Notice {
  UINT msg;
  DWORD_PTR param1;
  DWORD_PTR param2;
  std::thread::id thread;
};

struct Inbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Notice> notices;
  // The callback blocks while holding is set and it receives this short message.
  std::atomic<DWORD> holdOn{0};
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::atomic<int> running{0};

  static void Callback(void*, UINT msg, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR p2) {
    auto* inbox = reinterpret_cast<Inbox*>(instance);
    inbox->running.fetch_add(1);
    if (msg == plat::MIM_DATA && inbox->holdOn.load() != 0 && p1 == inbox->holdOn.load()) {
      inbox->held.store(true);
      while (!inbox->release.load()) std::this_thread::yield();
    }
    {
      std::lock_guard lock(inbox->mutex);
      inbox->notices.push_back({msg, p1, p2, std::this_thread::get_id()});
    }
    inbox->changed.notify_all();
    inbox->running.fetch_sub(1);
  }

  std::size_t Count(UINT msg) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const Notice& notice : notices) n += notice.msg == msg ? 1 : 0;
    return n;
  }
  bool WaitFor(UINT msg, std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kTimeout, [&] {
      std::size_t n = 0;
      for (const Notice& notice : notices) n += notice.msg == msg ? 1 : 0;
      return n >= count;
    });
  }
  // Waits for this short message.
  bool WaitForShort(DWORD_PTR param1) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kTimeout, [&] {
      for (const Notice& notice : notices) {
        if (notice.msg == plat::MIM_DATA && notice.param1 == param1) return true;
      }
      return false;
    });
  }
  std::vector<Notice> Take() {
    std::lock_guard lock(mutex);
    return notices;
  }
};

// Input buffers that the test lends and lends again as a port would after each event taken.
struct Buffers {
  std::vector<std::vector<char>> blocks;
  std::vector<MIDIHDR> headers;
  Buffers(std::size_t count, std::size_t size) : blocks(count, std::vector<char>(size)) {
    headers.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      headers[i] = MIDIHDR{};
      headers[i].lpData = blocks[i].data();
      headers[i].dwBufferLength = static_cast<DWORD>(size);
    }
  }
};

enum class Kind { Jack, RtMidi };

class JackBackendsTest : public testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    server_ = std::make_unique<JackServer>();
    if (!server_->Installed()) GTEST_SKIP() << server_->Problem();
    ASSERT_TRUE(server_->Running()) << server_->Problem();
    if (GetParam() == Kind::Jack) {
      backend_ = std::make_unique<JackMidiBackend>();
    } else {
      backend_ = std::make_unique<RtMidiBackend>(plat::rtmidi::MidiSystem::Jack);
    }
    peer_ = std::make_unique<Peer>("peer");
    ASSERT_TRUE(peer_->Ok()) << peer_->Why();
  }
  void TearDown() override {
    backend_.reset();
    peer_.reset();
    server_.reset();
  }

  // The number of the device of that name now, or -1.
  int InNumber(const std::string& name) {
    const UINT count = backend_->InGetNumDevs();
    for (UINT i = 0; i < count; ++i) {
      plat::MIDIINCAPSA caps{};
      if (backend_->InGetDevCaps(i, &caps, sizeof caps) == 0 && name == caps.szPname) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }
  int OutNumber(const std::string& name) {
    const UINT count = backend_->OutGetNumDevs();
    for (UINT i = 0; i < count; ++i) {
      plat::MIDIOUTCAPSA caps{};
      if (backend_->OutGetDevCaps(i, &caps, sizeof caps) == 0 && name == caps.szPname) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  HMIDIIN OpenIn(Inbox& inbox, const char* name = "peer:out") {
    const int number = InNumber(name);
    EXPECT_GE(number, 0) << name;
    HMIDIIN handle = nullptr;
    EXPECT_EQ(backend_->InOpen(&handle, static_cast<UINT>(number), &Inbox::Callback,
                               reinterpret_cast<DWORD_PTR>(&inbox), plat::CALLBACK_FUNCTION),
              plat::MMSYSERR_NOERROR);
    return handle;
  }
  HMIDIOUT OpenOut(Inbox& inbox, const char* name = "peer:in") {
    const int number = OutNumber(name);
    EXPECT_GE(number, 0) << name;
    HMIDIOUT handle = nullptr;
    EXPECT_EQ(backend_->OutOpen(&handle, static_cast<UINT>(number), &Inbox::Callback,
                                reinterpret_cast<DWORD_PTR>(&inbox), plat::CALLBACK_FUNCTION),
              plat::MMSYSERR_NOERROR);
    return handle;
  }
  void Lend(HMIDIIN in, Buffers& buffers) {
    for (MIDIHDR& header : buffers.headers) {
      ASSERT_EQ(backend_->InPrepareHeader(in, &header, plat::kMidiHdrSize), 0u);
      ASSERT_EQ(backend_->InAddBuffer(in, &header, plat::kMidiHdrSize), 0u);
    }
  }
  MMRESULT SendLong(HMIDIOUT out, MIDIHDR& header, std::vector<BYTE>& bytes) {
    header = MIDIHDR{};
    header.lpData = reinterpret_cast<char*>(bytes.data());
    header.dwBufferLength = static_cast<DWORD>(bytes.size());
    EXPECT_EQ(backend_->OutPrepareHeader(out, &header, plat::kMidiHdrSize), 0u);
    return backend_->OutLongMsg(out, &header, plat::kMidiHdrSize);
  }

  // Takes the input buffers as they come back and lends each again at once, as the port
  // does, until a buffer ends in F7 or comes back as an error; returns the bytes received.
  std::vector<BYTE> ReceiveSysex(HMIDIIN in, Inbox& inbox, std::size_t& seen, bool& error) {
    std::vector<BYTE> bytes;
    error = false;
    for (;;) {
      std::unique_lock lock(inbox.mutex);
      const bool arrived = inbox.changed.wait_for(lock, kTimeout, [&] {
        for (std::size_t i = seen; i < inbox.notices.size(); ++i) {
          const UINT msg = inbox.notices[i].msg;
          if (msg == plat::MIM_LONGDATA || msg == plat::MIM_LONGERROR) return true;
        }
        return false;
      });
      if (!arrived) return bytes;
      for (; seen < inbox.notices.size(); ++seen) {
        const Notice notice = inbox.notices[seen];
        if (notice.msg != plat::MIM_LONGDATA && notice.msg != plat::MIM_LONGERROR) continue;
        auto* header = reinterpret_cast<MIDIHDR*>(notice.param1);
        bytes.insert(bytes.end(), header->lpData, header->lpData + header->dwBytesRecorded);
        const bool ended = notice.msg == plat::MIM_LONGERROR ||
                           (header->dwBytesRecorded > 0 &&
                            static_cast<BYTE>(header->lpData[header->dwBytesRecorded - 1]) == 0xF7);
        lock.unlock();
        EXPECT_EQ(backend_->InAddBuffer(in, header, plat::kMidiHdrSize), 0u);
        lock.lock();
        if (ended) {
          ++seen;
          error = notice.msg == plat::MIM_LONGERROR;
          return bytes;
        }
      }
    }
  }

  // Sends and waits for what must come of it; sends again only when the server reported a
  // cycle it could not finish meanwhile, where a message may be lost without any fault of
  // ours. Any other loss fails the test.
  template <typename Send, typename Arrived>
  bool DeliverDespiteXruns(Send send, Arrived arrived) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const std::uint64_t xruns = peer_->Xruns();
      send();
      if (arrived()) return true;
      if (peer_->Xruns() == xruns) return false;
      std::fprintf(stderr, "note: the server reported an xrun during a delivery; sent again\n");
    }
    return false;
  }

  // Callbacks reach an inbox until its device is closed, also when a test fails half-way
  // and the backend closes what is left: the inboxes outlive the backend.
  Inbox& NewInbox() { return inboxes_.emplace_back(); }
  // Lent buffers, too, outlive the backend: when a case stops half-way with buffers lent,
  // the backend hands them back as it closes what is left, in TearDown.
  Buffers& NewBuffers(std::size_t count, std::size_t size) {
    return buffers_.emplace_back(count, size);
  }

  std::deque<Inbox> inboxes_;
  std::deque<Buffers> buffers_;
  std::unique_ptr<JackServer> server_;
  std::unique_ptr<plat::MidiBackend> backend_;

  JackMidiBackend* Jack() const { return dynamic_cast<JackMidiBackend*>(backend_.get()); }
  std::size_t DroppedInputBytes(HMIDIIN in) const {
    if (auto* jack = Jack()) return jack->DroppedInputBytes(in);
    return dynamic_cast<RtMidiBackend&>(*backend_).DroppedInputBytes(in);
  }
  // The longest sysex the backend's output carries: RtMidi's ring on JACK, or our port's
  // buffer (known once a cycle has run).
  std::size_t MaxSysex() const {
    if (auto* jack = Jack()) {
      WaitUntil([&] { return jack->MaxMessageSize() != 0; });
      return jack->MaxMessageSize();
    }
    return plat::backends::kMaxOutputSysex;
  }
  std::unique_ptr<Peer> peer_;
};

std::vector<BYTE> Sysex(std::size_t size) {
  std::vector<BYTE> bytes(size);
  bytes.front() = 0xF0;
  for (std::size_t i = 1; i + 1 < size; ++i) bytes[i] = static_cast<BYTE>((i * 7) & 0x7F);
  bytes.back() = 0xF7;
  return bytes;
}

TEST_P(JackBackendsTest, ListsOtherClientsPortsButNeverItsOwn) {
  EXPECT_GE(InNumber("peer:out"), 0);
  EXPECT_GE(OutNumber("peer:in"), 0);
  Inbox& inbox = NewInbox();
  HMIDIIN in = OpenIn(inbox);
  HMIDIOUT out = OpenOut(inbox);
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  // Our ports now exist on the server, but the lists do not show them.
  for (UINT i = 0, n = backend_->InGetNumDevs(); i < n; ++i) {
    plat::MIDIINCAPSA caps{};
    ASSERT_EQ(backend_->InGetDevCaps(i, &caps, sizeof caps), 0u);
    EXPECT_EQ(std::string(caps.szPname).find("Brasquel"), std::string::npos) << caps.szPname;
  }
  for (UINT i = 0, n = backend_->OutGetNumDevs(); i < n; ++i) {
    plat::MIDIOUTCAPSA caps{};
    ASSERT_EQ(backend_->OutGetDevCaps(i, &caps, sizeof caps), 0u);
    EXPECT_EQ(std::string(caps.szPname).find("Brasquel"), std::string::npos) << caps.szPname;
  }
  plat::MIDIOUTCAPSA mapper{};
  EXPECT_EQ(backend_->OutGetDevCaps(plat::MIDI_MAPPER, &mapper, sizeof mapper), 0u);
  EXPECT_STREQ(mapper.szPname, "MIDI Mapper");
  plat::MIDIINCAPSA none{};
  EXPECT_EQ(backend_->InGetDevCaps(backend_->InGetNumDevs(), &none, sizeof none),
            plat::MMSYSERR_BADDEVICEID);
  EXPECT_EQ(backend_->InClose(in), 0u);
  EXPECT_EQ(backend_->OutClose(out), 0u);
  EXPECT_EQ(inbox.Count(plat::MIM_OPEN), 1u);
  EXPECT_EQ(inbox.Count(plat::MIM_CLOSE), 1u);
  EXPECT_EQ(inbox.Count(plat::MOM_OPEN), 1u);
  EXPECT_EQ(inbox.Count(plat::MOM_CLOSE), 1u);
}

TEST_P(JackBackendsTest, ShortAndLongMessagesGoRoundTheLoopWhole) {
  Inbox& inbox = NewInbox();
  Inbox& outbox = NewInbox();
  HMIDIIN in = OpenIn(inbox);
  HMIDIOUT out = OpenOut(outbox);
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  Buffers& buffers = NewBuffers(10, 200);  // what a data input lends
  Lend(in, buffers);
  // Before start, input is dropped: a note that has come round the loop (a started witness
  // on the same port has it) must not reach the input started after it.
  Inbox& witness = NewInbox();
  HMIDIIN other = OpenIn(witness);
  ASSERT_EQ(backend_->InStart(other), 0u);
  ASSERT_TRUE(DeliverDespiteXruns([&] { ASSERT_EQ(backend_->OutShortMsg(out, 0x7F3C90), 0u); },
                                  [&] { return witness.WaitFor(plat::MIM_DATA, 1); }));
  ASSERT_TRUE(peer_->WaitCycles());
  ASSERT_EQ(backend_->InStart(in), 0u);
  std::size_t seen = 0;
  bool error = false;
  struct Case {
    const char* what;
    std::size_t size;
  };
  std::size_t blocks = 0;
  for (const Case& c :
       {Case{"small", 5}, Case{"relayed 2,500 bytes", 2500}, Case{"16,000 bytes", 16000},
        Case{"30,000 bytes (JACK only)", 30000}, Case{"at the limit", MaxSysex()}}) {
    if (c.size > MaxSysex()) continue;
    SCOPED_TRACE(c.what);
    ++blocks;
    std::vector<BYTE> sysex = Sysex(c.size);
    MIDIHDR header{};
    ASSERT_EQ(SendLong(out, header, sysex), 0u);
    const std::vector<BYTE> received = ReceiveSysex(in, inbox, seen, error);
    EXPECT_FALSE(error);
    EXPECT_EQ(received.size(), sysex.size())
        << "notices " << inbox.Take().size() << ", the witness's " << witness.Take().size()
        << ", bytes dropped " << DroppedInputBytes(in) << ", xruns " << peer_->Xruns()
        << ", peer cycles " << peer_->Cycles() << ", largest event into the peer "
        << peer_->LargestIn() << ", events it could not pass on " << peer_->Unpassed();
    EXPECT_TRUE(received == sysex);
    // The block is the caller's again once MOM_DONE has come (the flag is set before it).
    ASSERT_TRUE(outbox.WaitFor(plat::MOM_DONE, blocks));
    EXPECT_NE(header.dwFlags & plat::MHDR_DONE, 0u);
  }
  const std::size_t shortsBefore = inbox.Count(plat::MIM_DATA);
  ASSERT_EQ(backend_->OutShortMsg(out, 0x7F4090), 0u);
  ASSERT_TRUE(inbox.WaitFor(plat::MIM_DATA, shortsBefore + 1));
  const auto notices = inbox.Take();
  for (const Notice& notice : notices) {
    EXPECT_NE(notice.param1, 0x7F3C90u) << "a note sent before start arrived";
    EXPECT_NE(notice.thread, std::this_thread::get_id());
  }
  EXPECT_EQ(notices.back().msg, plat::MIM_DATA);
  EXPECT_EQ(notices.back().param1, 0x7F4090u);
  // MOM_DONE, once per block, never on the caller's thread.
  const auto done = outbox.Take();
  std::size_t doneCount = 0;
  for (const Notice& notice : done) {
    if (notice.msg != plat::MOM_DONE) continue;
    ++doneCount;
    EXPECT_NE(notice.thread, std::this_thread::get_id());
  }
  EXPECT_EQ(doneCount, blocks);
  ASSERT_EQ(backend_->InReset(in), 0u);
  for (const MIDIHDR& header : buffers.headers) {
    EXPECT_NE(header.dwFlags & plat::MHDR_DONE, 0u) << "reset hands every buffer back";
  }
  EXPECT_EQ(backend_->InClose(in), 0u);
  EXPECT_EQ(backend_->InClose(other), 0u);
  EXPECT_EQ(backend_->OutClose(out), 0u);
}

// The server takes a new connection into its graph at the start of a cycle: what is written
// in the cycle under way while the open connects goes by the old graph and is lost, more often
// the busier the machine. The program sends its start-up note as soon as the output is open.
TEST_P(JackBackendsTest, WhatIsSentRightAfterAnOpenArrives) {
  Inbox& witness = NewInbox();
  HMIDIIN listening = OpenIn(witness);
  ASSERT_NE(listening, nullptr);
  ASSERT_EQ(backend_->InStart(listening), 0u);
  for (DWORD round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    // A new output, and a note through it at once.
    Inbox& outbox = NewInbox();
    HMIDIOUT out = OpenOut(outbox);
    ASSERT_NE(out, nullptr);
    const DWORD note = 0x7F0090 | (0x30 + round) << 8;
    ASSERT_TRUE(DeliverDespiteXruns([&] { ASSERT_EQ(backend_->OutShortMsg(out, note), 0u); },
                                    [&] { return witness.WaitForShort(note); }))
        << "the note was lost";
    EXPECT_EQ(backend_->OutClose(out), 0u);
    // A new input, and the device sends at once.
    Inbox& inbox = NewInbox();
    HMIDIIN in = OpenIn(inbox);
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(backend_->InStart(in), 0u);
    const BYTE key = static_cast<BYTE>(0x30 + round);
    ASSERT_TRUE(DeliverDespiteXruns(
        [&] {
          peer_->Inject({0x80, key, 0x00});
        },
        [&] { return inbox.WaitForShort(0x80u | DWORD{key} << 8); }))
        << "the device's message was lost";
    EXPECT_EQ(backend_->InClose(in), 0u);
  }
  EXPECT_EQ(backend_->InClose(listening), 0u);
}

TEST_P(JackBackendsTest, SysexAboveWhatJackCarriesFailsAndNothingOfItIsSent) {
  Inbox& inbox = NewInbox();
  HMIDIOUT out = OpenOut(inbox);
  ASSERT_NE(out, nullptr);
  std::vector<BYTE> sysex = Sysex(MaxSysex() + 1);
  MIDIHDR header{};
  EXPECT_EQ(SendLong(out, header, sysex), plat::kSysexTooLongResult);
  EXPECT_EQ(header.dwFlags & plat::MHDR_INQUEUE, 0u);
  EXPECT_EQ(backend_->OutShortMsg(out, 0x7F4090), 0u);
  EXPECT_EQ(backend_->OutClose(out), 0u);
  EXPECT_EQ(inbox.Count(plat::MOM_DONE), 0u);
}

TEST_P(JackBackendsTest, ClosingAnInputWithBuffersLentIsRefusedUntilReset) {
  Inbox& inbox = NewInbox();
  HMIDIIN in = OpenIn(inbox);
  ASSERT_NE(in, nullptr);
  Buffers& buffers = NewBuffers(3, 64);
  Lend(in, buffers);
  EXPECT_EQ(backend_->InClose(in), plat::MIDIERR_STILLPLAYING);
  ASSERT_EQ(backend_->InReset(in), 0u);
  // Reset returned them before it returned itself.
  EXPECT_EQ(inbox.Count(plat::MIM_LONGDATA), 3u);
  EXPECT_EQ(backend_->InClose(in), 0u);
  EXPECT_EQ(backend_->InClose(in), plat::MMSYSERR_INVALHANDLE);
}

TEST_P(JackBackendsTest, CloseWaitsForTheCallbackInFlightAndNoneStartsAfter) {
  Inbox& held = NewInbox();
  Inbox& witness = NewInbox();
  Inbox& outbox = NewInbox();
  HMIDIIN in = OpenIn(held);
  HMIDIIN other = OpenIn(witness);
  HMIDIOUT out = OpenOut(outbox);
  ASSERT_NE(in, nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(backend_->InStart(in), 0u);
  ASSERT_EQ(backend_->InStart(other), 0u);
  held.holdOn.store(0x7F4090);
  ASSERT_TRUE(DeliverDespiteXruns([&] { ASSERT_EQ(backend_->OutShortMsg(out, 0x7F4090), 0u); },
                                  [&] { return WaitUntil([&] { return held.held.load(); }); }));
  auto closing = std::async(std::launch::async, [&] { return backend_->InClose(in); });
  // A bounded look: close must still be waiting while the callback is held.
  EXPECT_EQ(closing.wait_for(300ms), std::future_status::timeout);
  held.release.store(true);
  ASSERT_EQ(closing.wait_for(kTimeout), std::future_status::ready);
  EXPECT_EQ(closing.get(), 0u);
  EXPECT_EQ(held.running.load(), 0);
  const std::size_t after = held.Take().size();
  // More input: the witness on the same port receives it, the closed input must not.
  const std::size_t witnessed = witness.Count(plat::MIM_DATA);
  ASSERT_EQ(backend_->OutShortMsg(out, 0x7F4190), 0u);
  ASSERT_TRUE(witness.WaitFor(plat::MIM_DATA, witnessed + 1));
  EXPECT_EQ(held.Take().size(), after);
  EXPECT_EQ(held.Take().back().msg, plat::MIM_CLOSE);
  EXPECT_EQ(backend_->InClose(other), 0u);
  EXPECT_EQ(backend_->OutClose(out), 0u);
}

TEST_P(JackBackendsTest, CloseAndReopenUnderHeavyInput) {
  peer_->flood.store(true);
  for (int round = 0; round < 15; ++round) {
    SCOPED_TRACE(round);
    Inbox& inbox = NewInbox();
    HMIDIIN in = OpenIn(inbox);
    ASSERT_NE(in, nullptr);
    Buffers& buffers = NewBuffers(4, 64);
    Lend(in, buffers);
    ASSERT_EQ(backend_->InStart(in), 0u);
    ASSERT_TRUE(inbox.WaitFor(plat::MIM_DATA, 20));
    ASSERT_EQ(backend_->InReset(in), 0u);
    ASSERT_EQ(backend_->InClose(in), 0u);
    const std::size_t after = inbox.Take().size();
    EXPECT_EQ(inbox.Take().back().msg, plat::MIM_CLOSE);
    ASSERT_TRUE(peer_->WaitCycles());
    EXPECT_EQ(inbox.Take().size(), after) << "a callback after close";
  }
}

TEST_P(JackBackendsTest, LostDeviceFailsEveryCallButCloseAndComesBackUnderItsName) {
  Inbox& inbox = NewInbox();
  Inbox& outbox = NewInbox();
  HMIDIIN in = OpenIn(inbox);
  HMIDIOUT out = OpenOut(outbox);
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  Buffers& buffers = NewBuffers(2, 64);
  Lend(in, buffers);
  ASSERT_EQ(backend_->InStart(in), 0u);
  peer_->Close();  // the device goes away
  ASSERT_TRUE(inbox.WaitFor(plat::MIM_DEVICELOST, 1));
  ASSERT_TRUE(outbox.WaitFor(plat::MOM_DEVICELOST, 1));
  EXPECT_EQ(backend_->OutShortMsg(out, 0x7F4090), plat::MIDIERR_NODEVICE);
  MIDIHDR header{};
  std::vector<BYTE> sysex = Sysex(10);
  header.lpData = reinterpret_cast<char*>(sysex.data());
  header.dwBufferLength = 10;
  EXPECT_EQ(backend_->OutLongMsg(out, &header, plat::kMidiHdrSize), plat::MIDIERR_NODEVICE);
  EXPECT_EQ(backend_->InStart(in), plat::MIDIERR_NODEVICE);
  EXPECT_EQ(backend_->InReset(in), plat::MIDIERR_NODEVICE);
  EXPECT_EQ(backend_->InAddBuffer(in, &buffers.headers[0], plat::kMidiHdrSize),
            plat::MIDIERR_NODEVICE);
  // Close still works, and hands back the buffers that reset could not.
  EXPECT_EQ(backend_->InClose(in), 0u);
  EXPECT_EQ(backend_->OutClose(out), 0u);
  EXPECT_EQ(inbox.Count(plat::MIM_LONGDATA), 2u);
  EXPECT_EQ(inbox.Count(plat::MIM_DEVICELOST), 1u);
  EXPECT_EQ(outbox.Count(plat::MOM_DEVICELOST), 1u);
  EXPECT_EQ(InNumber("peer:out"), -1);
  // The device comes back under its name: a new list finds it and it opens again.
  peer_ = std::make_unique<Peer>("peer");
  ASSERT_TRUE(peer_->Ok()) << peer_->Why();
  Inbox& again = NewInbox();
  HMIDIIN reopened = OpenIn(again);
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(backend_->InClose(reopened), 0u);
}

TEST_P(JackBackendsTest, OpeningADeviceGoneSinceTheListFailsWithNoDevice) {
  const int number = InNumber("peer:out");
  ASSERT_GE(number, 0);
  peer_->Close();
  Inbox& inbox = NewInbox();
  HMIDIIN in = nullptr;
  EXPECT_EQ(backend_->InOpen(&in, static_cast<UINT>(number), &Inbox::Callback,
                             reinterpret_cast<DWORD_PTR>(&inbox), plat::CALLBACK_FUNCTION),
            plat::MIDIERR_NODEVICE);
  EXPECT_EQ(inbox.Count(plat::MIM_OPEN), 0u);
}

TEST_P(JackBackendsTest, SplitSysexWithClockInsideArrivesWholeWithTheClockAhead) {
  Inbox& inbox = NewInbox();
  HMIDIIN in = OpenIn(inbox);
  ASSERT_NE(in, nullptr);
  Buffers& buffers = NewBuffers(2, 64);
  Lend(in, buffers);
  ASSERT_EQ(backend_->InStart(in), 0u);
  // JACK events that are not whole messages: RtMidi joins them up to the F7 and hands the
  // clock over inside the sysex; it must come out on its own, ahead of the sysex.
  peer_->Inject({0xF0, 0x7D, 0x01, 0xF8});
  ASSERT_TRUE(WaitUntil([&] { return peer_->Injected(); }));
  peer_->Inject({0x02, 0xF7});
  ASSERT_TRUE(inbox.WaitFor(plat::MIM_LONGDATA, 1));
  const auto notices = inbox.Take();
  std::vector<UINT> order;
  for (const Notice& notice : notices) {
    if (notice.msg == plat::MIM_DATA || notice.msg == plat::MIM_LONGDATA)
      order.push_back(notice.msg);
  }
  EXPECT_EQ(order, (std::vector<UINT>{plat::MIM_DATA, plat::MIM_LONGDATA}));
  const auto* header = &buffers.headers[0];
  EXPECT_EQ(std::vector<BYTE>(header->lpData, header->lpData + header->dwBytesRecorded),
            (std::vector<BYTE>{0xF0, 0x7D, 0x01, 0x02, 0xF7}));
  ASSERT_EQ(backend_->InReset(in), 0u);
  EXPECT_EQ(backend_->InClose(in), 0u);
}

// Input that finds no room (a flood of sysex while no buffer is lent) is counted, and the
// backend's report says so, also once the device is closed; nothing dropped, nothing said.
TEST_P(JackBackendsTest, InputDroppedForWantOfRoomIsCountedAndReported) {
  EXPECT_EQ(backend_->DropReport(), "");
  Inbox& inbox = NewInbox();
  HMIDIIN in = OpenIn(inbox);
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(backend_->InStart(in), 0u);
  const std::vector<BYTE> sysex = Sysex(16000);  // both backends carry it whole
  for (int n = 0; n < 200 && DroppedInputBytes(in) == 0; ++n) {
    peer_->Inject(sysex);
    ASSERT_TRUE(WaitUntil([&] { return peer_->Injected(); }));
  }
  ASSERT_TRUE(WaitUntil([&] { return DroppedInputBytes(in) > 0; })) << "nothing was dropped";
  EXPECT_EQ(backend_->DropReport().empty(), false);
  ASSERT_EQ(backend_->InReset(in), 0u);
  ASSERT_EQ(backend_->InClose(in), 0u);
  const std::string report = backend_->DropReport();
  EXPECT_NE(report.find(" bytes ("), std::string::npos) << report;
  EXPECT_EQ(report.find(" 0 bytes"), std::string::npos) << report;
}

// Ill-formed input, as a faulty peer sends it in JACK events, never reaches the port: each
// thing dropped is counted by its cause and named in the report, also once the device is
// closed. (Such events used to be handed on as they came: `93 0C`, a lone F7.)
TEST_P(JackBackendsTest, IllFormedInputIsDroppedAndReportedByCause) {
  Inbox& inbox = NewInbox();
  HMIDIIN in = OpenIn(inbox);
  ASSERT_NE(in, nullptr);
  Buffers& buffers = NewBuffers(2, 64);
  Lend(in, buffers);
  ASSERT_EQ(backend_->InStart(in), 0u);
  const std::uint64_t xruns = peer_->Xruns();
  // (RtMidi on JACK holds an event that starts a sysex until one that ends in F7.)
  const std::vector<std::vector<BYTE>> events = {
      {0x12, 0x55},              // stray data bytes
      {0x93, 0x0C},              // a note cut short by the next event's F0
      {0xF0, 0x7D, 0x01},        // a sysex never ended, cut by a note, which arrives,
      {0x90, 0x40, 0x7F, 0xF7},  // then a lone F7
  };
  for (const auto& event : events) {
    peer_->Inject(event);
    ASSERT_TRUE(WaitUntil([&] { return peer_->Injected(); }));
  }
  ASSERT_TRUE(inbox.WaitForShort(0x7F4090));
  ASSERT_TRUE(inbox.WaitFor(plat::MIM_LONGERROR, 1));
  if (peer_->Xruns() != xruns) GTEST_SKIP() << "the server reported an xrun: an event may be lost";
  EXPECT_EQ(inbox.Count(plat::MIM_DATA), 1u) << "only the note is whole";
  EXPECT_EQ(inbox.Count(plat::MIM_LONGDATA), 0u);
  const std::string expected =
      "input dropped before it reached the ports: 2 stray data bytes (no status), 1 message cut "
      "short by a status byte, 1 F7 with no sysex open, 1 sysex cut by a status byte";
  EXPECT_EQ(backend_->DropReport(), expected);
  ASSERT_EQ(backend_->InReset(in), 0u);
  ASSERT_EQ(backend_->InClose(in), 0u);
  EXPECT_EQ(backend_->DropReport(), expected) << "the closed device's drops are kept";
}

INSTANTIATE_TEST_SUITE_P(Backends, JackBackendsTest, testing::Values(Kind::Jack, Kind::RtMidi),
                         [](const testing::TestParamInfo<Kind>& info) {
                           return info.param == Kind::Jack ? "Jack" : "RtMidi";
                         });

// ---- the JACK backend's own --------------------------------------------------------------

class OurJackBackendTest : public JackBackendsTest {
 protected:
  // Our client's ports on the server, by full name, and the clients they belong to.
  std::set<std::string> OurPorts(std::set<std::string>* clients = nullptr) const {
    std::set<std::string> names;
    const char** found = jack_get_ports(peer_->Client(), "^Brasquel", nullptr, 0);
    for (const char** name = found; found != nullptr && *name != nullptr; ++name) {
      names.insert(*name);
      if (clients != nullptr)
        clients->insert(std::string(*name).substr(0, std::strcspn(*name, ":")));
    }
    if (found != nullptr) jack_free(found);
    return names;
  }
  HMIDIIN OpenInAs(Inbox& inbox, const char* port, const char* device = "peer:out") {
    const int number = InNumber(device);
    EXPECT_GE(number, 0) << device;
    HMIDIIN handle = nullptr;
    EXPECT_EQ(
        backend_->InOpenAs(&handle, static_cast<UINT>(number), &Inbox::Callback,
                           reinterpret_cast<DWORD_PTR>(&inbox), plat::CALLBACK_FUNCTION, port),
        plat::MMSYSERR_NOERROR);
    return handle;
  }
  HMIDIOUT OpenOutAs(Inbox& inbox, const char* port, const char* device = "peer:in") {
    const int number = OutNumber(device);
    EXPECT_GE(number, 0) << device;
    HMIDIOUT handle = nullptr;
    EXPECT_EQ(
        backend_->OutOpenAs(&handle, static_cast<UINT>(number), &Inbox::Callback,
                            reinterpret_cast<DWORD_PTR>(&inbox), plat::CALLBACK_FUNCTION, port),
        plat::MMSYSERR_NOERROR);
    return handle;
  }
  // An input on `port` from the peer's "out" and "beat out" to its "in", each with an inbox of
  // its own.
  struct InAndOut {
    Inbox& inbox;
    Inbox& outbox;
    HMIDIIN in;
    HMIDIOUT out;
  };
  InAndOut OpenInAndBeatOut(const char* port) {
    Inbox& inbox = NewInbox();
    Inbox& outbox = NewInbox();
    return {inbox, outbox, OpenInAs(inbox, port), OpenOutAs(outbox, "beat out")};
  }
};

TEST_P(OurJackBackendTest, OneClientWhosePortsKeepTheirJobsNamesAcrossReconnects) {
  const std::set<std::string> expected{"Brasquel:beat out", "Brasquel:clock in",
                                       "Brasquel:data in 1", "Brasquel:data in 2"};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Inbox& inbox = NewInbox();
    HMIDIIN clock = OpenInAs(inbox, "clock in");
    HMIDIIN data1 = OpenInAs(inbox, "data in 1");
    HMIDIIN data2 = OpenInAs(inbox, "data in 2");
    HMIDIOUT beat = OpenOutAs(inbox, "beat out");
    ASSERT_NE(clock, nullptr);
    ASSERT_NE(data1, nullptr);
    ASSERT_NE(data2, nullptr);
    ASSERT_NE(beat, nullptr);
    std::set<std::string> clients;
    EXPECT_EQ(OurPorts(&clients), expected);
    EXPECT_EQ(clients, std::set<std::string>{"Brasquel"});
    // A port holds one device at a time.
    HMIDIIN twice = nullptr;
    EXPECT_EQ(backend_->InOpenAs(&twice, 0, nullptr, 0, plat::CALLBACK_NULL, "clock in"),
              plat::MMSYSERR_ALLOCATED);
    EXPECT_EQ(backend_->InClose(clock), 0u);
    EXPECT_EQ(backend_->InClose(data1), 0u);
    EXPECT_EQ(backend_->InClose(data2), 0u);
    EXPECT_EQ(backend_->OutClose(beat), 0u);
    // Closed, the ports stay, and with them the connections a patchbay made.
    EXPECT_EQ(OurPorts(), expected);
  }
}

TEST_P(OurJackBackendTest, AConnectionMadeByHandSurvivesAReconnectAndItsEventsArrive) {
  Peer hand("hand");
  ASSERT_TRUE(hand.Ok()) << hand.Why();
  Inbox& first = NewInbox();
  HMIDIIN in = OpenInAs(first, "clock in");
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(jack_connect(hand.Client(), "hand:out", "Brasquel:clock in"), 0);
  // The device's connection is ours: the close takes it back, and only it.
  ASSERT_EQ(backend_->InClose(in), 0u);
  jack_port_t* ours = jack_port_by_name(hand.Client(), "Brasquel:clock in");
  ASSERT_NE(ours, nullptr);
  EXPECT_TRUE(jack_port_connected_to(ours, "hand:out"));
  EXPECT_FALSE(jack_port_connected_to(ours, "peer:out"));
  // Reopened, the port hears both: the device and the hand-made connection.
  Inbox& inbox = NewInbox();
  in = OpenInAs(inbox, "clock in");
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(backend_->InStart(in), 0u);
  ASSERT_TRUE(
      DeliverDespiteXruns([&] { hand.Inject({0xF8}); }, [&] { return inbox.WaitForShort(0xF8); }));
  ASSERT_TRUE(DeliverDespiteXruns([&] { peer_->Inject({0xFA}); },
                                  [&] { return inbox.WaitForShort(0xFA); }));
  ASSERT_EQ(backend_->InClose(in), 0u);
  EXPECT_TRUE(jack_port_connected_to(ours, "hand:out"));
}

// A message due at a time lands on that time's frame, wherever the frame falls in the cycle;
// one sent without a time lands on the first frame of a cycle.
TEST_P(OurJackBackendTest, AMessageDueAtATimeLandsOnItsFrame) {
  Inbox& inbox = NewInbox();
  HMIDIOUT out = OpenOutAs(inbox, "beat out");
  ASSERT_NE(out, nullptr);
  jack_client_t* jc = peer_->Client();
  const jack_nframes_t period = jack_get_buffer_size(jc);
  // The steady clock's time of a frame, through JACK's clock, as the backend reckons it: the
  // clocks' distance read between two steady readings close together (a reading preempted in
  // the middle would be off by the preemption).
  const auto steadyNs = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  std::int64_t offsetNs = 0;
  for (std::int64_t bracket = INT64_MAX; bracket > 4000;) {
    const std::int64_t before = steadyNs();
    const auto jackNowNs = static_cast<std::int64_t>(jack_get_time()) * 1000;
    const std::int64_t after = steadyNs();
    bracket = after - before;
    offsetNs = before + bracket / 2 - jackNowNs;
  }
  auto timeOf = [&](std::uint64_t frame) {
    return static_cast<std::int64_t>(jack_frames_to_time(jc, static_cast<jack_nframes_t>(frame))) *
               1000 +
           offsetNs;
  };
  for (int attempt = 0; attempt < 3; ++attempt) {
    peer_->ForgetArrivals();
    const std::uint64_t xruns = peer_->Xruns();
    // Two periods ahead, then every 37th frame: the offsets sweep the cycle (37 is prime to
    // every period the server allows).
    const std::uint64_t start = jack_frame_time(jc) + 4 * period;
    std::vector<std::uint64_t> wanted;
    for (DWORD n = 0; n < 64; ++n) {
      const std::uint64_t frame = start + n * 37;
      wanted.push_back(frame);
      const DWORD note = 0x400090u | ((n & 0x7F) << 8);
      ASSERT_EQ(backend_->OutShortMsgAt(out, note, timeOf(frame)), 0u);
    }
    ASSERT_TRUE(WaitUntil([&] { return peer_->Arrivals().size() >= wanted.size(); }));
    const auto arrivals = peer_->Arrivals();
    std::set<std::uint64_t> offsets;
    bool exact = true;
    for (std::size_t n = 0; n < wanted.size(); ++n) {
      offsets.insert(wanted[n] % period);
      if (arrivals[n].frame != wanted[n] || ((arrivals[n].message >> 8) & 0x7F) != n) exact = false;
    }
    if (exact) {
      EXPECT_GT(offsets.size(), 32u) << "the sweep covers the cycle";
      // No time: the first frame of a cycle.
      peer_->ForgetArrivals();
      ASSERT_EQ(backend_->OutShortMsg(out, 0x7F4090), 0u);
      ASSERT_TRUE(WaitUntil([&] { return peer_->Arrivals().size() == 1; }));
      EXPECT_EQ(peer_->Arrivals()[0].frame % period, 0u);
      EXPECT_EQ(backend_->OutClose(out), 0u);
      return;
    }
    if (peer_->Xruns() == xruns) {
      for (std::size_t n = 0; n < wanted.size(); ++n) {
        EXPECT_EQ(arrivals[n].frame, wanted[n]) << "message " << n;
      }
      FAIL() << "messages off their frames in cycles without an xrun";
    }
    std::fprintf(stderr, "note: the server reported an xrun during the sweep; swept again\n");
  }
  FAIL() << "an xrun in each of three sweeps";
}

TEST_P(OurJackBackendTest, ADeviceThatComesBackOpensAgainByItself) {
  auto [inbox, outbox, in, out] = OpenInAndBeatOut("data in 1");
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(backend_->InStart(in), 0u);
  peer_->Close();
  ASSERT_TRUE(inbox.WaitFor(plat::MIM_DEVICELOST, 1));
  ASSERT_TRUE(outbox.WaitFor(plat::MOM_DEVICELOST, 1));
  peer_ = std::make_unique<Peer>("peer");
  ASSERT_TRUE(peer_->Ok()) << peer_->Why();
  ASSERT_TRUE(inbox.WaitFor(plat::MIM_DEVICEBACK, 1));
  ASSERT_TRUE(outbox.WaitFor(plat::MOM_DEVICEBACK, 1));
  // Both work again: what goes out comes back round the peer's loop.
  ASSERT_TRUE(DeliverDespiteXruns([&] { ASSERT_EQ(backend_->OutShortMsg(out, 0x7F4090), 0u); },
                                  [&] { return inbox.WaitForShort(0x7F4090); }));
  EXPECT_EQ(inbox.Count(plat::MIM_DEVICEBACK), 1u);
  EXPECT_EQ(backend_->InClose(in), 0u);
  EXPECT_EQ(backend_->OutClose(out), 0u);
}

// Another client's port that comes or goes is told to a window that watches the devices; the
// lists then read hold it, or no longer do.
TEST_P(OurJackBackendTest, APortComingOrGoingIsToldToTheWatcher) {
  constexpr std::uint32_t kChanged = plat::WM_USER + 7;
  int told = 0;
  const plat::HWND window =
      plat::CreateMessageWindow([&](std::uint32_t msg, plat::WPARAM, plat::LPARAM) {
        if (msg == kChanged) ++told;
        return plat::LRESULT{0};
      });
  backend_->WatchDevices(window, kChanged);
  const auto toldAgain = [&](int seen) {
    return WaitUntil([&] {
      plat::DispatchPostedMessages();
      return told > seen;
    });
  };
  const UINT inputs = backend_->InGetNumDevs();
  const UINT outputs = backend_->OutGetNumDevs();
  auto another = std::make_unique<Peer>("another");
  ASSERT_TRUE(another->Ok()) << another->Why();
  ASSERT_TRUE(toldAgain(0)) << "a new client's ports were not told";
  EXPECT_EQ(backend_->InGetNumDevs(), inputs + 1);
  EXPECT_EQ(backend_->OutGetNumDevs(), outputs + 1);
  const int seen = told;
  another.reset();
  ASSERT_TRUE(toldAgain(seen)) << "ports that went were not told";
  EXPECT_EQ(backend_->InGetNumDevs(), inputs);
  EXPECT_EQ(backend_->OutGetNumDevs(), outputs);
  backend_->WatchDevices(0, 0);
  plat::DestroyMessageWindow(window);
}

// What a watching window was told (the wParam of each notice), for the cases where the server
// goes and comes back.
class Watcher {
 public:
  explicit Watcher(plat::MidiBackend& backend) : backend_(backend) {
    window_ = plat::CreateMessageWindow([this](std::uint32_t msg, plat::WPARAM why, plat::LPARAM) {
      if (msg == kMsg) told_.push_back(why);
      return plat::LRESULT{0};
    });
    backend_.WatchDevices(window_, kMsg);
  }
  ~Watcher() {
    backend_.WatchDevices(0, 0);
    plat::DestroyMessageWindow(window_);
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  std::size_t Count(plat::WPARAM why) {
    plat::DispatchPostedMessages();
    return static_cast<std::size_t>(std::count(told_.begin(), told_.end(), why));
  }
  bool WaitFor(plat::WPARAM why, std::chrono::milliseconds timeout = kTimeout) {
    return WaitUntil([&] { return Count(why) > 0; }, timeout);
  }

 private:
  static constexpr std::uint32_t kMsg = plat::WM_USER + 8;
  plat::MidiBackend& backend_;
  plat::HWND window_ = 0;
  std::vector<plat::WPARAM> told_;
};

// The first parameter of each notice of that kind.
std::vector<DWORD_PTR> FirstParams(Inbox& inbox, UINT msg) {
  std::vector<DWORD_PTR> params;
  for (const Notice& notice : inbox.Take()) {
    if (notice.msg == msg) params.push_back(notice.param1);
  }
  return params;
}

// A musician restarts the server (a crash here: SIGKILL). The backend tells the watcher once
// that it stopped, each open device loses its device quietly (the loss is the server's), and it
// tries to join again about once a second, never starting a server itself; once one answers under
// the name, our ports are back under theirs, the devices open again by their names and what is
// sent goes round again, with one word to the watcher.
TEST_P(OurJackBackendTest, AServerThatGoesIsJoinedAgainByItselfWithItsPortsAndDevices) {
  Watcher watcher(*backend_);
  auto [inbox, outbox, in, out] = OpenInAndBeatOut("data in 1");
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(backend_->InStart(in), 0u);
  const std::set<std::string> ports = OurPorts();
  ASSERT_EQ(ports, (std::set<std::string>{"Brasquel:beat out", "Brasquel:data in 1"}));

  server_->Kill();
  ASSERT_TRUE(watcher.WaitFor(plat::MIDI_SERVER_STOPPED)) << "the server's stop was not told";
  ASSERT_TRUE(inbox.WaitFor(plat::MIM_DEVICELOST, 1));
  ASSERT_TRUE(outbox.WaitFor(plat::MOM_DEVICELOST, 1));
  EXPECT_EQ(FirstParams(inbox, plat::MIM_DEVICELOST),
            std::vector<DWORD_PTR>{plat::MIDI_WITH_SERVER});
  EXPECT_EQ(FirstParams(outbox, plat::MOM_DEVICELOST),
            std::vector<DWORD_PTR>{plat::MIDI_WITH_SERVER});
  EXPECT_EQ(backend_->OutShortMsg(out, 0x7F4090), plat::MIDIERR_NODEVICE);
  EXPECT_EQ(Jack()->ClientName(), "");
  peer_.reset();  // its client went with the server

  // Tries a second apart, not a loop; and none started a server: the test's own starts.
  const std::uint64_t tries = Jack()->JoinTries();
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return Jack()->JoinTries() >= tries + 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 900ms) << "tries closer than a second";
  ASSERT_EQ(
      server_->StartAgain(testsupport::JackServer::kSampleRate, testsupport::JackServer::kPeriod),
      "");
  peer_ = std::make_unique<Peer>("peer");
  ASSERT_TRUE(peer_->Ok()) << peer_->Why();

  ASSERT_TRUE(watcher.WaitFor(plat::MIDI_SERVER_BACK, 5s)) << "not joined again within 5 s";
  ASSERT_TRUE(WaitUntil([&] { return OurPorts() == ports; }, 5s)) << OurPorts().size();
  ASSERT_TRUE(inbox.WaitFor(plat::MIM_DEVICEBACK, 1));
  ASSERT_TRUE(outbox.WaitFor(plat::MOM_DEVICEBACK, 1));
  EXPECT_EQ(FirstParams(inbox, plat::MIM_DEVICEBACK),
            std::vector<DWORD_PTR>{plat::MIDI_WITH_SERVER});
  EXPECT_EQ(FirstParams(outbox, plat::MOM_DEVICEBACK),
            std::vector<DWORD_PTR>{plat::MIDI_WITH_SERVER});
  EXPECT_FALSE(Jack()->ClientName().empty());
  ASSERT_TRUE(DeliverDespiteXruns([&] { ASSERT_EQ(backend_->OutShortMsg(out, 0x7F4090), 0u); },
                                  [&] { return inbox.WaitForShort(0x7F4090); }));
  // Told once of each, and each device once.
  EXPECT_EQ(watcher.Count(plat::MIDI_SERVER_STOPPED), 1u);
  EXPECT_EQ(watcher.Count(plat::MIDI_SERVER_BACK), 1u);
  EXPECT_EQ(inbox.Count(plat::MIM_DEVICELOST), 1u);
  EXPECT_EQ(inbox.Count(plat::MIM_DEVICEBACK), 1u);
  EXPECT_EQ(backend_->InClose(in), 0u);
  EXPECT_EQ(backend_->OutClose(out), 0u);
}

// The process thread is real-time code: no cycle allocates, whatever passes through it.
class CycleAllocations final : public plat::jack::CycleObserver {
 public:
  void Begin() noexcept override { counter_ = new (storage_) testsupport::ThreadAllocationCounter; }
  void End() noexcept override {
    const std::size_t made = counter_->Count();
    counter_->~ThreadAllocationCounter();
    if (made > 0) allocations_.fetch_add(made);
    cycles_.fetch_add(1);
  }
  std::size_t Allocations() const { return allocations_.load(); }
  std::size_t Cycles() const { return cycles_.load(); }

 private:
  alignas(testsupport::ThreadAllocationCounter) unsigned char storage_[sizeof(
      testsupport::ThreadAllocationCounter)];
  testsupport::ThreadAllocationCounter* counter_ = nullptr;
  std::atomic<std::size_t> allocations_{0};
  std::atomic<std::size_t> cycles_{0};
};

TEST_P(OurJackBackendTest, NoCycleAllocatesWhateverPassesThrough) {
  auto [inbox, outbox, in, out] = OpenInAndBeatOut("clock in");
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  Buffers& buffers = NewBuffers(4, 4096);
  Lend(in, buffers);
  ASSERT_EQ(backend_->InStart(in), 0u);
  CycleAllocations watch;
  Jack()->SetCycleObserver(&watch);
  peer_->flood.store(true);
  std::vector<BYTE> sysex = Sysex(3000);
  for (int n = 0; n < 50; ++n) {
    ASSERT_EQ(backend_->OutShortMsg(out, 0x7F4090), 0u);
    MIDIHDR header{};
    ASSERT_EQ(SendLong(out, header, sysex), 0u);
    ASSERT_TRUE(outbox.WaitFor(plat::MOM_DONE, static_cast<std::size_t>(n) + 1));
  }
  ASSERT_TRUE(inbox.WaitFor(plat::MIM_LONGDATA, 3));
  // The peer's flood goes on through the input for fifty cycles more.
  const std::size_t seen = watch.Cycles();
  ASSERT_TRUE(WaitUntil([&] { return watch.Cycles() >= seen + 50; }));
  peer_->flood.store(false);
  Jack()->SetCycleObserver(nullptr);
  EXPECT_EQ(watch.Allocations(), 0u);
  ASSERT_EQ(backend_->InReset(in), 0u);
  EXPECT_EQ(backend_->InClose(in), 0u);
  EXPECT_EQ(backend_->OutClose(out), 0u);
}

// JACK cancels the process thread when our client closes (the control thread closes it when the
// server is gone). Landing in the cycle's work, the cancellation would unwind through functions
// that may not throw and end the program: every cycle runs with cancellation held off.
class CycleCancelState final : public plat::jack::CycleObserver {
 public:
  void Begin() noexcept override { Look(); }
  void End() noexcept override {
    Look();
    cycles_.fetch_add(1);
  }
  std::size_t Cancellable() const { return cancellable_.load(); }
  std::size_t Cycles() const { return cycles_.load(); }

 private:
  void Look() noexcept {
    int was = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &was);
    if (was == PTHREAD_CANCEL_DISABLE) return;
    pthread_setcancelstate(was, &was);
    cancellable_.fetch_add(1);
  }
  std::atomic<std::size_t> cancellable_{0};
  std::atomic<std::size_t> cycles_{0};
};

TEST_P(OurJackBackendTest, NoCycleCanBeCancelledInItsWork) {
  auto [inbox, outbox, in, out] = OpenInAndBeatOut("clock in");
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(backend_->InStart(in), 0u);
  CycleCancelState watch;
  Jack()->SetCycleObserver(&watch);
  peer_->flood.store(true);
  for (int n = 0; n < 20; ++n) ASSERT_EQ(backend_->OutShortMsg(out, 0x7F4090), 0u);
  ASSERT_TRUE(WaitUntil([&] { return watch.Cycles() >= 50; }));
  peer_->flood.store(false);
  Jack()->SetCycleObserver(nullptr);
  EXPECT_EQ(watch.Cancellable(), 0u) << "of " << watch.Cycles() << " cycles";
  ASSERT_EQ(backend_->InReset(in), 0u);
  EXPECT_EQ(backend_->InClose(in), 0u);
  EXPECT_EQ(backend_->OutClose(out), 0u);
}

// The beat core and the relay bound to our inputs run in the process cycle: what they write
// lands on the frame it is due at, the beat note on its own clock's frame.
class InTheCycleTest : public OurJackBackendTest {
 protected:
  // The clock (or note) every `every` frames out of the peer, until `count` were sent; the
  // frames they were sent at, and what reached the peer's input meanwhile. An xrun in the
  // minutes spoils the frames: then nothing is returned, and the caller tries again.
  // The peer both feeds our input and hears our output: a loop, which JACK's graph breaks
  // by a period's latency on one of its edges. What reaches the peer is then its frame, or a
  // period after it, alike for all.
  static std::set<std::uint64_t> LoopLatencies(jack_client_t* jc) {
    return {0, jack_get_buffer_size(jc)};
  }

  // Frames cannot be judged where the server missed a cycle in every run: a test process
  // slowed down by a sanitizer, or a machine too busy, misses the 5.33 ms cycle now and then.
  // That is said, not failed; the frames are judged in every run without an xrun.
  void SkipIfNeverClean(bool neverClean) {
    if (neverClean) {
      GTEST_SKIP() << "the server reported an xrun in every run (" << peer_->Xruns()
                   << " xruns): no run to judge the frames by";
    }
  }

  bool Run(std::array<BYTE, 3> message, std::uint64_t every, std::size_t count,
           std::size_t arrivals, std::vector<std::uint64_t>& sent,
           std::vector<Peer::Arrival>& got) {
    peer_->passThrough.store(false);  // what we send back would come round again
    peer_->ForgetArrivals();
    peer_->ForgetSent();
    const std::uint64_t xruns = peer_->Xruns();
    peer_->everyMessage = message;
    peer_->every.store(every);
    const bool done = WaitUntil([&] { return peer_->Sent().size() >= count; }, 20s);
    peer_->every.store(0);
    WaitUntil([&] { return peer_->Arrivals().size() >= arrivals; }, 5s);
    peer_->WaitCycles();
    sent = peer_->Sent();
    got = peer_->Arrivals();
    if (!done) ADD_FAILURE() << "the peer sent " << sent.size() << " of " << count;
    return done && peer_->Xruns() == xruns;
  }

  // The beat core bound to "clock in" and to the cycle, with the delays of `delaysMs`: each
  // beat note (a beat every 6 clocks) lands on its clock's frame, or exactly the delay's
  // frames at the server's rate after it, and no cycle allocates. `judged` is false when every
  // run of a delay had an xrun.
  void ExpectBeatsOnClocksFrames(TBeatCore& core, const std::vector<std::int32_t>& delaysMs,
                                 bool& judged);
  // The stand-alone metronome of a 50 ms tap on the cycle: its notes exactly 50 ms of the
  // server's frames apart. `judged` is false when every run had an xrun.
  void ExpectMetronomeOnItsFrames(TBeatCore& core, bool& judged);

  // Watches the cycles for allocations while it lives.
  class WatchedCycles {
   public:
    explicit WatchedCycles(JackMidiBackend& jack) : jack_(jack) { jack_.SetCycleObserver(&watch_); }
    ~WatchedCycles() { Stop(); }
    WatchedCycles(const WatchedCycles&) = delete;
    WatchedCycles& operator=(const WatchedCycles&) = delete;
    // No cycle is watched once it returns.
    void Stop() {
      if (watching_) jack_.SetCycleObserver(nullptr);
      watching_ = false;
    }
    std::size_t Allocations() const { return watch_.Allocations(); }

   private:
    JackMidiBackend& jack_;
    CycleAllocations watch_;
    bool watching_ = true;
  };
};

void InTheCycleTest::ExpectBeatsOnClocksFrames(TBeatCore& core,
                                               const std::vector<std::int32_t>& delaysMs,
                                               bool& judged) {
  judged = false;
  WatchedCycles watch(*Jack());
  const std::uint64_t rate = jack_get_sample_rate(peer_->Client());
  // 1,001 frames is odd: the clocks sweep every offset of any period. A delay of 60 ms is
  // shorter than a beat of 6 clocks (6,006 frames, 125 ms at 48 kHz).
  constexpr std::uint64_t kEvery = 1001;
  constexpr std::size_t kBeats = 12;
  bool xrunsEverywhere = false;
  struct Case {
    std::int32_t delayMs;
    std::uint64_t lateBy;  // frames from the clock to its note
  };
  std::vector<Case> cases;
  // A delay of 10 ms or less goes at once.
  for (const std::int32_t delay : delaysMs) {
    cases.push_back({delay, delay > 10 ? static_cast<std::uint64_t>(delay) * rate / 1000 : 0});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE("delay " + std::to_string(c.delayMs) + " ms");
    core.SetDelay(c.delayMs);
    bool clean = false;
    for (int attempt = 0; attempt < 5 && !clean; ++attempt) {
      std::vector<std::uint64_t> sent;
      std::vector<Peer::Arrival> got;
      // A Start first: the next clock is a beat.
      peer_->Inject({0xFA});
      ASSERT_TRUE(WaitUntil([&] { return peer_->Injected(); }));
      peer_->WaitCycles();
      clean = Run({0xF8, 0, 0}, kEvery, 6 * kBeats, kBeats, sent, got);
      if (!clean) continue;
      ASSERT_EQ(got.size(), kBeats) << "one note per beat, none lost or doubled";
      // Each note on the frame of a clock (plus the delay), six clocks after the last one's.
      const std::uint64_t loop = got[0].frame - sent[0] - c.lateBy;
      EXPECT_TRUE(LoopLatencies(peer_->Client()).count(loop)) << loop;
      for (std::size_t n = 0; n < got.size(); ++n) {
        EXPECT_EQ(got[n].message, 0x7F4090u);
        const auto clock = std::find(sent.begin(), sent.end(), got[n].frame - c.lateBy - loop);
        ASSERT_NE(clock, sent.end()) << "beat " << n << " on no clock's frame";
        EXPECT_EQ(clock - sent.begin(), static_cast<long>(6 * n)) << "beat " << n;
      }
    }
    if (!clean) xrunsEverywhere = true;
  }
  watch.Stop();
  EXPECT_EQ(watch.Allocations(), 0u) << "the core allocated in the cycle";
  judged = !xrunsEverywhere;
}

void InTheCycleTest::ExpectMetronomeOnItsFrames(TBeatCore& core, bool& judged) {
  judged = false;
  const std::uint64_t rate = jack_get_sample_rate(peer_->Client());
  bool clean = false;
  for (int attempt = 0; attempt < 5 && !clean; ++attempt) {
    peer_->ForgetArrivals();
    const std::uint64_t xruns = peer_->Xruns();
    core.SetStandAlone(true, plat::SteadyNowNs());
    core.Tap(50, plat::SteadyNowNs());  // a tap of 50 ms: 2,400 frames at 48 kHz
    ASSERT_EQ(backend_->SetRealtimeClock(&core), 0u);
    ASSERT_TRUE(WaitUntil([&] { return peer_->Arrivals().size() >= 20; }, 10s));
    ASSERT_EQ(backend_->SetRealtimeClock(nullptr), 0u);
    core.SetStandAlone(false, 0);
    clean = peer_->Xruns() == xruns;
    if (!clean) continue;
    const auto got = peer_->Arrivals();
    for (std::size_t n = 1; n < got.size(); ++n) {
      EXPECT_EQ(got[n].frame - got[n - 1].frame, 50 * rate / 1000) << "interval " << n;
    }
    core.Tap(60, plat::SteadyNowNs());  // the next attempt restarts the countdown
  }
  judged = clean;
}

TEST_P(InTheCycleTest, TheBeatNoteLandsOnItsClocksFrameAndADelayedOneTheDelayLater) {
  auto [inbox, outbox, in, out] = OpenInAndBeatOut("clock in");
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  std::atomic<plat::HMIDIOUT> output{out};
  roomtest::CountingNotices notices;
  TBeatCore core(&output, notices);
  core.SetDividerCode(5);  // a beat every 6 clocks
  ASSERT_EQ(backend_->InSetRealtime(in, &core), 0u);
  ASSERT_EQ(backend_->SetRealtimeClock(&core), 0u);
  ASSERT_EQ(backend_->InStart(in), 0u);
  bool judged = false;
  ExpectBeatsOnClocksFrames(core, {0, 10, 60}, judged);
  if (HasFatalFailure()) return;
  SkipIfNeverClean(!judged);
  ASSERT_EQ(backend_->SetRealtimeClock(nullptr), 0u);
  ASSERT_EQ(backend_->InSetRealtime(in, nullptr), 0u);
  ASSERT_EQ(backend_->InReset(in), 0u);
  EXPECT_EQ(backend_->InClose(in), 0u);
  EXPECT_EQ(backend_->OutClose(out), 0u);
}

TEST_P(InTheCycleTest, TheMetronomesNotesAreTheIntervalsFramesApart) {
  Inbox& outbox = NewInbox();
  HMIDIOUT out = OpenOutAs(outbox, "beat out");
  ASSERT_NE(out, nullptr);
  std::atomic<plat::HMIDIOUT> output{out};
  roomtest::CountingNotices notices;
  TBeatCore core(&output, notices);
  bool clean = false;
  ExpectMetronomeOnItsFrames(core, clean);
  if (HasFatalFailure()) return;
  EXPECT_EQ(backend_->OutClose(out), 0u);
  SkipIfNeverClean(!clean);
}

TEST_P(InTheCycleTest, TheRelayWritesEachMessageAtItsOwnFrame) {
  auto [inbox, outbox, in, out] = OpenInAndBeatOut("data in 1");
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  std::atomic<plat::HMIDIOUT> output{out};
  roomtest::CountingNotices notices;
  TRelayRoute relay(&output, notices);
  ASSERT_EQ(backend_->InSetRealtime(in, &relay), 0u);
  ASSERT_EQ(backend_->InStart(in), 0u);
  bool clean = false;
  for (int attempt = 0; attempt < 5 && !clean; ++attempt) {
    std::vector<std::uint64_t> sent;
    std::vector<Peer::Arrival> got;
    clean = Run({0x93, 0x3C, 0x64}, 997, 40, 40, sent, got);
    if (!clean) continue;
    ASSERT_EQ(got.size(), sent.size());
    const std::uint64_t loop = got[0].frame - sent[0];
    EXPECT_TRUE(LoopLatencies(peer_->Client()).count(loop)) << loop;
    for (std::size_t n = 0; n < got.size(); ++n) {
      EXPECT_EQ(got[n].message, 0x643C93u);
      EXPECT_EQ(got[n].frame, sent[n] + loop) << "message " << n;
    }
  }
  // Timing clock is the beat core's, never relayed.
  peer_->ForgetArrivals();
  peer_->Inject({0xF8});
  ASSERT_TRUE(WaitUntil([&] { return peer_->Injected(); }));
  ASSERT_TRUE(peer_->WaitCycles());
  EXPECT_TRUE(peer_->Arrivals().empty());
  ASSERT_EQ(backend_->InSetRealtime(in, nullptr), 0u);
  ASSERT_EQ(backend_->InReset(in), 0u);
  EXPECT_EQ(backend_->InClose(in), 0u);
  EXPECT_EQ(backend_->OutClose(out), 0u);
  SkipIfNeverClean(!clean);
}

// An input whose messages only its handler needs (a relayed data input nobody logs) is spared
// the hand-over: the relay goes on, the callback hears nothing; handed over again, it hears
// what comes from then on.
TEST_P(InTheCycleTest, AnInputNotDeliveringStillRelaysAndItsCallbackHearsNothing) {
  auto [inbox, outbox, in, out] = OpenInAndBeatOut("data in 1");
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  std::atomic<plat::HMIDIOUT> output{out};
  roomtest::CountingNotices notices;
  TRelayRoute relay(&output, notices);
  ASSERT_EQ(backend_->InSetRealtime(in, &relay), 0u);
  ASSERT_EQ(backend_->InStart(in), 0u);
  peer_->passThrough.store(false);
  const auto heard = [&] {
    std::lock_guard lock(inbox.mutex);
    return std::count_if(inbox.notices.begin(), inbox.notices.end(),
                         [](const Notice& n) { return n.msg == plat::MIM_DATA; });
  };
  for (const bool deliver : {false, true}) {
    SCOPED_TRACE(deliver ? "delivering" : "not delivering");
    ASSERT_EQ(backend_->InSetDelivery(in, deliver), 0u);
    peer_->ForgetArrivals();
    const auto before = heard();
    peer_->Inject({0x93, 0x3C, 0x64});
    ASSERT_TRUE(WaitUntil([&] { return peer_->Arrivals().size() == 1; })) << "not relayed";
    ASSERT_TRUE(peer_->WaitCycles());
    if (deliver) {
      EXPECT_TRUE(WaitUntil([&] { return heard() == before + 1; }));
    } else {
      // The delivery thread has had every chance to hand it over.
      ASSERT_TRUE(peer_->WaitCycles());
      EXPECT_EQ(heard(), before);
    }
  }
  ASSERT_EQ(backend_->InSetRealtime(in, nullptr), 0u);
  ASSERT_EQ(backend_->InReset(in), 0u);
  EXPECT_EQ(backend_->InClose(in), 0u);
  EXPECT_EQ(backend_->OutClose(out), 0u);
}

// ---- junk from a peer ------------------------------------------------------------------------

// What a careless or broken peer sends, as JACK events: stray data bytes, statuses cut short,
// real-time bytes inside messages, sysex never ended, lone F7s, undefined statuses, running
// status, 600-byte blobs, and whole messages among them. `forClock`: for a connection to the
// clock input, without the clock and Start, which would move the beat; never the beat note's
// status, 9F.
std::vector<std::vector<BYTE>> Junk(std::size_t count, bool forClock, std::uint32_t seed) {
  std::uint32_t state = seed;
  auto next = [&state](std::uint32_t below) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % below;
  };
  auto data = [&] { return static_cast<BYTE>(next(0x80)); };
  auto status = [&] {
    BYTE b = static_cast<BYTE>(0x80 + next(0x70));  // 80 .. EF
    return b == 0x9F ? BYTE{0x9E} : b;
  };
  auto realTime = [&] {
    static constexpr BYTE kAll[] = {0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};
    static constexpr BYTE kHarmless[] = {0xF9, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};
    return forClock ? kHarmless[next(6)] : kAll[next(8)];
  };
  std::vector<std::vector<BYTE>> events;
  while (events.size() < count) {
    std::vector<BYTE> e;
    switch (next(12)) {
      case 0:  // stray data bytes
        for (std::uint32_t n = 1 + next(3); n > 0; --n) e.push_back(data());
        break;
      case 1:  // a status cut short
        e = {status()};
        if (next(2) == 0) e.push_back(data());
        break;
      case 2:  // a real-time byte inside a message
        e = {status(), data(), realTime(), data()};
        break;
      case 3:  // a sysex never ended
        e = {0xF0, data(), data(), data()};
        break;
      case 4:  // a lone F7, or one after data
        e = next(2) == 0 ? std::vector<BYTE>{0xF7} : std::vector<BYTE>{data(), 0xF7};
        break;
      case 5:  // undefined statuses
        e = {static_cast<BYTE>(next(2) == 0 ? 0xF4 : 0xF5), data()};
        break;
      case 6:  // running status
        e = {status(), data(), data(), data(), data()};
        break;
      case 7: {  // a 600-byte blob: a whole sysex, or bytes of any kind
        const bool sysex = next(2) == 0;
        for (int n = 0; n < 600; ++n) {
          BYTE b = sysex || next(8) != 0 ? data() : status();
          if (!sysex && next(40) == 0) b = realTime();
          e.push_back(b);
        }
        if (sysex) {
          e.front() = 0xF0;
          e.back() = 0xF7;
        }
        break;
      }
      case 8:  // a real-time byte inside a sysex's pieces
        e = {0xF0, data(), realTime(), data(), 0xF7};
        break;
      case 9:  // system common messages, whole or not
        e = {static_cast<BYTE>(0xF1 + next(3)), data(), data()};
        break;
      default:  // whole short messages
        e = {status(), data(), data()};
        break;
    }
    events.push_back(std::move(e));
  }
  return events;
}

// Whether one JACK event is one whole, well-formed MIDI message.
bool WellFormed(const BYTE* data, std::size_t size) {
  if (size == 0 || !plat::IsStatus(data[0])) return false;
  if (data[0] == 0xF0) {
    if (size < 2 || data[size - 1] != 0xF7) return false;
    for (std::size_t i = 1; i + 1 < size; ++i) {
      if (plat::IsStatus(data[i])) return false;
    }
    return true;
  }
  if (plat::ShortMessageLength(data[0]) != size) return false;
  for (std::size_t i = 1; i < size; ++i) {
    if (plat::IsStatus(data[i])) return false;
  }
  return true;
}

// A JACK client of the cases' own: clocks out of "clock" every kEvery frames while asked; the
// junk out of "junk clock" and "junk data", a few events a cycle, then `numbered` numbered
// notes out of "junk data"; one message out of "junk data" at a frame asked for; everything
// that reaches "in" recorded, whole, with its frame.
class JunkPeer {
 public:
  JunkPeer(std::vector<std::vector<BYTE>> clockJunk, std::vector<std::vector<BYTE>> dataJunk,
           std::size_t numbered = kNumbered)
      : clockJunk_(std::move(clockJunk)), dataJunk_(std::move(dataJunk)), numbered_(numbered) {
    client_ = jack_client_open("junk", JackNoStartServer, nullptr);
    if (client_ == nullptr) return;
    clock_ = Register("clock", JackPortIsOutput);
    junkClock_ = Register("junk clock", JackPortIsOutput);
    junkData_ = Register("junk data", JackPortIsOutput);
    in_ = Register("in", JackPortIsInput);
    jack_set_process_callback(client_, &JunkPeer::Process, this);
    jack_set_xrun_callback(client_, &JunkPeer::Xrun, this);
    ok_ = clock_ && junkClock_ && junkData_ && in_ && jack_activate(client_) == 0;
  }
  ~JunkPeer() {
    if (client_ != nullptr) jack_client_close(client_);
  }
  bool Ok() const { return ok_; }
  jack_client_t* Client() const { return client_; }

  static constexpr std::size_t kNumbered = 200;
  static constexpr std::uint64_t kEvery = 1001;  // frames between clocks

  void Go() { going_.store(true); }
  bool Done() const { return notesSent_.load() >= numbered_; }
  // `bytes` out of "junk data" at the absolute frame `frame`, once; Sent() says when it went.
  void SendAt(std::uint64_t frame, std::vector<BYTE> bytes) {
    once_ = std::move(bytes);
    onceFrame_.store(frame, std::memory_order_release);
  }
  bool Sent() const { return onceSent_.load(); }
  void Stop() { going_.store(false); }
  // Two more of its cycles: what the program sent in reply meanwhile has been recorded.
  void WaitForQuiet() {
    const std::uint64_t from = cycles_.load();
    WaitUntil([&] { return cycles_.load() >= from + 3; });
  }
  std::uint64_t Xruns() const { return xruns_.load(); }
  std::vector<std::uint64_t> Clocks() const {
    return {clocks_.begin(), clocks_.begin() + static_cast<long>(clockCount_.load())};
  }
  struct Event {
    std::uint64_t frame;
    std::vector<BYTE> bytes;
  };
  std::vector<Event> Received() const {
    std::vector<Event> events;
    const std::size_t count = received_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < count; ++i) {
      const Slot& slot = slots_[i];
      events.push_back({slot.frame, {&arena_[slot.at], &arena_[slot.at] + slot.size}});
    }
    return events;
  }
  // The numbered note n: its status explicit, so that it stands whatever came before it.
  static std::vector<BYTE> Numbered(std::size_t n) {
    return {0x9E, static_cast<BYTE>(n >> 7), static_cast<BYTE>(n & 0x7F)};
  }

 private:
  struct Slot {
    std::uint64_t frame;
    std::size_t at;
    std::size_t size;
  };
  jack_port_t* Register(const char* name, unsigned long flags) {
    return jack_port_register(client_, name, JACK_DEFAULT_MIDI_TYPE, flags, 0);
  }
  static int Xrun(void* self) {
    static_cast<JunkPeer*>(self)->xruns_.fetch_add(1);
    return 0;
  }
  static int Process(jack_nframes_t frames, void* self) {
    auto* peer = static_cast<JunkPeer*>(self);
    peer->Cycle(frames);
    peer->cycles_.fetch_add(1);
    return 0;
  }
  // Up to four junk events in this cycle, spread over it, in order.
  static void Send(void* buffer, jack_nframes_t frames, const std::vector<std::vector<BYTE>>& junk,
                   std::size_t& next) {
    for (jack_nframes_t k = 0; k < 4 && next < junk.size(); ++k, ++next) {
      jack_midi_event_write(buffer, k * (frames / 4), junk[next].data(), junk[next].size());
    }
  }
  void Cycle(jack_nframes_t frames) {
    const std::uint64_t first = jack_last_frame_time(client_);
    void* clock = jack_port_get_buffer(clock_, frames);
    void* junkClock = jack_port_get_buffer(junkClock_, frames);
    void* junkData = jack_port_get_buffer(junkData_, frames);
    jack_midi_clear_buffer(clock);
    jack_midi_clear_buffer(junkClock);
    jack_midi_clear_buffer(junkData);
    void* in = jack_port_get_buffer(in_, frames);
    for (jack_nframes_t i = 0, n = jack_midi_get_event_count(in); i < n; ++i) {
      jack_midi_event_t event;
      const std::size_t at = received_.load(std::memory_order_relaxed);
      if (jack_midi_event_get(&event, in, i) != 0 || at >= slots_.size() ||
          used_ + event.size > arena_.size()) {
        continue;
      }
      std::memcpy(&arena_[used_], event.buffer, event.size);
      slots_[at] = {first + event.time, used_, event.size};
      used_ += event.size;
      received_.store(at + 1, std::memory_order_release);
    }
    if (!going_.load()) return;
    for (std::uint64_t frame = (first + kEvery - 1) / kEvery * kEvery; frame < first + frames;
         frame += kEvery) {
      const std::size_t n = clockCount_.load(std::memory_order_relaxed);
      const BYTE tick = 0xF8;
      if (n < clocks_.size() &&
          jack_midi_event_write(clock, static_cast<jack_nframes_t>(frame - first), &tick, 1) == 0) {
        clocks_[n] = frame;
        clockCount_.store(n + 1, std::memory_order_release);
      }
    }
    if (const std::uint64_t at = onceFrame_.load(std::memory_order_acquire);
        at != 0 && !onceSent_.load() && at >= first && at < first + frames) {
      jack_midi_event_write(junkData, static_cast<jack_nframes_t>(at - first), once_.data(),
                            once_.size());
      onceSent_.store(true);
    }
    Send(junkClock, frames, clockJunk_, clockNext_);
    if (dataNext_ < dataJunk_.size()) {
      Send(junkData, frames, dataJunk_, dataNext_);
    } else if (const std::size_t n = notesSent_.load(); n < numbered_) {
      const std::vector<BYTE> note = Numbered(n);
      if (jack_midi_event_write(junkData, frames / 2, note.data(), note.size()) == 0) {
        notesSent_.store(n + 1);
      }
    }
  }

  const std::vector<std::vector<BYTE>> clockJunk_, dataJunk_;
  const std::size_t numbered_;
  std::vector<BYTE> once_;
  std::atomic<std::uint64_t> onceFrame_{0};
  std::atomic<bool> onceSent_{false};
  jack_client_t* client_ = nullptr;
  jack_port_t *clock_ = nullptr, *junkClock_ = nullptr, *junkData_ = nullptr, *in_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> going_{false};
  std::atomic<std::uint64_t> xruns_{0};
  std::atomic<std::uint64_t> cycles_{0};
  // The process callback's own, but for the counts read by the case.
  std::size_t clockNext_ = 0, dataNext_ = 0;
  std::atomic<std::size_t> notesSent_{0};
  std::array<std::uint64_t, 8192> clocks_{};
  std::atomic<std::size_t> clockCount_{0};
  std::vector<BYTE> arena_ = std::vector<BYTE>(std::size_t{8} << 20);
  std::size_t used_ = 0;
  std::vector<Slot> slots_ = std::vector<Slot>(1 << 16);
  std::atomic<std::size_t> received_{0};
};

// A peer that sends junk, into data input 1 and over a connection made by hand to the clock
// input: everything the program sends is whole and well-formed, the relayed messages are
// exactly what the stream's rules make of the junk, the beat grid stays on its clocks' frames,
// and the numbered notes after the junk arrive whole and in order.
TEST_P(InTheCycleTest, JunkFromAPeerLeavesOnlyWholeMessagesAndTheBeatGridExact) {
  const auto clockJunk = Junk(1000, true, 7);
  const auto dataJunk = Junk(2000, false, 11);
  // What the relay must send: the same events through the stream's rules and the relay, here.
  std::vector<std::vector<BYTE>> expected;
  {
    std::atomic<plat::HMIDIOUT> output{roomtest::FakeHandle()};
    roomtest::CountingNotices notices;
    TRelayRoute relay(&output, notices);
    roomtest::CatchingOutput caught;
    struct Model final : plat::backends::MidiStreamReader::Sink {
      TRelayRoute& relay;
      roomtest::CatchingOutput& out;
      Model(TRelayRoute& r, roomtest::CatchingOutput& o) : relay(r), out(o) {}
      void Message(const BYTE* data, std::size_t size) override {
        relay.OnMessage(data, size, 0, out);
      }
      void SysexPiece(const BYTE* data, std::size_t size) override {
        relay.OnMessage(data, size, 0, out);
      }
      void SysexCut() override {}
    } model(relay, caught);
    plat::backends::MidiStreamReader reader;
    for (const auto& e : dataJunk) reader.Feed(e.data(), e.size(), model);
    for (std::size_t n = 0; n < JunkPeer::kNumbered; ++n) {
      const auto note = JunkPeer::Numbered(n);
      reader.Feed(note.data(), note.size(), model);
    }
    for (const auto& sent : caught.sent) expected.push_back(sent.bytes);
  }

  bool clean = false;
  for (int attempt = 0; attempt < 3 && !clean; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    JunkPeer junk(clockJunk, dataJunk);
    ASSERT_TRUE(junk.Ok());
    Inbox& inbox = NewInbox();
    HMIDIIN clockIn = OpenInAs(inbox, "clock in", "junk:clock");
    HMIDIIN dataIn = OpenInAs(inbox, "data in 1", "junk:junk data");
    HMIDIOUT out = OpenOutAs(inbox, "beat out", "junk:in");
    ASSERT_NE(clockIn, nullptr);
    ASSERT_NE(dataIn, nullptr);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(jack_connect(junk.Client(), "junk:junk clock", "Brasquel:clock in"), 0);
    std::atomic<plat::HMIDIOUT> output{out};
    roomtest::CountingNotices notices;
    TBeatCore core(&output, notices);
    core.SetDividerCode(5);    // a beat every 6 clocks
    core.SetNote(15, 127, 1);  // 9F 7F 01, a status the junk never has
    TRelayRoute relay(&output, notices);
    ASSERT_EQ(backend_->InSetRealtime(clockIn, &core), 0u);
    ASSERT_EQ(backend_->InSetRealtime(dataIn, &relay), 0u);
    ASSERT_EQ(backend_->InStart(clockIn), 0u);
    ASSERT_EQ(backend_->InStart(dataIn), 0u);
    junk.Go();
    ASSERT_TRUE(WaitUntil([&] { return junk.Done(); }, 30s));
    junk.Stop();
    const std::size_t beats = (junk.Clocks().size() + 5) / 6;
    WaitUntil([&] {
      std::size_t seen = 0;
      for (const auto& e : junk.Received()) seen += e.bytes == std::vector<BYTE>{0x9F, 0x7F, 0x01};
      return seen >= beats && junk.Received().size() >= beats + expected.size();
    });
    clean = junk.Xruns() == 0;
    const auto received = junk.Received();
    const auto clocks = junk.Clocks();
    ASSERT_EQ(backend_->InSetRealtime(clockIn, nullptr), 0u);
    ASSERT_EQ(backend_->InSetRealtime(dataIn, nullptr), 0u);
    ASSERT_EQ(backend_->InReset(clockIn), 0u);
    ASSERT_EQ(backend_->InReset(dataIn), 0u);
    EXPECT_EQ(backend_->InClose(clockIn), 0u);
    EXPECT_EQ(backend_->InClose(dataIn), 0u);
    EXPECT_EQ(backend_->OutClose(out), 0u);
    if (!clean) continue;  // what an xrun lost is the server's

    std::vector<std::vector<BYTE>> relayed;
    std::vector<std::uint64_t> beatFrames;
    for (const auto& e : received) {
      ASSERT_TRUE(WellFormed(e.bytes.data(), e.bytes.size()))
          << "an ill-formed event of " << e.bytes.size() << " bytes left the program";
      if (e.bytes == std::vector<BYTE>{0x9F, 0x7F, 0x01}) {
        beatFrames.push_back(e.frame);
      } else {
        relayed.push_back(e.bytes);
      }
    }
    EXPECT_EQ(relayed.size(), expected.size());
    EXPECT_TRUE(relayed == expected) << "the relay made other messages of the junk";
    // The numbered notes, whole and in order, last.
    ASSERT_GE(relayed.size(), JunkPeer::kNumbered);
    for (std::size_t n = 0; n < JunkPeer::kNumbered; ++n) {
      EXPECT_EQ(relayed[relayed.size() - JunkPeer::kNumbered + n], JunkPeer::Numbered(n)) << n;
    }
    // One beat note on each sixth clock's frame, none lost or doubled.
    ASSERT_EQ(beatFrames.size(), beats);
    const std::uint64_t loop = beatFrames[0] - clocks[0];
    EXPECT_TRUE(LoopLatencies(junk.Client()).count(loop)) << loop;
    for (std::size_t n = 0; n < beatFrames.size(); ++n) {
      EXPECT_EQ(beatFrames[n], clocks[6 * n] + loop) << "beat " << n;
    }
    EXPECT_EQ(notices.Failures(), 0u);
  }
  SkipIfNeverClean(!clean);
}

// RESYNC from a learned trigger (a pedal on data input 1) at a frame mid-beat: the beat note on
// that very frame, the next one on the 24th clock after it, in frames; the pedal not relayed.
TEST_P(InTheCycleTest, ALearnedTriggerIsResyncAtItsOwnFrame) {
  bool clean = false;
  for (int attempt = 0; attempt < 3 && !clean; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    JunkPeer peer({}, {}, 0);
    ASSERT_TRUE(peer.Ok());
    Inbox& inbox = NewInbox();
    HMIDIIN clockIn = OpenInAs(inbox, "clock in", "junk:clock");
    HMIDIIN dataIn = OpenInAs(inbox, "data in 1", "junk:junk data");
    HMIDIOUT out = OpenOutAs(inbox, "beat out", "junk:in");
    ASSERT_NE(clockIn, nullptr);
    ASSERT_NE(dataIn, nullptr);
    ASSERT_NE(out, nullptr);
    std::atomic<plat::HMIDIOUT> output{out};
    roomtest::CountingNotices notices;
    TBeatCore core(&output, notices);
    TRelayRoute relay(&output, notices);
    TResyncTrigger trigger;
    trigger.Set(0xB0, 0x40);
    TTriggerRoute clockRoute(trigger, core, core), dataRoute(trigger, core, relay);
    ASSERT_EQ(backend_->InSetRealtime(clockIn, &clockRoute), 0u);
    ASSERT_EQ(backend_->InSetRealtime(dataIn, &dataRoute), 0u);
    ASSERT_EQ(backend_->InStart(clockIn), 0u);
    ASSERT_EQ(backend_->InStart(dataIn), 0u);
    peer.Go();
    // The pedal 60 frames before a clock in the same cycle, some beats on: the cycle must take
    // the pedal first, though its port comes after the clock's, or that clock would count
    // before the RESYNC. Clocks fall on multiples of kEvery.
    ASSERT_TRUE(WaitUntil([&] { return peer.Clocks().size() >= 10; }, 10s));
    const std::uint64_t period = jack_get_buffer_size(peer.Client());
    std::uint64_t clockAfter = (peer.Clocks().back() / JunkPeer::kEvery + 20) * JunkPeer::kEvery;
    while (clockAfter % period < 100) clockAfter += JunkPeer::kEvery;
    const std::uint64_t pressed = clockAfter - 60;
    peer.SendAt(pressed, {0xB0, 0x40, 0x7F});
    ASSERT_TRUE(WaitUntil(
        [&] {
          const auto clocks = peer.Clocks();
          return !clocks.empty() && clocks.back() >= clockAfter + 25 * JunkPeer::kEvery;
        },
        20s));
    peer.Stop();
    peer.WaitForQuiet();
    clean = peer.Xruns() == 0 && peer.Sent();
    const auto received = peer.Received();
    const auto clocks = peer.Clocks();
    ASSERT_EQ(backend_->InSetRealtime(clockIn, nullptr), 0u);
    ASSERT_EQ(backend_->InSetRealtime(dataIn, nullptr), 0u);
    ASSERT_EQ(backend_->InReset(clockIn), 0u);
    ASSERT_EQ(backend_->InReset(dataIn), 0u);
    EXPECT_EQ(backend_->InClose(clockIn), 0u);
    EXPECT_EQ(backend_->InClose(dataIn), 0u);
    EXPECT_EQ(backend_->OutClose(out), 0u);
    if (!clean) continue;
    // Everything received is a beat note: the pedal went nowhere else.
    std::vector<std::uint64_t> beats;
    for (const auto& e : received) {
      EXPECT_EQ(e.bytes, (std::vector<BYTE>{0x90, 0x40, 0x7F})) << "at frame " << e.frame;
      beats.push_back(e.frame);
    }
    const std::uint64_t loop = beats.at(0) - clocks.at(0);
    EXPECT_TRUE(LoopLatencies(peer.Client()).count(loop)) << loop;
    const auto after = std::find(clocks.begin(), clocks.end(), clockAfter);
    ASSERT_NE(after, clocks.end());
    ASSERT_LT(after - clocks.begin() + 23, static_cast<long>(clocks.size()));
    // The pedal's beat on its own frame, and the next on the 24th clock after it, the clock 60
    // frames after it the first.
    const auto pedal = std::find(beats.begin(), beats.end(), pressed + loop);
    ASSERT_NE(pedal, beats.end()) << "no beat note on the pedal's frame";
    ASSERT_NE(pedal + 1, beats.end());
    EXPECT_EQ(*(pedal + 1), *(after + 23) + loop) << "the next beat on the 24th clock after";
    EXPECT_EQ(notices.Failures(), 0u);
  }
  SkipIfNeverClean(!clean);
}

// A server started again at another rate and period (44.1 kHz, 1,024 frames): the core bound
// before the stop decides in the new server's cycles, its notes on the new frames, a delayed one
// exactly the delay's frames at the new rate after its clock, the metronome's its interval's.
TEST_P(InTheCycleTest, AServerOfAnotherRateAndPeriodTakesTheBeatCoreOnItsFrames) {
  auto [inbox, outbox, in, out] = OpenInAndBeatOut("clock in");
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  std::atomic<plat::HMIDIOUT> output{out};
  roomtest::CountingNotices notices;
  TBeatCore core(&output, notices);
  core.SetDividerCode(5);  // a beat every 6 clocks
  ASSERT_EQ(backend_->InSetRealtime(in, &core), 0u);
  ASSERT_EQ(backend_->SetRealtimeClock(&core), 0u);
  ASSERT_EQ(backend_->InStart(in), 0u);

  server_->Kill();
  ASSERT_TRUE(inbox.WaitFor(plat::MIM_DEVICELOST, 1));
  peer_.reset();
  ASSERT_EQ(server_->StartAgain(44100, 1024), "");
  peer_ = std::make_unique<Peer>("peer");
  ASSERT_TRUE(peer_->Ok()) << peer_->Why();
  ASSERT_TRUE(inbox.WaitFor(plat::MIM_DEVICEBACK, 1));
  ASSERT_TRUE(outbox.WaitFor(plat::MOM_DEVICEBACK, 1));
  ASSERT_EQ(jack_get_sample_rate(peer_->Client()), 44100u);
  ASSERT_EQ(jack_get_buffer_size(peer_->Client()), 1024u);

  bool beatsJudged = false;
  ExpectBeatsOnClocksFrames(core, {0, 60}, beatsJudged);
  if (HasFatalFailure()) return;
  ASSERT_EQ(backend_->SetRealtimeClock(nullptr), 0u);
  ASSERT_EQ(backend_->InSetRealtime(in, nullptr), 0u);
  bool metronomeJudged = false;
  ExpectMetronomeOnItsFrames(core, metronomeJudged);
  if (HasFatalFailure()) return;
  ASSERT_EQ(backend_->InReset(in), 0u);
  EXPECT_EQ(backend_->InClose(in), 0u);
  EXPECT_EQ(backend_->OutClose(out), 0u);
  SkipIfNeverClean(!beatsJudged || !metronomeJudged);
}

INSTANTIATE_TEST_SUITE_P(Ours, InTheCycleTest, testing::Values(Kind::Jack),
                         [](const testing::TestParamInfo<Kind>&) { return "Jack"; });

INSTANTIATE_TEST_SUITE_P(Ours, OurJackBackendTest, testing::Values(Kind::Jack),
                         [](const testing::TestParamInfo<Kind>&) { return "Jack"; });

TEST(SystemMidiBackendTest, ChoosesOurJackBackendWhenAServerRuns) {
  JackServer server;
  if (!server.Installed()) GTEST_SKIP() << server.Problem();
  ASSERT_TRUE(server.Running()) << server.Problem();
  auto backend = plat::MakeSystemMidiBackend();
  ASSERT_NE(backend, nullptr);
  EXPECT_NE(dynamic_cast<JackMidiBackend*>(backend.get()), nullptr);
}

TEST(SystemMidiBackendTest, AlsaSequencer) {
  if (!plat::rtmidi::AlsaSequencerPresent()) GTEST_SKIP() << "no ALSA sequencer here";
  RtMidiBackend backend(plat::rtmidi::MidiSystem::Alsa);
  // The sequencer always has its own ports; none of them is ours.
  for (UINT i = 0, n = backend.InGetNumDevs(); i < n; ++i) {
    plat::MIDIINCAPSA caps{};
    ASSERT_EQ(backend.InGetDevCaps(i, &caps, sizeof caps), 0u);
    EXPECT_EQ(std::string(caps.szPname).find("Brasquel"), std::string::npos);
  }
}

}  // namespace
