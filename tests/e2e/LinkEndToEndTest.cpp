// SPDX-License-Identifier: GPL-2.0-or-later
// The real program in a Link session with LinkHut, a Link peer no one here wrote, inside the
// network namespace link-netns.sh makes (only loopback up), on a private JACK dummy server,
// under the X server DISPLAY names (reached through its socket file: an abstract socket belongs
// to the namespace it was made in). A peer of the test's own sits in the session too and reads
// its timeline, to put the program's notes (stamped with their frames by a recorder) on the
// session's beats.
//  - follow: "Stand alone !" clicked with Link on: a note on each of the session's beats (LinkHut's
//    at 120 BPM) to a frame or so, one a beat, and again after LinkHut moves the tempo;
//  - lead: jack_midi_clock at 100 BPM on the clock input, "Clock leads Link" on: LinkHut's session
//    at 100 BPM within a few beats, and the session's beats on the program's beat notes.
// Skips without DISPLAY, jackd or LinkHut, and where no namespace can be made; fails anywhere
// else that Link may not be turned on.
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/transport.h>
#include <signal.h>
#include <stdlib.h>

#include <ableton/Link.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/JackRig.h"
#include "support/LinkHutPeer.h"
#include "support/LinkNetwork.h"
#include "support/Spawn.h"
// Xlib last, and its Status macro gone: LinkHut's status is a type of its own here.
#include "e2e/ProgramRig.h"
#include "support/FileBytes.h"
#undef Status

