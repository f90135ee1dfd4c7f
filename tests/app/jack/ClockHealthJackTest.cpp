// SPDX-License-Identifier: GPL-2.0-or-later
// The clock's health on JACK, the whole road: a JACK client of the test's own plays MIDI Start
// and a clock at 120 BPM with each clock moved by a chosen number of frames, one clock later by
// 96 frames more and one left out, into the window on our JACK backend; the health the window
// reckons must be the one those frames make. A clock's time in the port's ring is JACK's time of
// its cycle's first frame and the nominal rate from there, so the figures may stand off the
// frames' own by JACK's reckoning of each cycle's time (microseconds, a thousandth of what the
// panel judges by); the counts are exact. On a private JACK dummy server (one at a time per user,
// see support/InProcessJackServer.h); skips without jackd.
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FormFixture.h"
#include "platform/MessageWindow.h"
#include "platform/backends/jack/JackMidiBackend.h"
#include "support/InProcessJackServer.h"
#include "support/QtTestApp.h"

namespace {

using namespace std::chrono_literals;

constexpr char kSourceName[] = "clock-source";

// A clock source: "out" plays what it is given, each message at its frame; "in" takes the beat
// notes and drops them. Its process callback reads only what was written before it was told to
// play, and writes only atomics.
class ClockSource {
 public:
  ClockSource() {
    client_ = jack_client_open(kSourceName, JackNoStartServer, nullptr);
    if (client_ == nullptr) return;
    out_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    in_ = jack_port_register(client_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(client_, &ClockSource::Process, this);
    jack_set_xrun_callback(client_, &ClockSource::Xrun, this);
    ok_ = out_ != nullptr && in_ != nullptr && jack_activate(client_) == 0;
  }
  ~ClockSource() {
    if (client_ != nullptr) jack_client_close(client_);
  }
  ClockSource(const ClockSource&) = delete;
  ClockSource& operator=(const ClockSource&) = delete;

  bool Ok() const { return ok_; }
  std::uint64_t Rate() const { return jack_get_sample_rate(client_); }
  // MIDI Start at the first frame of the next cycle, then a clock at each of `frames` after it.
  void Play(std::vector<std::uint64_t> frames) {
    frames_ = std::move(frames);
    done_.store(false);
    playing_.store(true, std::memory_order_release);
  }
  bool Done() const { return done_.load(); }
  // Cycles the server could not finish in time, as it reported them: in such a cycle a clock
  // may be lost or its frame misread, whatever the clients do.
  std::uint64_t Xruns() const { return xruns_.load(); }

 private:
  static int Xrun(void* self) {
    static_cast<ClockSource*>(self)->xruns_.fetch_add(1);
    return 0;
  }
  static int Process(jack_nframes_t frames, void* self) {
    static_cast<ClockSource*>(self)->Cycle(frames);
    return 0;
  }
  void Cycle(jack_nframes_t frames) {
    void* out = jack_port_get_buffer(out_, frames);
    jack_midi_clear_buffer(out);
    if (!playing_.load(std::memory_order_acquire)) return;
    const std::uint64_t first = jack_last_frame_time(client_);
    if (!started_) {
      const jack_midi_data_t start = 0xFA;
      jack_midi_event_write(out, 0, &start, 1);
      origin_ = first;
      next_ = 0;
      started_ = true;
    }
    while (next_ < frames_.size() && origin_ + frames_[next_] < first + frames) {
      const std::uint64_t at = origin_ + frames_[next_];
      const jack_midi_data_t clock = 0xF8;
      jack_midi_event_write(out, at > first ? static_cast<jack_nframes_t>(at - first) : 0, &clock,
                            1);
      ++next_;
    }
    if (next_ == frames_.size()) {
      started_ = false;
      playing_.store(false);
      done_.store(true);
    }
  }

  jack_client_t* client_ = nullptr;
  jack_port_t* out_ = nullptr;
  jack_port_t* in_ = nullptr;
  bool ok_ = false;
  std::vector<std::uint64_t> frames_;
  std::atomic<bool> playing_{false};
  std::atomic<bool> done_{false};
  std::atomic<std::uint64_t> xruns_{0};
  // The process thread's own.
  bool started_ = false;
  std::uint64_t origin_ = 0;
  std::size_t next_ = 0;
};

class ClockHealthJackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<testsupport::InProcessJackServer>();
    if (!server_->Installed()) GTEST_SKIP() << server_->Problem();
    ASSERT_TRUE(server_->Running()) << server_->Problem();
    testsupport::EnsureQtApp();
    source_ = std::make_unique<ClockSource>();
    ASSERT_TRUE(source_->Ok()) << "the clock source's client did not come up";
    backend_ = std::make_shared<plat::jack::JackMidiBackend>();
    previous_ = plat::SetMidiBackend(backend_);
    apptest::ResetGlobals();
    errors_ = std::make_unique<testsupport::ErrorCollector>();
    pump_ = std::make_unique<plat::MessagePump>();
    dir_ = std::make_unique<testsupport::StartUpDir>(
        std::string("[MIDI]\nINPUT=0\nINPUT_NAME=") + kSourceName +
        ":out\nOUTPUT=0\nOUTPUT_NAME=" + kSourceName + ":in\n");
    form_ = std::make_unique<TForm1>();
    Form1 = form_.get();
    form_->Timer1->SetEnabled(false);
    form_->Core().CancelPendingNote();
    ASSERT_TRUE(form_->MIDIInput1->PortIsOpen() && form_->MidiOutput1->PortIsOpen());
    ASSERT_EQ(form_->MIDIInput1->ProductName(), std::string(kSourceName) + ":out");
  }
  void TearDown() override {
    form_.reset();
    Form1 = nullptr;
    dir_.reset();
    pump_.reset();
    errors_.reset();
    if (backend_) plat::SetMidiBackend(previous_);
    backend_.reset();
    source_.reset();
    server_.reset();
  }

