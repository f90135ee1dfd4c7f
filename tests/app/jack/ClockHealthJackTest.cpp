// SPDX-License-Identifier: GPL-2.0-or-later
// The clock's health on JACK, the whole road: a JACK client of the test's own (in a process of
// its own, ClockSourceProcess.cpp) plays MIDI Start and a clock at 120 BPM with each clock moved by
// a chosen number of frames, one clock later by 96 frames more and one left out, into the window on
// our JACK backend; the health the window reckons must be the one those frames make. A clock's time
// in the port's ring is JACK's time of its cycle's first frame and the nominal rate from there, so
// the figures may stand off the frames' own by JACK's reckoning of each cycle's time (microseconds,
// a thousandth of what the panel judges by); the counts are exact. On a private JACK dummy server
// (one at a time per user, see support/InProcessJackServer.h); skips without jackd.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "FormFixture.h"
#include "platform/MessageWindow.h"
#include "platform/backends/jack/JackMidiBackend.h"
#include "support/FileBytes.h"
#include "support/InProcessJackServer.h"
#include "support/QtTestApp.h"
#include "support/Spawn.h"
#include "support/Wait.h"

namespace {

using namespace std::chrono_literals;

constexpr char kSourceName[] = "clock-source";
constexpr char kSourceProgram[] = BRASQUEL_CLOCK_SOURCE;
constexpr std::uint64_t kRate = 48000;
static_assert(testsupport::JackServer::kSampleRate == kRate, "the frames below are for 48 kHz");

// 121 clocks 1,000 frames apart (120 BPM at 48 kHz), each 12 frames (0.25 ms) late and early in
// turn; clock 60 96 frames (2 ms) later still, clock 100 left out.
std::vector<std::uint64_t> ClockFrames() {
  constexpr int kClocks = 121;
  constexpr int kLate = 60;
  constexpr int kLost = 100;
  std::vector<std::uint64_t> frames;
  for (int k = 0; k < kClocks; ++k) {
    if (k == kLost) continue;
    const std::int64_t moved = (k % 2 == 0 ? 12 : -12) + (k == kLate ? 96 : 0);
    frames.push_back(static_cast<std::uint64_t>(1000 * (k + 1) + moved));
  }
  return frames;
}

// The clock source in its process (ClockSourceProcess.cpp): it plays the frames at each
// Play, and its output says when it has, with the xruns the server reported so far.
class ClockSource {
 public:
  ClockSource(const std::string& output, const std::vector<std::uint64_t>& frames)
      : output_(output) {
    testsupport::SpawnRequest request;
    request.path = kSourceProgram;
    request.argv = {kSourceProgram, kSourceName};
    for (const std::uint64_t frame : frames) request.argv.push_back(std::to_string(frame));
    request.env = testsupport::CurrentEnvironment();
    request.output = output;
    pid_ = testsupport::Spawn(request);
  }
  ~ClockSource() { testsupport::EndProcess(pid_, SIGTERM); }
  ClockSource(const ClockSource&) = delete;
  ClockSource& operator=(const ClockSource&) = delete;

  // Its ports are up; false when it did not come up within 10 s.
  bool Ready() const {
    return pid_ > 0 && testsupport::WaitUntil([&] { return Said("ready ") > 0; });
  }
  void Play() const { ::kill(pid_, SIGUSR1); }
  std::string Output() const { return testsupport::ReadFileBytes(output_); }
  // Runs played so far, and the xruns after the last of them (or at the start).
  int Played() const { return Said("played "); }
  std::uint64_t Xruns() const {
    const std::string text = testsupport::ReadFileBytes(output_);
    const std::size_t line = std::max(text.rfind("played "), text.rfind("ready "));
    if (line == std::string::npos) return 0;
    return std::strtoull(text.c_str() + text.find(' ', line) + 1, nullptr, 10);
  }

 private:
  int Said(const std::string& word) const {
    const std::string text = testsupport::ReadFileBytes(output_);
    int count = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
      ++count;
    }
    return count;
  }

  std::string output_;
  pid_t pid_ = 0;
};

class ClockHealthJackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<testsupport::InProcessJackServer>();
    if (!server_->Installed()) GTEST_SKIP() << server_->Problem();
    ASSERT_TRUE(server_->Running()) << server_->Problem();
    testsupport::EnsureQtApp();
    dir_ = std::make_unique<testsupport::StartUpDir>(
        std::string("[MIDI]\nINPUT=0\nINPUT_NAME=") + kSourceName +
        ":out\nOUTPUT=0\nOUTPUT_NAME=" + kSourceName + ":in\n");
    source_ = std::make_unique<ClockSource>(dir_->Dir() + "/source.txt", ClockFrames());
    ASSERT_TRUE(source_->Ready()) << "the clock source did not come up";
    backend_ = std::make_shared<plat::jack::JackMidiBackend>();
    previous_ = plat::SetMidiBackend(backend_);
    apptest::ResetGlobals();
    errors_ = std::make_unique<testsupport::ErrorCollector>();
    pump_ = std::make_unique<plat::MessagePump>();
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
    pump_.reset();
    errors_.reset();
    if (backend_) plat::SetMidiBackend(previous_);
    backend_.reset();
    source_.reset();
    dir_.reset();
    server_.reset();
  }

  std::unique_ptr<testsupport::InProcessJackServer> server_;
  std::unique_ptr<testsupport::StartUpDir> dir_;
  std::unique_ptr<ClockSource> source_;
  std::shared_ptr<plat::jack::JackMidiBackend> backend_;
  std::shared_ptr<plat::MidiBackend> previous_;
  std::unique_ptr<testsupport::ErrorCollector> errors_;
  std::unique_ptr<plat::MessagePump> pump_;
  std::unique_ptr<TForm1> form_;
};

TEST_F(ClockHealthJackTest, TheFiguresAreThoseOfTheClocksFrames) {
  const std::vector<std::uint64_t> frames = ClockFrames();
  // What those frames make, reckoned without JACK, the program's ports or its window.
  TClockHealth expected;
  expected.Start();
  for (const std::uint64_t frame : frames) {
    const auto ns = static_cast<std::int64_t>(frame * 1'000'000'000 / kRate);
    expected.Clock(ns, ns);
  }
  ASSERT_EQ(expected.Dropouts(), 1u);
  ASSERT_EQ(expected.OffClocks(), 2u) << "the late clock and the next, early after it";

  bool clean = false;
  for (int attempt = 0; attempt < 4 && !clean; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const std::uint64_t xruns = source_->Xruns();
    const int played = source_->Played();
    source_->Play();
    const TClockHealth& health = form_->Health();
    // The run's MIDI Start has begun the count again, so what is judged below is this run's.
    ASSERT_TRUE(testsupport::WaitFor([&] { return health.Clocks() < frames.size(); }, 20s));
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return source_->Played() > played && health.Clocks() >= frames.size(); }, 20s))
        << "the window took " << health.Clocks() << " of " << frames.size()
        << " clocks; the source said: " << source_->Output();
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