namespace {

using namespace e2e;
using std::chrono::microseconds;
using testsupport::LinkHutPeer;

constexpr char kProgram[] = BRASQUEL_BINARY;
constexpr char kLeakSuppressions[] = BRASQUEL_LSAN_SUPPRESSIONS;
constexpr char kRaceSuppressions[] = BRASQUEL_TSAN_SUPPRESSIONS;
constexpr char kServerName[] = "brasquel-e2e-link";
constexpr char kClockPort[] = "jack_midi_clock:mclk_out";
constexpr auto kStartTimeout = 30s;
constexpr double kQuantum = 4.0;
// The window's size in the settings: "Stand alone !" is 38 pixels above its bottom, 20 in.
constexpr int kWidth = 1024;
constexpr int kHeight = 700;
constexpr int kStandAloneFromBottom = 38;

class LinkEndToEndTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "DISPLAY is not set";
    const std::string refusal = testsupport::LinkNetworkRefusal();
    if (!refusal.empty()) {
      const std::string noNamespace = testsupport::NoLinkNamespaceReason();
      if (!noNamespace.empty()) GTEST_SKIP() << noNamespace;
      FAIL() << refusal;
    }
    ASSERT_TRUE(screen_.Connected())
        << "no X server at DISPLAY " << display
        << " from inside the network namespace: it is reached through its socket file in "
           "/tmp/.X11-unix only";
    JackServer::Options options;
    options.name = kServerName;
    options.attempts = 3;
    const std::string problem = server_.Start(options);
    if (problem == JackServer::kNotInstalled) GTEST_SKIP() << problem;
    ASSERT_EQ(problem, "");
    std::string pattern = testing::TempDir() + "brasquel-e2e-link-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    recorder_ = std::make_unique<JackPeer>("e2e-link-recorder", MidiPeer::Ports{.in = true});
    // The clock input's device where no clock plays. A client of its own: one that both fed the
    // program and recorded it would close a loop in JACK's graph, which JACK breaks with a
    // cycle's delay.
    silent_ = std::make_unique<JackPeer>("e2e-link-silent", MidiPeer::Ports{.out = true});
    ASSERT_TRUE(recorder_->Ok() && silent_->Ok());
    BRASQUEL_TURN_LINK_ON(observer_);
    sessionFrom_ = std::chrono::steady_clock::now();
    const std::string hut = hut_.Start(dir_ + "/linkhut-screen.txt");
    if (hut.find("not installed") != std::string::npos) GTEST_SKIP() << hut;
    ASSERT_EQ(hut, "");
    ASSERT_TRUE(hut_.TurnLinkOn());
  }

  void TearDown() override {
    if (program_.Running()) {
      if (const std::optional<Window> window = screen_.MainWindow(program_.Pid())) {
        screen_.Close(*window);
        const std::optional<int> status = program_.WaitExit();
        EXPECT_TRUE(status.has_value() && *status == 0) << "the program's end after its close";
      }
      program_.Terminate();
      EXPECT_EQ(testsupport::ReadFileBytes(dir_ + "/stderr.txt"), "");
    }
    // LinkHut before the clock: a client that ends without closing (jack_midi_clock on a
    // signal) holds the synchronous server's cycles, and LinkHut's close with them.
    if (hut_.Running()) {
      const std::string screen = testsupport::ReadFileBytes(dir_ + "/linkhut-screen.txt");
      EXPECT_TRUE(hut_.Quit()) << screen.substr(screen.size() > 1500 ? screen.size() - 1500 : 0);
    }
    testsupport::EndProcess(clock_, SIGINT);
    observer_.enable(false);
    recorder_.reset();
    silent_.reset();
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }

  // Starts the program on `clockPort` (or on the recorder's silent port) with Link on and `lead`,
  // and waits for its start-up note and for it to join the session.
  void StartProgram(const std::string& clockPort, bool lead) {
    const int input = InputDevicePosition(recorder_->Client(),
                                          clockPort.empty() ? silent_->OutPort() : clockPort);
    const int output = OutputDevicePosition(recorder_->Client(), recorder_->InPort());
    ASSERT_GE(input, 0) << clockPort;
    ASSERT_GE(output, 0);
    std::ostringstream ini;
    ini << "[POSITION]\nPOS_LEFT=0\nPOS_TOP=0\n[SIZE]\nWIDTH=" << kWidth << "\nHEIGHT=" << kHeight
        << "\nMINIMIZED=INACTIVE\n[MIDI]\nINPUT=" << input << "\nOUTPUT=" << output
        << "\n[LINK]\nENABLED=1\nLEAD=" << (lead ? 1 : 0) << "\nQUANTUM=4\nSTARTSTOP=0\n";
    {
      std::ofstream out(dir_ + "/tonvik.ini", std::ios::binary);
      out << ini.str();
    }
    const char* lsan = std::getenv("LSAN_OPTIONS");
    const std::string tsan =
        std::getenv("TSAN_OPTIONS") != nullptr ? std::getenv("TSAN_OPTIONS") : "";
    std::vector<std::string> env = {std::string("LSAN_OPTIONS=") + (lsan != nullptr ? lsan : "") +
                                    ":suppressions=" + kLeakSuppressions + ":print_suppressions=0"};
    if (tsan.find("suppressions=") == std::string::npos) {
      env.push_back("TSAN_OPTIONS=" + tsan + " suppressions=" + kRaceSuppressions);
    }
    // Link settles two sessions that meet by their age, the older one winning, and by chance
    // when they were founded within half a second of each other: the program joins a session
    // that has run for a while, as a musician's has, and keeps its tempo.
    const auto old = sessionFrom_ + 1500ms;
    WaitUntil([&] { return std::chrono::steady_clock::now() >= old; });
    ASSERT_EQ(program_.Start(kProgram, dir_, dir_ + "/stderr.txt", env), "");
    ASSERT_TRUE(recorder_->WaitRecorded(1, kStartTimeout))
        << "no start-up note; stderr: " << testsupport::ReadFileBytes(dir_ + "/stderr.txt");
    // LinkHut and the program beside the observer.
    ASSERT_TRUE(WaitUntil([&] { return observer_.numPeers() == 2; }, 20s)) << observer_.numPeers();
  }

  // Clicks "Stand alone !" once the window has the settings' size (a second after it shows).
  void ClickStandAlone() {
    std::optional<Window> window;
    ASSERT_TRUE(WaitUntil([&] {
      window = screen_.MainWindow(program_.Pid());
      return window && screen_.GeometryOf(*window).height == kHeight;
    })) << "the window did not come at its saved size";
    ASSERT_TRUE(Xdotool("mousemove --window " + std::to_string(*window) + " 20 " +
                        std::to_string(kHeight - kStandAloneFromBottom) + " click 1"));
  }

  // The next `count` notes the recorder takes from now on, each as Link's (and JACK's) time in
  // microseconds, as the recorder reckoned it in the cycle the note came in: the program maps a
  // beat's time to a frame by that cycle's times, which JACK's reckoning of the same frame later
  // on (jack_frames_to_time, after the test's thread has woken) need not match on a loaded
  // machine.
  std::vector<double> NextNoteTimesUs(std::size_t count) {
    std::vector<double> times;
    std::size_t next = recorder_->Recorded().size();
    while (times.size() < count) {
      if (!recorder_->WaitRecorded(next + 1, 10s)) break;
      const std::vector<Received> got = recorder_->Recorded();
      for (; next < got.size() && times.size() < count; ++next) times.push_back(got[next].timeUs);
    }
    return times;
  }

  // How far (in microseconds) a time is from the session's nearest beat, and that beat.
  double FromNearestBeatUs(double us, double& beat) const {
    const auto session = observer_.captureAppSessionState();
    const microseconds at(std::llround(us));
    beat = std::round(session.beatAtTime(at, kQuantum));
    return us - static_cast<double>(session.timeAtBeat(beat, kQuantum).count());
  }

  JackServer server_;
  std::unique_ptr<JackPeer> recorder_;
  std::unique_ptr<JackPeer> silent_;
  ableton::Link observer_{120.0};
  std::chrono::steady_clock::time_point sessionFrom_;
  LinkHutPeer hut_;
  Program program_;
  XSession screen_;
  pid_t clock_ = 0;
  std::string dir_;
};