  std::unique_ptr<testsupport::InProcessJackServer> server_;
  std::unique_ptr<ClockSource> source_;
  std::shared_ptr<plat::jack::JackMidiBackend> backend_;
  std::shared_ptr<plat::MidiBackend> previous_;
  std::unique_ptr<testsupport::ErrorCollector> errors_;
  std::unique_ptr<plat::MessagePump> pump_;
  std::unique_ptr<testsupport::StartUpDir> dir_;
  std::unique_ptr<TForm1> form_;
};

TEST_F(ClockHealthJackTest, TheFiguresAreThoseOfTheClocksFrames) {
  // 121 clocks 1,000 frames apart (120 BPM at 48 kHz), each 12 frames (0.25 ms) late and early
  // in turn; clock 60 96 frames (2 ms) later still, clock 100 left out.
  constexpr int kClocks = 121;
  constexpr int kLate = 60;
  constexpr int kLost = 100;
  std::vector<std::uint64_t> frames;
  for (int k = 0; k < kClocks; ++k) {
    if (k == kLost) continue;
    const std::int64_t moved = (k % 2 == 0 ? 12 : -12) + (k == kLate ? 96 : 0);
    frames.push_back(static_cast<std::uint64_t>(1000 * (k + 1) + moved));
  }
  ASSERT_EQ(source_->Rate(), 48000u) << "the frames above are for 48 kHz";
  // What those frames make, reckoned without JACK, the program's ports or its window.
  TClockHealth expected;
  expected.Start();
  for (const std::uint64_t frame : frames) {
    const auto ns = static_cast<std::int64_t>(frame * 1'000'000'000 / source_->Rate());
    expected.Clock(ns, ns);
  }
  ASSERT_EQ(expected.Dropouts(), 1u);
  ASSERT_EQ(expected.OffClocks(), 2u) << "the late clock and the next, early after it";

  bool clean = false;
  for (int attempt = 0; attempt < 4 && !clean; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const std::uint64_t xruns = source_->Xruns();
    source_->Play(frames);
    const TClockHealth& health = form_->Health();
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return source_->Done() && health.Clocks() >= frames.size(); }, 20s))
        << "the window took " << health.Clocks() << " of " << frames.size() << " clocks";
    // An xrun may have lost a clock or misread its frame: that run says nothing of ours.
    if (source_->Xruns() != xruns) continue;
    clean = true;
    EXPECT_EQ(health.Clocks(), frames.size());
    EXPECT_EQ(health.Dropouts(), 1u) << "the clock left out";
    EXPECT_EQ(health.OffClocks(), 2u);
    EXPECT_EQ(health.Intervals(), expected.Intervals());
    // Within JACK's reckoning of each cycle's time: microseconds. (The delivery to the window
    // has a jitter of its own, of tens of microseconds to milliseconds.)
    EXPECT_NEAR(health.TempoBpm(), expected.TempoBpm(), 0.01);
    EXPECT_NEAR(health.JitterNs(), expected.JitterNs(), 10'000.0);
    EXPECT_NEAR(static_cast<double>(health.PeakToPeakNs()), 2 * 120 * 1e9 / 48000, 30'000.0)
        << "from 880 to 1,120 frames";
    form_->RefreshTimerTimer(nullptr);
    const TClockHealthPanel::TLines lines = TClockHealthPanel::Lines(form_->HealthPanel->Figures());
    EXPECT_EQ(lines.tempo, "120.0 BPM");
    EXPECT_EQ(lines.counts, "dropouts 1  off >1 ms 2");
  }
  if (!clean) {
    GTEST_SKIP() << "the server reported an xrun in every run (" << source_->Xruns()
                 << "): no run to judge the frames by";
  }
  EXPECT_TRUE(errors_->messages.empty()) << errors_->messages.front();
}

}  // namespace