// A frame at 48 kHz is 20.8 us; JACK's reckoning of a frame's time and Link's microseconds each
// add up to one more.
constexpr double kFramesUs = 3 * 1e6 / 48000.0;
// How far a note may be from the observer's beat: the program puts it on its own Link's reckoning
// of the session's time, and each peer measures that time against its clock by pinging the
// others. Under ThreadSanitizer, with both of those peers instrumented, that measurement has
// been off by a constant 63 to 95 us, the same for every note of a run (twice in some twenty
// runs; see docs/RELIABILITY.md), so there the allowance is six frames. The notes' spacing,
// which no such offset moves, is held to two frames over five beats in every build.
#if defined(__SANITIZE_THREAD__)
constexpr double kOnBeatUs = 6 * 1e6 / 48000.0;
#else
constexpr double kOnBeatUs = kFramesUs;
#endif

TEST_F(LinkEndToEndTest, StandAloneTheBeatNoteFollowsLinkHutsBeatsAndItsTempoChange) {
  ASSERT_NO_FATAL_FAILURE(StartProgram("", false));
  ASSERT_NO_FATAL_FAILURE(ClickStandAlone());
  // Each note on a beat of the session LinkHut set, one a beat.
  const auto expectOnBeats = [&](const std::vector<double>& times, const char* what) {
    ASSERT_EQ(times.size(), 6u) << what << ": too few notes";
    double last = 0.0;
    for (std::size_t i = 0; i < times.size(); ++i) {
      SCOPED_TRACE(std::string(what) + ", note " + std::to_string(i));
      double beat = 0.0;
      EXPECT_LE(std::abs(FromNearestBeatUs(times[i], beat)), kOnBeatUs);
      if (i > 0) {
        EXPECT_EQ(beat - last, 1.0) << "not one note a beat";
      }
      last = beat;
    }
  };
  const std::vector<double> first = NextNoteTimesUs(6);
  expectOnBeats(first, "at LinkHut's 120 BPM");
  if (first.size() == 6u) {
    EXPECT_NEAR(first.back() - first.front(), 5 * 60e6 / 120.0, 2 * kFramesUs);
  }
  EXPECT_EQ(screen_.ErrorBoxes(program_.Pid()), 0u);

  ASSERT_TRUE(hut_.MoveTempo(+10));
  ASSERT_TRUE(WaitUntil(
      // Link keeps a beat's length in whole microseconds: 130 BPM is 130.0001.
      [&] { return std::abs(observer_.captureAppSessionState().tempo() - 130.0) < 1e-3; }))
      << "the session's tempo: " << observer_.captureAppSessionState().tempo();
  // One note may have been on its way as the tempo changed.
  (void)NextNoteTimesUs(1);
  const std::vector<double> times = NextNoteTimesUs(6);
  expectOnBeats(times, "at LinkHut's 130 BPM");
  EXPECT_NEAR(times.back() - times.front(), 5 * 60e6 / 130.0, 2 * kFramesUs);
}

TEST_F(LinkEndToEndTest, TheClockLeadsLinkHutsSessionToItsTempoAndBeats) {
  testsupport::SpawnRequest request;
  request.path = "jack_midi_clock";
  request.argv = {"jack_midi_clock", "--bpm", "100", "--force-bpm"};
  request.env = testsupport::CurrentEnvironment();
  request.output = dir_ + "/jack_midi_clock.log";
  clock_ = testsupport::Spawn(request);
  if (clock_ < 0) {
    clock_ = 0;
    GTEST_SKIP() << "jack_midi_clock is not installed";
  }
  ASSERT_TRUE(WaitUntil([&] { return jack_port_by_name(recorder_->Client(), kClockPort); }))
      << testsupport::ReadFileBytes(dir_ + "/jack_midi_clock.log");
  ASSERT_NO_FATAL_FAILURE(StartProgram(kClockPort, true));
  const std::size_t startNotes = recorder_->Recorded().size();
  // The transport rolls: MIDI Start, then the clock.
  jack_transport_start(recorder_->Client());
  LinkHutPeer::Status status;
  EXPECT_TRUE(hut_.WaitForStatus(
      [&](const LinkHutPeer::Status& s) {
        status = s;
        return std::abs(s.tempo - 100.0) < 0.1;
      },
      10s))
      << "LinkHut's tempo: " << status.tempo;
  ASSERT_TRUE(recorder_->WaitRecorded(startNotes + 4, 10s)) << "the clock's beat notes";
  EXPECT_NEAR(observer_.captureAppSessionState().tempo(), 100.0, 0.1);
  // The leader takes the clock's tempo over the time since it began to lead, so in its first
  // beats, on a loaded machine, it may be some hundredths of a BPM off; a peer places the beat
  // after a force by the force's tempo until the next force reaches it, and 0.08 BPM is half a
  // millisecond in a beat. The beats are compared once the session's tempo is the clock's to
  // 0.01 BPM (3 frames in a beat).
  EXPECT_TRUE(WaitUntil(
      [&] { return std::abs(observer_.captureAppSessionState().tempo() - 100.0) < 0.01; }, 10s))
      << "the session's tempo: " << observer_.captureAppSessionState().tempo();
  // The session's beats (the observer's, as LinkHut's) on the program's beat notes.
  const std::vector<double> times = NextNoteTimesUs(4);
  ASSERT_EQ(times.size(), 4u);
  for (std::size_t i = 0; i < times.size(); ++i) {
    SCOPED_TRACE(i);
    double beat = 0.0;
    EXPECT_LE(std::abs(FromNearestBeatUs(times[i], beat)), kOnBeatUs);
  }
  jack_transport_stop(recorder_->Client());
}

}  // namespace
