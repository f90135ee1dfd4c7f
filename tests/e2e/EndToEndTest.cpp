// SPDX-License-Identifier: GPL-2.0-or-later
// The real program from outside: the binary runs under an X server on a private JACK dummy
// server (or the ALSA sequencer, where the kernel has one), in a working directory holding the
// case's tonvik.ini. MIDI clients of the tests' own stand around it: a clock source on the
// clock input, a sender on data input 1 and a recorder on the output that keeps every event
// with its stamp (its frame time on JACK). Skips without DISPLAY; JACK cases without jackd,
// ALSA cases without /dev/snd/seq.
//   Xvfb :99 -nolisten tcp &  DISPLAY=:99 ctest --test-dir build -R e2e
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/AlsaRig.h"
#include "e2e/JackRig.h"
#include "e2e/ProgramRig.h"

namespace {

using namespace e2e;

// The binary under test, from the build.
constexpr char kProgram[] = BRASQUEL_BINARY;
// The peers that the fault cases kill.
constexpr char kPeerProcess[] = BRASQUEL_PEER_BINARY;
constexpr char kXdotool[] = "/usr/bin/xdotool";
constexpr char kLeakSuppressions[] = BRASQUEL_LSAN_SUPPRESSIONS;
constexpr char kRaceSuppressions[] = BRASQUEL_TSAN_SUPPRESSIONS;
// Generous: the program's first start on a busy machine (or a sanitizer build) is slow.
constexpr auto kStartTimeout = 30s;

// ---- the suite's server -----------------------------------------------------------------------

class Rig : public testing::Environment {
 public:
  ~Rig() override {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  // Why no case runs here (no X server), or empty.
  static const std::string& SkipReason() { return skip_; }
  // Why the JACK cases do not run here, or empty.
  static const std::string& JackSkipReason() { return jackSkip_; }
  // The suite's JACK server, for the case that stops it and starts it again.
  static JackServer& Server() { return *server_; }

  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
      skip_ = "DISPLAY is not set (scripts/test.sh provides an Xvfb)";
      return;
    }
    // An X server resets when its last client leaves, and refuses connections meanwhile: one
    // connection held for the whole suite keeps it from resetting between two programs.
    display_ = XOpenDisplay(display);
    if (display_ == nullptr) {
      skip_ = std::string("no X server at DISPLAY ") + display;
      return;
    }
    jackSkip_ = server_->Start(SuiteServerOptions());
  }
  void TearDown() override { server_->Stop(); }

 private:
  static inline std::string skip_;
  static inline std::string jackSkip_;
  static inline std::unique_ptr<JackServer> server_ = std::make_unique<JackServer>();
  Display* display_ = nullptr;
};

const auto* const kRig = testing::AddGlobalTestEnvironment(new Rig);

// ---- messages -----------------------------------------------------------------------------------

Bytes NoteOn(int channel, int pitch, int velocity) {
  return {static_cast<std::uint8_t>(0x90 | (channel & 0x0F)), static_cast<std::uint8_t>(pitch),
          static_cast<std::uint8_t>(velocity)};
}

// A system-exclusive message of exactly size bytes, F0 and F7 included, with data that differs
// from position to position so that a lost, doubled or moved piece shows.
Bytes Sysex(std::size_t size) {
  Bytes message(size);
  message.front() = 0xF0;
  for (std::size_t i = 1; i + 1 < size; ++i)
    message[i] = static_cast<std::uint8_t>((i * 7 + i / 128) & 0x7F);
  message.back() = 0xF7;
  return message;
}

std::string Describe(const Bytes& bytes) {
  std::ostringstream out;
  out << bytes.size() << " bytes:" << std::hex;
  for (std::size_t i = 0; i < std::min<std::size_t>(bytes.size(), 4); ++i) {
    out << ' ' << static_cast<int>(bytes[i]);
  }
  if (bytes.size() > 4) out << " ...";
  return out.str();
}

// ---- the settings file
// ----------------------------------------------------------------------------

struct Settings {
  // Texts as the file holds them; leading zeros show that the program writes its own values.
  std::string posLeft = "151", posTop = "106", width = "1024", height = "700";
  std::string pitch = "064", bank = "000", velocity = "127", delay = "000", divider = "003";
  bool dataInput = false;   // data input 1 on the data sender
  bool dataInput2 = false;  // data input 2 on it as well (off in every other case)
};

std::map<std::string, std::string> ParseIni(const std::string& text) {
  std::map<std::string, std::string> values;  // "SECTION/KEY" -> value
  std::istringstream in(text);
  std::string line;
  std::string section;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
    } else if (const auto eq = line.find('='); eq != std::string::npos) {
      values[section + "/" + line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return values;
}

// ---- the fixture -------------------------------------------------------------------------------

class EndToEndTest;
using Scenario = void (EndToEndTest::*)(const Settings&);

enum class System { Jack, Alsa };

// One row of the table: the settings file the program starts from, what is done to it, and
// the MIDI system it runs on.
struct Case {
  const char* name;
  Settings settings;
  Scenario run;
  System system = System::Jack;
};

// Shown by name when a case fails.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

class EndToEndTest : public testing::TestWithParam<Case> {
 public:
  // ---- the scenarios ----
  void BeatsFromDefaults(const Settings& settings);
  void BeatsFromSettings(const Settings& settings);
  void RelaysWhole(const Settings& settings);
  void ReportsOversizeSysex(const Settings& settings);
  void ReconnectsRestartedPeer(const Settings& settings);
  void PrintScreenSendsAtOnce(const Settings& settings);
  void CloseWritesSettings(const Settings& settings);
  // The same end brought about by the signals a desktop sends (a logout, Ctrl+C, a terminal
  // closed).
  void SigtermWritesSettings(const Settings& settings);
  void SigintWritesSettings(const Settings& settings);
  void SighupWritesSettings(const Settings& settings);
  void SurvivesClockSourceKilled(const Settings& settings);
  void SurvivesOutputPeerKilled(const Settings& settings);
  void SurvivesServerRestart(const Settings& settings);
  void JoinsKilledServerAgainByItself(const Settings& settings);
  void BeatsOnClocksFramesAtTheNewPeriod(const Settings& settings);

 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes tonvik.ini, starts the program and waits for its first note: the delay timer's
  // one-shot after start-up, which also shows that the ports are open and the output reaches
  // the recorder.
  void StartProgram(const Settings& settings);
  // The same without waiting for the note (the output may be a peer of another process).
  void LaunchProgram(const Settings& settings);
  // Clicks "MIDI reconnect!".
  void ClickReconnect();
  // How often the recorder has received these bytes since the program was up.
  std::size_t CountSinceStart(const Bytes& bytes) {
    const std::vector<Received> got = SinceStart();
    return static_cast<std::size_t>(
        std::count_if(got.begin(), got.end(), [&](const Received& r) { return r.bytes == bytes; }));
  }

  // Closes the window, as the user ends the program, so that its JACK clients leave the
  // server in order: a killed client stalls a synchronous server's cycles until the server
  // gives up on it. SIGTERM only when the window does not close it.
  void EndProgram();
  // Ends the program by its window's close (signal 0) or by the signal, and checks that it
  // ended with status 0, left no JACK client behind and wrote the settings it was started with.
  void EndsAndWritesSettings(const Settings& settings, int signal);

  std::string SettingsPath() const { return dir_ + "/tonvik.ini"; }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::string Stderr() const { return ReadFile(dir_ + "/stderr.txt"); }

  // The program's ports on the server now, by their names after the client's.
  std::set<std::string> ProgramPorts();
  // The server goes (by `signal`): the user is told once, in one box, for every port, and on
  // stderr; our peers go with it. Started again with `options`, with new peers: the program
  // joins it by itself and says so once. Returns the time from the start to the program's
  // ports all being back (`ports`), or nothing (a failure added).
  std::optional<std::chrono::steady_clock::duration> ServerGoesAndComesBack(
      int signal, const JackServer::Options& options, const std::set<std::string>& ports);
  // The texts of the program's error boxes, as the user copies them.
  std::multiset<std::string> BoxTexts();

  // Sends the clocks in paced steps and checks that the notes come on the first clock and on
  // every clocksPerBeat-th after it. After each beat clock the clock waits for its note, so
  // that each note is matched to its clock however late the program is; the clocks between
  // beats run at one per cycle. Ends on a beat clock: every clock before it has been handled
  // when its note arrives, so a note too many has been recorded by then.
  void ExpectBeats(int clocksPerBeat, const Bytes& note, int beats);
  // The recorded messages since the program was up.
  std::vector<Received> SinceStart() {
    std::vector<Received> all = recorder_->Recorded();
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(startNotes_));
    return all;
  }

  std::string dir_;
  // The peers' ports, as the program lists them, and their positions in its lists.
  struct Positions {
    int clock = -1, data = -1, output = -1;
  };
  Positions DevicePositions();
  std::unique_ptr<MidiPeer> MakePeer(const std::string& name, MidiPeer::Ports ports) const;
  // The JACK client of a peer (the cases that run on JACK alone).
  static jack_client_t* Client(MidiPeer& peer) { return static_cast<JackPeer&>(peer).Client(); }

  std::unique_ptr<MidiPeer> clock_;
  std::unique_ptr<MidiPeer> data_;
  std::unique_ptr<MidiPeer> recorder_;
  Program program_;
  XSession screen_;
  std::size_t startNotes_ = 0;  // what the recorder held once the program was up
  bool started_ = false;
  // What the program may say on stderr in this case; anything else fails it.
  std::string expectedStderr_;
};

void EndToEndTest::SetUp() {
  if (!Rig::SkipReason().empty()) GTEST_SKIP() << Rig::SkipReason();
  if (GetParam().system == System::Jack && !Rig::JackSkipReason().empty()) {
    // Only a machine without jackd skips; an installed jackd that does not start is a failure
    // with its reason, not a quiet skip of every case.
    if (Rig::JackSkipReason() == JackServer::kNotInstalled) GTEST_SKIP() << Rig::JackSkipReason();
    FAIL() << "the suite's JACK server: " << Rig::JackSkipReason();
  }
  if (GetParam().system == System::Alsa && !AlsaSequencerPresent()) {
    GTEST_SKIP() << "no ALSA sequencer here (/dev/snd/seq)";
  }
  ASSERT_TRUE(screen_.Connected()) << "no connection to the X server";
  std::string pattern = testing::TempDir() + "brasquel-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  dir_ = pattern;
  // Registered before the program starts; their device positions are looked up by name.
  clock_ = MakePeer("e2e-clock", {.out = true});
  data_ = MakePeer("e2e-data", {.out = true});
  recorder_ = MakePeer("e2e-recorder", {.in = true});
  ASSERT_TRUE(clock_->Ok() && data_->Ok() && recorder_->Ok()) << "the test's MIDI clients";
}

std::unique_ptr<MidiPeer> EndToEndTest::MakePeer(const std::string& name,
                                                 MidiPeer::Ports ports) const {
  if (GetParam().system == System::Alsa) return std::make_unique<AlsaPeer>(name, ports);
  return std::make_unique<JackPeer>(name, ports);
}

EndToEndTest::Positions EndToEndTest::DevicePositions() {
  if (GetParam().system == System::Alsa) {
    return {AlsaInputDevicePosition(clock_->OutPort()), AlsaInputDevicePosition(data_->OutPort()),
            AlsaOutputDevicePosition(recorder_->InPort())};
  }
  // A peer that runs in a process of its own has the same port names as ours.
  jack_client_t* client = Client(recorder_ ? *recorder_ : *data_);
  return {InputDevicePosition(client, clock_ ? clock_->OutPort() : "e2e-clock:out"),
          InputDevicePosition(client, data_->OutPort()),
          OutputDevicePosition(client, recorder_ ? recorder_->InPort() : "e2e-recorder:in")};
}

void EndToEndTest::TearDown() {
  EndProgram();
  // Whatever it had to say went to the user in a box, not to the terminal (but the server's
  // stop and return, which the terminal hears too).
  if (started_) {
    EXPECT_EQ(Stderr(), expectedStderr_);
  }
  if (recorder_) {
    EXPECT_EQ(recorder_->RecordOverflow(), 0u);
  }
  clock_.reset();
  data_.reset();
  recorder_.reset();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

void EndToEndTest::EndProgram() {
  if (!program_.Running()) return;
  if (const std::optional<Window> window = screen_.MainWindow(program_.Pid())) {
    screen_.Close(*window);
    if (const std::optional<int> status = program_.WaitExit()) {
      // A crash on the way out (a signal's 128 + n) is a failure of the close, whatever it
      // leaves behind: its JACK clients are never closed and the server waits for them.
      EXPECT_EQ(*status, 0) << "the program's exit status after its window was closed";
      return;
    }
  }
  ADD_FAILURE() << "the program did not end when its window was closed";
  program_.Terminate();
}

void EndToEndTest::StartProgram(const Settings& s) {
  ASSERT_NO_FATAL_FAILURE(LaunchProgram(s));
  ASSERT_TRUE(recorder_->WaitRecorded(1, kStartTimeout))
      << "no note from the program after start-up; its stderr: " << Stderr();
  startNotes_ = recorder_->Recorded().size();
}

void EndToEndTest::ClickReconnect() {
  const std::optional<Window> window = screen_.MainWindow(program_.Pid());
  ASSERT_TRUE(window.has_value());
  // "MIDI reconnect!" sits at 344, 8 (122 x 24) in the panel below the menu bar, which is
  // about 21 pixels high: 405, 41 hits it for a menu bar of 10 to 32 pixels.
  ASSERT_TRUE(Xdotool("mousemove --window " + std::to_string(*window) + " 405 41 click 1"));
}

void EndToEndTest::LaunchProgram(const Settings& s) {
  const Positions positions = DevicePositions();
  const int input = positions.clock;
  const int data = positions.data;
  const int output = positions.output;
  ASSERT_GE(input, 0) << clock_->OutPort();
  ASSERT_GE(data, 0) << data_->OutPort();
  ASSERT_GE(output, 0) << recorder_->InPort();
  std::ostringstream ini;
  ini << "[POSITION]\nPOS_LEFT=" << s.posLeft << "\nPOS_TOP=" << s.posTop << "\n"
      << "[SIZE]\nWIDTH=" << s.width << "\nHEIGHT=" << s.height << "\nMINIMIZED=INACTIVE\n"
      << "[NOTE]\nPITCH=" << s.pitch << "\nBANK=" << s.bank << "\nVELOCITY=" << s.velocity
      << "\nDELAY=" << s.delay << "\nDIVIDER=" << s.divider << "\n"
      << "[MIDI]\nINPUT=" << input << "\n";
  if (s.dataInput) ini << "INPUT1_NOTE=" << data << "\n";
  if (s.dataInput2) ini << "INPUT2_NOTE=" << data << "\n";
  ini << "OUTPUT=" << output << "\n";
  {
    std::ofstream out(SettingsPath(), std::ios::binary);
    out << ini.str();
    ASSERT_TRUE(out.good());
  }
  // A sanitizer build of the program: reports from inside the system's uninstrumented
  // libraries (a leak in libdbus, lock-free rings in libjack and Qt) are not the program's.
  const char* lsan = std::getenv("LSAN_OPTIONS");
  std::vector<std::string> env = {std::string("LSAN_OPTIONS=") + (lsan != nullptr ? lsan : "") +
                                  ":suppressions=" + kLeakSuppressions + ":print_suppressions=0"};
  const std::string tsan =
      std::getenv("TSAN_OPTIONS") != nullptr ? std::getenv("TSAN_OPTIONS") : "";
  if (tsan.find("suppressions=") == std::string::npos) {
    env.push_back("TSAN_OPTIONS=" + tsan + " suppressions=" + kRaceSuppressions);
  }
  // On the ALSA sequencer the program must not find our JACK server.
  if (GetParam().system == System::Alsa) env.push_back("JACK_DEFAULT_SERVER=brasquel-e2e-none");
  ASSERT_EQ(program_.Start(kProgram, dir_, dir_ + "/stderr.txt", env), "");
  started_ = true;
}

void EndToEndTest::ExpectBeats(int clocksPerBeat, const Bytes& note, int beats) {
  const std::size_t base = recorder_->Recorded().size();
  for (int beat = 0; beat <= beats; ++beat) {
    clock_->SendClocks(1);
    ASSERT_TRUE(recorder_->WaitRecorded(base + static_cast<std::size_t>(beat) + 1))
        << "no note for beat " << beat;
    if (beat < beats) {
      clock_->SendClocks(static_cast<std::size_t>(clocksPerBeat - 1));
      ASSERT_TRUE(WaitUntil([&] { return clock_->SendDone(); }));
    }
  }
  const std::vector<Received> recorded = recorder_->Recorded();
  const std::vector<std::uint64_t> clocks = clock_->ClockStamps();
  // The clock number each note followed: the clocks sent before it arrived.
  std::vector<std::size_t> after;
  for (std::size_t i = base; i < recorded.size(); ++i) {
    EXPECT_EQ(recorded[i].bytes, note)
        << "note " << i - base << ": " << Describe(recorded[i].bytes);
    after.push_back(static_cast<std::size_t>(
        std::count_if(clocks.begin(), clocks.end(),
                      [&](std::uint64_t stamp) { return stamp < recorded[i].stamp; })));
  }
  std::vector<std::size_t> expected;
  for (int beat = 0; beat <= beats; ++beat) {
    expected.push_back(1 + static_cast<std::size_t>(beat * clocksPerBeat));
  }
  EXPECT_EQ(after, expected) << "the clock each note followed";
}

// ---- the scenarios
// ---------------------------------------------------------------------------------

void EndToEndTest::BeatsFromDefaults(const Settings& settings) {
  ASSERT_NO_FATAL_FAILURE(StartProgram(settings));
  // The start-up note is the beat note too.
  EXPECT_EQ(recorder_->Recorded().front().bytes, NoteOn(0, 64, 127));
  ExpectBeats(24, NoteOn(0, 64, 127), 3);
}

void EndToEndTest::BeatsFromSettings(const Settings& settings) {
  ASSERT_NO_FATAL_FAILURE(StartProgram(settings));
  // Bank 5 is channel 6 (status 95), divider "*4" a beat every 6 clocks.
  ExpectBeats(6, NoteOn(5, 70, 99), 4);
}

void EndToEndTest::RelaysWhole(const Settings& settings) {
  ASSERT_NO_FATAL_FAILURE(StartProgram(settings));
  // Back to back, one per cycle: the short message must stay ahead of the sysex behind it,
  // and each sysex must arrive as one message although the port lends 200-byte buffers.
  const std::vector<Bytes> sent = {NoteOn(3, 60, 100), Sysex(3000), Sysex(16000)};
  for (const Bytes& message : sent) data_->Send(message);
  ASSERT_TRUE(WaitUntil([&] { return data_->SendDone(); }));
  EXPECT_EQ(data_->Unsendable(), 0u);
  ASSERT_TRUE(recorder_->WaitRecorded(startNotes_ + sent.size()));
  // Nothing more follows until the program has ended.
  ASSERT_NO_FATAL_FAILURE(EndProgram());
  ASSERT_TRUE(recorder_->WaitDelivered()) << recorder_->Health();
  const std::vector<Received> got = SinceStart();
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    EXPECT_EQ(got[i].bytes.size(), sent[i].size());
    EXPECT_TRUE(got[i].bytes == sent[i]) << "arrived " << Describe(got[i].bytes);
  }
}

void EndToEndTest::ReportsOversizeSysex(const Settings& settings) {
  ASSERT_NO_FATAL_FAILURE(StartProgram(settings));
  ASSERT_EQ(screen_.ErrorBoxes(program_.Pid()), 0u);
  // Past what the output can carry (a JACK port's buffer: 32,720 bytes). No JACK event holds
  // it either, so it comes in two, as a stream split over events does; the note behind it
  // shows the program runs on.
  const Bytes after = NoteOn(2, 61, 101);
  const Bytes oversize = Sysex(40000);
  data_->Send(Bytes(oversize.begin(), oversize.begin() + 20000));
  data_->Send(Bytes(oversize.begin() + 20000, oversize.end()));
  data_->Send(after);
  ASSERT_TRUE(WaitUntil([&] { return data_->SendDone(); }));
  ASSERT_EQ(data_->Unsendable(), 0u) << "the sender could not send the sysex";
  EXPECT_TRUE(WaitUntil([&] { return screen_.ErrorBoxes(program_.Pid()) == 1; }))
      << "the user was not told";
  ASSERT_TRUE(recorder_->WaitRecorded(startNotes_ + 1));
  ASSERT_NO_FATAL_FAILURE(EndProgram());
  ASSERT_TRUE(recorder_->WaitDelivered()) << recorder_->Health();
  const std::vector<Received> got = SinceStart();
  // Nothing of the sysex went out, not even a cut piece.
  ASSERT_EQ(got.size(), 1u) << "first: " << (got.empty() ? "none" : Describe(got.front().bytes));
  EXPECT_EQ(got.front().bytes, after);
}

void EndToEndTest::ReconnectsRestartedPeer(const Settings& settings) {
  if (access(kXdotool, X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
  ASSERT_NO_FATAL_FAILURE(StartProgram(settings));
  const Bytes beat = NoteOn(0, 64, 127);
  // A beat, through the clock peer's device.
  clock_->SendClocks(1);
  ASSERT_TRUE(recorder_->WaitRecorded(startNotes_ + 1));

  // The clock peer goes without a word to the program, its port with it, and comes back under
  // the same name. (Its client closes rather than its process being killed: this case is about
  // the port going and coming back; the fault cases below kill peers for real and wait out the
  // server's 10 s stall before it gives a killed client up.)
  clock_.reset();
  // The user is told once that the clock input's device went; nothing calls on a clock input,
  // so only the backend's own watch can tell.
  EXPECT_TRUE(WaitUntil([&] { return screen_.ErrorBoxes(program_.Pid()) == 1; }))
      << "the device's loss was not reported";
  clock_ = MakePeer("e2e-clock", {.out = true});
  ASSERT_TRUE(clock_->Ok());
  // Back under its name, the device opens again by itself, and the user is told so once.
  EXPECT_TRUE(WaitUntil([&] { return screen_.ErrorBoxes(program_.Pid()) == 2; }))
      << "the device's return was not reported";
  std::size_t before = recorder_->Recorded().size();
  clock_->SendClocks(24 * 200);
  ASSERT_TRUE(recorder_->WaitRecorded(before + 2)) << "no notes after the device came back";

  // A reconnect on top changes nothing the user hears.
  before = recorder_->Recorded().size();
  ASSERT_NO_FATAL_FAILURE(ClickReconnect());
  // Clocks run until the reopened input has brought two beats (a beat every 24 clocks, however
  // long the program takes to reopen).
  clock_->SendClocks(24 * 200);
  ASSERT_TRUE(recorder_->WaitRecorded(before + 2)) << "no notes after the reconnect";
  for (const Received& note : SinceStart()) EXPECT_EQ(note.bytes, beat);
  EXPECT_EQ(screen_.ErrorBoxes(program_.Pid()), 2u);
}

void EndToEndTest::PrintScreenSendsAtOnce(const Settings& settings) {
  if (access(kXdotool, X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
  ASSERT_NO_FATAL_FAILURE(StartProgram(settings));
  // No clock runs, and the delay timer's one start-up note has come: only the key can send.
  const jack_nframes_t pressed = jack_frame_time(Client(*recorder_));
  ASSERT_TRUE(Xdotool("key Print"));
  ASSERT_TRUE(recorder_->WaitRecorded(startNotes_ + 1)) << "Print XSession sent nothing";
  ASSERT_NO_FATAL_FAILURE(EndProgram());
  ASSERT_TRUE(recorder_->WaitDelivered()) << recorder_->Health();
  const std::vector<Received> got = SinceStart();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.front().bytes, NoteOn(1, 72, 90));
  // At once: not through the 400 ms delay a beat clock would take. The note may go out at the
  // first frame of the cycle in which the key was pressed, before the press's own frame.
  const auto frames =
      static_cast<std::int64_t>(got.front().frame) - static_cast<std::int64_t>(pressed);
  EXPECT_LT(static_cast<double>(frames) * 1000.0 / JackServer::kSampleRate, 400.0);
}

void EndToEndTest::CloseWritesSettings(const Settings& settings) {
  ASSERT_NO_FATAL_FAILURE(EndsAndWritesSettings(settings, 0));
}

void EndToEndTest::SigtermWritesSettings(const Settings& settings) {
  ASSERT_NO_FATAL_FAILURE(EndsAndWritesSettings(settings, SIGTERM));
}

void EndToEndTest::SigintWritesSettings(const Settings& settings) {
  ASSERT_NO_FATAL_FAILURE(EndsAndWritesSettings(settings, SIGINT));
}

void EndToEndTest::SighupWritesSettings(const Settings& settings) {
  ASSERT_NO_FATAL_FAILURE(EndsAndWritesSettings(settings, SIGHUP));
}

void EndToEndTest::EndsAndWritesSettings(const Settings& settings, int signal) {
  ASSERT_NO_FATAL_FAILURE(StartProgram(settings));
  const std::optional<Window> window = screen_.MainWindow(program_.Pid());
  ASSERT_TRUE(window.has_value());
  // The saved geometry is applied a second after the window shows.
  ASSERT_TRUE(WaitUntil([&] {
    const XSession::Geometry g = screen_.GeometryOf(*window);
    return g.width == 900 && g.height == 650;
  })) << "the saved size was not applied";
  const XSession::Geometry shown = screen_.GeometryOf(*window);
  if (signal == 0) {
    screen_.Close(*window);
  } else {
    ASSERT_EQ(kill(program_.Pid(), signal), 0);
  }
  const std::optional<int> status = program_.WaitExit();
  ASSERT_TRUE(status.has_value()) << "the program did not end when its window closed";
  EXPECT_EQ(*status, 0);
  // Every JACK client of the program closed on the way out: none is left for the server to
  // give up on after its time-out (a stall of the server's cycles for every other client).
  const char** left = jack_get_ports(Client(*recorder_), "^Brasquel", nullptr, 0);
  EXPECT_EQ(left, nullptr) << "a port of the program is still on the server: " << left[0];
  if (left != nullptr) jack_free(left);
  const auto waitFrom = std::chrono::steady_clock::now();
  ASSERT_TRUE(recorder_->WaitDelivered()) << recorder_->Health();
  EXPECT_LT(std::chrono::steady_clock::now() - waitFrom, 1s)
      << "the server stalled after the program ended";

  std::map<std::string, std::string> saved = ParseIni(ReadFile(SettingsPath()));
  const Positions positions = DevicePositions();
  // Beside each position the device's name, as the list shows it (on JACK the full port name;
  // on ALSA its list name, which holds the peer's client name).
  const std::pair<const char*, std::string> names[] = {
      {"MIDI/INPUT_NAME", clock_ ? clock_->OutPort() : "e2e-clock:out"},
      {"MIDI/OUTPUT_NAME", recorder_ ? recorder_->InPort() : "e2e-recorder:in"}};
  for (const auto& [key, port] : names) {
    SCOPED_TRACE(key);
    const auto it = saved.find(key);
    ASSERT_NE(it, saved.end()) << "the device's name was not saved";
    if (GetParam().system == System::Jack) {
      EXPECT_EQ(it->second, port);
    } else {
      EXPECT_NE(it->second.find(port.substr(0, port.find(':'))), std::string::npos) << it->second;
    }
    saved.erase(it);
  }
  const std::map<std::string, std::string> expected = {
      {"POSITION/POS_LEFT", std::to_string(shown.x)},
      {"POSITION/POS_TOP", std::to_string(shown.y)},
      {"SIZE/WIDTH", "900"},
      {"SIZE/HEIGHT", "650"},
      {"SIZE/MINIMIZED", "INACTIVE"},
      // Written as numbers: the leading zeros the file was read with are gone.
      {"NOTE/PITCH", "70"},
      {"NOTE/BANK", "3"},
      {"NOTE/VELOCITY", "90"},
      {"NOTE/DELAY", "25"},
      {"NOTE/DIVIDER", "4"},
      {"MIDI/INPUT", std::to_string(positions.clock)},
      {"MIDI/OUTPUT", std::to_string(positions.output)},
      // Both data inputs were off (their keys missing) and stay so.
  };
  EXPECT_EQ(saved, expected);
  EXPECT_EQ(shown.x, 151);
  EXPECT_EQ(shown.y, 106);
}

// ---- faults on the real server ------------------------------------------------------------------
//
// A JACK server gives a client that died up only when a cycle waiting on it times out. Measured
// on the e2e server (synchronous, dummy driver, 256 frames) with and without real-time
// scheduling (root in a container may have it): a SIGKILLed client stalls every cycle for 10 s
// (one "XRun = 10002190 usec"), then the server drops it and runs on. That is bounded, so the
// cases below kill the peers for real; their timeouts allow for the 10 s.
constexpr auto kServerGivesUp = 30s;

// Prints a measured time beside the test's output, and records it in the XML report.
void Measured(const std::string& what, std::chrono::steady_clock::duration took) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  std::printf("[ measured ] %s: %lld ms\n", what.c_str(), static_cast<long long>(ms));
  testing::Test::RecordProperty(what, std::to_string(ms));
}

void EndToEndTest::SurvivesClockSourceKilled(const Settings& settings) {
  if (access(kXdotool, X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
  // The clock source is a process of its own: a clock every cycle (24 per 128 ms).
  clock_.reset();
  PeerProcess clock;
  const std::vector<std::string> everyCycle = {"clock", std::to_string(JackServer::kPeriod)};
  ASSERT_EQ(clock.Start(kPeerProcess, "e2e-clock", everyCycle, dir_ + "/clock.txt"), "");
  ASSERT_NO_FATAL_FAILURE(StartProgram(settings));
  const Bytes beat = NoteOn(0, 64, 127);
  const Bytes relayed = NoteOn(3, 60, 100);
  // Clock and data flow.
  ASSERT_TRUE(WaitUntil([&] { return CountSinceStart(beat) >= 3; })) << "no beats";
  data_->Send(relayed);
  ASSERT_TRUE(WaitUntil([&] { return CountSinceStart(relayed) == 1; })) << "no relay";
  ASSERT_EQ(screen_.ErrorBoxes(program_.Pid()), 0u);

  const auto killed = std::chrono::steady_clock::now();
  clock.Kill();
  ASSERT_TRUE(WaitUntil([&] { return screen_.ErrorBoxes(program_.Pid()) == 1; }, kServerGivesUp))
      << "the clock input's loss was not reported";
  Measured("clock source killed, until the user was told",
           std::chrono::steady_clock::now() - killed);
  // The program runs on: the data input still relays.
  data_->Send(relayed);
  ASSERT_TRUE(WaitUntil([&] { return CountSinceStart(relayed) == 2; }))
      << "no relay after the clock source died";

  ASSERT_EQ(clock.Start(kPeerProcess, "e2e-clock", everyCycle, dir_ + "/clock.txt"), "");
  // Back under its name, the device opens again by itself, and the user is told so once.
  ASSERT_TRUE(WaitUntil([&] { return screen_.ErrorBoxes(program_.Pid()) == 2; }))
      << "the clock input's return was not reported";
  std::size_t beatsBefore = CountSinceStart(beat);
  ASSERT_TRUE(WaitUntil([&] { return CountSinceStart(beat) >= beatsBefore + 2; }))
      << "no beats after the clock source came back";
  beatsBefore = CountSinceStart(beat);
  const auto clicked = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(ClickReconnect());
  ASSERT_TRUE(WaitUntil([&] { return CountSinceStart(beat) >= beatsBefore + 2; }))
      << "no beats after the reconnect";
  Measured("clock source back, from the click to the second beat",
           std::chrono::steady_clock::now() - clicked);
  data_->Send(relayed);
  ASSERT_TRUE(WaitUntil([&] { return CountSinceStart(relayed) == 3; }))
      << "no relay after the reconnect";
  // Told once of the loss and once of the return: no box for the reconnect.
  EXPECT_EQ(screen_.ErrorBoxes(program_.Pid()), 2u);
  // Whatever the program's clients still had queued has reached the recorder before the
  // program ends: everything it sent was a beat or the relayed note.
  for (const Received& r : SinceStart()) {
    EXPECT_TRUE(r.bytes == beat || r.bytes == relayed) << Describe(r.bytes);
  }
  clock.Stop();
}

void EndToEndTest::SurvivesOutputPeerKilled(const Settings& settings) {
  if (access(kXdotool, X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
  // The output's device is a process of its own that counts what arrives.
  recorder_.reset();
  PeerProcess sink;
  ASSERT_EQ(sink.Start(kPeerProcess, "e2e-recorder", {"sink"}, dir_ + "/sink.txt"), "");
  ASSERT_NO_FATAL_FAILURE(LaunchProgram(settings));
  ASSERT_TRUE(WaitUntil([&] { return sink.Received() >= 1; }, kStartTimeout))
      << "no note from the program after start-up; its stderr: " << Stderr();
  // Notes flow: a beat every 24 clocks.
  clock_->SendClocks(24 * 4);
  ASSERT_TRUE(WaitUntil([&] { return sink.Received() >= 5; })) << "no beats";

  // Killed while notes flow; the clocks go on after the server has given it up.
  clock_->SendClocks(24 * 16);
  const auto killed = std::chrono::steady_clock::now();
  sink.Kill();
  ASSERT_TRUE(WaitUntil([&] { return screen_.ErrorBoxes(program_.Pid()) == 1; }, kServerGivesUp))
      << "the output's loss was not reported";
  Measured("output peer killed, until the user was told",
           std::chrono::steady_clock::now() - killed);
  // Each beat on the lost output is refused again; the box counts the repeats rather than
  // opening more, and the program takes the rest of the clock. (The server may stall a second
  // time while it lets the dead client go.)
  ASSERT_TRUE(WaitUntil([&] { return clock_->SendDone(); }, kServerGivesUp));
  ASSERT_TRUE(clock_->WaitDelivered()) << clock_->Health();
  EXPECT_EQ(screen_.ErrorBoxes(program_.Pid()), 1u);

  recorder_ = MakePeer("e2e-recorder", {.in = true});
  ASSERT_TRUE(recorder_->Ok());
  startNotes_ = 0;
  const auto clicked = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(ClickReconnect());
  // The reconnect opens the clock input before the output, and the output connects itself to
  // the new recorder: from then on a beat's worth of clocks brings a note.
  ASSERT_TRUE(WaitUntil([&] {
    jack_port_t* in = jack_port_by_name(Client(*recorder_), recorder_->InPort().c_str());
    return in != nullptr && jack_port_connected(in) > 0;
  })) << "the output did not come back";
  clock_->SendClocks(24);
  ASSERT_TRUE(recorder_->WaitRecorded(1)) << "no beat after the reconnect";
  Measured("output peer back, from the click to the first beat",
           std::chrono::steady_clock::now() - clicked);
  ASSERT_TRUE(WaitUntil([&] { return clock_->SendDone(); }));
  // The window and its hotkey still answer: Print Screen sends one note at once.
  const std::size_t before = recorder_->Recorded().size();
  ASSERT_TRUE(Xdotool("key Print"));
  ASSERT_TRUE(recorder_->WaitRecorded(before + 1)) << "Print Screen sent nothing";
  ASSERT_NO_FATAL_FAILURE(EndProgram());
  ASSERT_TRUE(recorder_->WaitDelivered()) << recorder_->Health();
  const std::vector<Received> got = recorder_->Recorded();
  ASSERT_EQ(got.size(), before + 1);
  for (const Received& r : got) EXPECT_EQ(r.bytes, NoteOn(0, 64, 127));
}

// What the program says when the server stops and when it has joined it again: the same words
// in the box and, after "Brasquel: ", on stderr.
constexpr char kServerStopped[] =
    "The JACK server stopped. Brasquel will join it again by itself as soon as it is back.";
constexpr char kServerBack[] =
    "The JACK server is back: Brasquel has joined it again, and its devices open again as they "
    "come.";
// How soon after a server of its name is up again the program must have joined it, its ports
// there and its beat notes reaching the recorder.
constexpr auto kJoinedAgainWithin = 5s;

std::set<std::string> EndToEndTest::ProgramPorts() {
  std::set<std::string> names;
  const char** found = jack_get_ports(Client(*recorder_), "^Brasquel:", nullptr, 0);
  for (const char** name = found; found != nullptr && *name != nullptr; ++name) {
    names.insert(*name);
  }
  if (found != nullptr) jack_free(found);
  return names;
}

std::multiset<std::string> EndToEndTest::BoxTexts() {
  std::multiset<std::string> texts;
  for (const Window box : screen_.ErrorBoxWindows(program_.Pid())) {
    texts.insert(screen_.BoxText(box));
  }
  return texts;
}

std::optional<std::chrono::steady_clock::duration> EndToEndTest::ServerGoesAndComesBack(
    int signal, const JackServer::Options& options, const std::set<std::string>& ports) {
  const std::size_t boxesBefore = screen_.ErrorBoxes(program_.Pid());
  const auto stopped = std::chrono::steady_clock::now();
  if (signal == SIGKILL) {
    Rig::Server().Kill();
  } else {
    Rig::Server().Stop();
  }
  // Every open port lost its device with the server: one box says so, not a device's text, and
  // the terminal has the same words.
  if (!WaitUntil([&] { return screen_.ErrorBoxes(program_.Pid()) == boxesBefore + 1; })) {
    ADD_FAILURE() << "the server's stop was not reported";
    return std::nullopt;
  }
  Measured("server stopped, until the user was told", std::chrono::steady_clock::now() - stopped);
  EXPECT_EQ(BoxTexts().count(kServerStopped), 1u);
  EXPECT_TRUE(WaitUntil([&] {
    return Stderr() == expectedStderr_ + "Brasquel: " + kServerStopped + "\n";
  })) << Stderr();
  expectedStderr_ += std::string("Brasquel: ") + kServerStopped + "\n";
  // Our clients went with the server.
  clock_.reset();
  data_.reset();
  recorder_.reset();

  const auto restarted = std::chrono::steady_clock::now();
  const std::string started = Rig::Server().Start(options);
  if (!started.empty()) {
    ADD_FAILURE() << "the server did not start again: " << started;
    return std::nullopt;
  }
  Measured("server started again", std::chrono::steady_clock::now() - restarted);
  clock_ = MakePeer("e2e-clock", {.out = true});
  data_ = MakePeer("e2e-data", {.out = true});
  recorder_ = MakePeer("e2e-recorder", {.in = true});
  if (!(clock_->Ok() && data_->Ok() && recorder_->Ok())) {
    ADD_FAILURE() << "the test's MIDI clients on the new server";
    return std::nullopt;
  }
  startNotes_ = 0;
  // Without a click: the program's client is back with its ports, under their names.
  const bool joined = WaitUntil([&] { return ProgramPorts() == ports; }, kJoinedAgainWithin);
  const auto took = std::chrono::steady_clock::now() - restarted;
  if (!joined) {
    ADD_FAILURE() << "the program did not join the server again by itself within 5 s; its ports: "
                  << ProgramPorts().size();
    return std::nullopt;
  }
  Measured("server started again, until the program's ports were back", took);
  // Said once, in a box of its own, and on the terminal.
  EXPECT_TRUE(WaitUntil([&] { return screen_.ErrorBoxes(program_.Pid()) == boxesBefore + 2; }))
      << "the return was not told";
  const std::multiset<std::string> texts = BoxTexts();
  EXPECT_EQ(texts.count(kServerStopped), 1u);
  EXPECT_EQ(texts.count(kServerBack), 1u);
  expectedStderr_ += std::string("Brasquel: ") + kServerBack + "\n";
  EXPECT_TRUE(WaitUntil([&] { return Stderr() == expectedStderr_; })) << Stderr();
  return took;
}

void EndToEndTest::SurvivesServerRestart(const Settings& settings) {
  if (access(kXdotool, X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
  ASSERT_NO_FATAL_FAILURE(StartProgram(settings));
  const Bytes beat = NoteOn(0, 64, 127);
  const Bytes relayed = NoteOn(3, 60, 100);
  clock_->SendClocks(24 * 2);
  data_->Send(relayed);
  ASSERT_TRUE(WaitUntil([&] { return CountSinceStart(beat) >= 2; })) << "no beats";
  ASSERT_TRUE(WaitUntil([&] { return CountSinceStart(relayed) == 1; })) << "no relay";

  // Stopped while clock and data flow, and started again under the same name.
  clock_->SendClocks(24 * 100);
  for (int i = 0; i < 20; ++i) data_->Send(relayed);
  const std::set<std::string> ports = {"Brasquel:beat out", "Brasquel:clock in",
                                       "Brasquel:data in 1"};
  ASSERT_TRUE(ServerGoesAndComesBack(SIGTERM, SuiteServerOptions(), ports).has_value());
  ASSERT_TRUE(screen_.MainWindow(program_.Pid()).has_value());
  // The clock input and data input 1 opened again by themselves.
  clock_->SendClocks(24 * 200);
  ASSERT_TRUE(WaitUntil([&] { return CountSinceStart(beat) >= 2; }))
      << "no beats after the server came back";
  data_->Send(relayed);
  ASSERT_TRUE(WaitUntil([&] { return CountSinceStart(relayed) == 1; }))
      << "no relay after the server came back";

  // "MIDI reconnect!" still works, and changes nothing the user hears.
  const std::size_t beatsBefore = CountSinceStart(beat);
  const auto clicked = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(ClickReconnect());
  ASSERT_TRUE(WaitUntil([&] { return CountSinceStart(beat) >= beatsBefore + 2; }))
      << "no beats after the reconnect";
  Measured("server back, from the click to the second beat",
           std::chrono::steady_clock::now() - clicked);
  data_->Send(relayed);
  ASSERT_TRUE(WaitUntil([&] { return CountSinceStart(relayed) == 2; }))
      << "no relay after the reconnect";
  // The stop and the return, no box per port and none for the reconnect.
  EXPECT_EQ(screen_.ErrorBoxes(program_.Pid()), 2u);
  for (const Received& r : SinceStart()) {
    EXPECT_TRUE(r.bytes == beat || r.bytes == relayed) << Describe(r.bytes);
  }
}

void EndToEndTest::JoinsKilledServerAgainByItself(const Settings& settings) {
  if (access(kXdotool, X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
  ASSERT_NO_FATAL_FAILURE(StartProgram(settings));
  const Bytes beat = NoteOn(0, 64, 127);
  clock_->SendClocks(24 * 2);
  ASSERT_TRUE(WaitUntil([&] { return CountSinceStart(beat) >= 2; })) << "no beats";
  const std::set<std::string> ports = {"Brasquel:beat out", "Brasquel:clock in",
                                       "Brasquel:data in 1", "Brasquel:data in 2"};
  ASSERT_EQ(ProgramPorts(), ports);

  // Killed: no word to its clients but the closed connection.
  clock_->SendClocks(24 * 100);
  const std::optional<std::chrono::steady_clock::duration> joined =
      ServerGoesAndComesBack(SIGKILL, SuiteServerOptions(), ports);
  ASSERT_TRUE(joined.has_value());
  // Beat notes reach the recorder within the 5 s, with no click.
  clock_->SendClocks(24 * 200);
  const auto left = kJoinedAgainWithin - *joined;
  ASSERT_TRUE(WaitUntil([&] { return CountSinceStart(beat) >= 2; },
                        std::chrono::duration_cast<std::chrono::milliseconds>(left)))
      << "no beats within 5 s of the server's restart";
  for (const Received& r : SinceStart()) EXPECT_EQ(r.bytes, beat) << Describe(r.bytes);
  EXPECT_EQ(screen_.ErrorBoxes(program_.Pid()), 2u);
}

void EndToEndTest::BeatsOnClocksFramesAtTheNewPeriod(const Settings& settings) {
  if (access(kXdotool, X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
  ASSERT_NO_FATAL_FAILURE(StartProgram(settings));
  const Bytes beat = NoteOn(0, 64, 127);
  clock_->SendClocks(24);
  ASSERT_TRUE(WaitUntil([&] { return CountSinceStart(beat) >= 1; })) << "no beats";

  // A musician's restart for another period: 256 frames, then 1,024. The suite's server is
  // put back as it was for the cases after this one.
  struct SuitePeriodBack {
    EndToEndTest& test;
    ~SuitePeriodBack() {
      test.EndProgram();
      test.clock_.reset();
      test.data_.reset();
      test.recorder_.reset();
      Rig::Server().Stop();
      EXPECT_EQ(Rig::Server().Start(SuiteServerOptions()), "");
    }
  } restore{*this};
  JackServer::Options longer = SuiteServerOptions();
  longer.period = 1024;
  const std::set<std::string> ports = {"Brasquel:beat out", "Brasquel:clock in"};
  ASSERT_TRUE(ServerGoesAndComesBack(SIGTERM, longer, ports).has_value());
  ASSERT_EQ(jack_get_buffer_size(Client(*recorder_)), 1024u);

  // A Start, so that the next clock is a beat, then clocks 700 frames into their cycles: each
  // beat note on its clock's frame, the 1st and every 24th after it.
  auto& clock = static_cast<JackPeer&>(*clock_);
  clock.SetClockOffset(700);
  clock.Send({0xFA});
  ASSERT_TRUE(WaitUntil([&] { return clock.SendDone(); }));
  ASSERT_TRUE(clock.WaitDelivered()) << clock.Health();
  constexpr int kBeats = 6;
  clock.SendClocks(24 * (kBeats - 1) + 1);
  ASSERT_TRUE(WaitUntil([&] { return clock.SendDone(); }));
  ASSERT_TRUE(recorder_->WaitRecorded(kBeats)) << "not every beat came";
  ASSERT_TRUE(recorder_->WaitDelivered()) << recorder_->Health();
  const std::vector<Received> notes = recorder_->Recorded();
  const std::vector<std::uint64_t> clocks = clock.ClockFrames();
  ASSERT_EQ(notes.size(), static_cast<std::size_t>(kBeats));
  for (std::size_t n = 0; n < notes.size(); ++n) {
    SCOPED_TRACE("beat " + std::to_string(n));
    EXPECT_EQ(notes[n].bytes, beat);
    // The clock goes through the program to the recorder in the same cycle.
    EXPECT_EQ(notes[n].frame, clocks[24 * n])
        << "off by " << static_cast<std::int64_t>(notes[n].frame - clocks[24 * n]);
  }
}

Settings With(std::function<void(Settings&)> change) {
  Settings s;
  change(s);
  return s;
}

// The settings of the cases that end the program and read the file it wrote.
const Settings kEndSettings = With([](Settings& s) {
  s.width = "900";
  s.height = "650";
  s.pitch = "070";
  s.bank = "003";
  s.velocity = "090";
  s.delay = "025";
  s.divider = "004";
});

const Case kCases[] = {
    {"BeatOnFirstClockAndEvery24th", Settings{}, &EndToEndTest::BeatsFromDefaults},
    {"ChannelPitchVelocityAndDividerFromSettings", With([](Settings& s) {
       s.bank = "5";
       s.pitch = "70";
       s.velocity = "99";
       s.divider = "5";
     }),
     &EndToEndTest::BeatsFromSettings},
    {"DataInputRelaysNoteAndSysexWhole", With([](Settings& s) { s.dataInput = true; }),
     &EndToEndTest::RelaysWhole},
    {"OversizeSysexReported", With([](Settings& s) { s.dataInput = true; }),
     &EndToEndTest::ReportsOversizeSysex},
    {"PeerGoneAndBackThenReconnect", Settings{}, &EndToEndTest::ReconnectsRestartedPeer},
    {"PrintScreenSendsNoteAtOnce", With([](Settings& s) {
       s.bank = "1";
       s.pitch = "72";
       s.velocity = "90";
       s.delay = "400";
     }),
     &EndToEndTest::PrintScreenSendsAtOnce},
    {"ClosingWindowWritesSettings", kEndSettings, &EndToEndTest::CloseWritesSettings},
    {"SigtermWritesSettings", kEndSettings, &EndToEndTest::SigtermWritesSettings},
    {"SigintWritesSettings", kEndSettings, &EndToEndTest::SigintWritesSettings},
    {"SighupWritesSettings", kEndSettings, &EndToEndTest::SighupWritesSettings},
    {"ClockSourceKilledThenReconnect", With([](Settings& s) { s.dataInput = true; }),
     &EndToEndTest::SurvivesClockSourceKilled},
    {"OutputPeerKilledWhileNotesFlow", Settings{}, &EndToEndTest::SurvivesOutputPeerKilled},
    {"ServerStoppedAndStartedAgain", With([](Settings& s) { s.dataInput = true; }),
     &EndToEndTest::SurvivesServerRestart},
    {"ServerKilledThenJoinedAgainByItself", With([](Settings& s) {
       s.dataInput = true;
       s.dataInput2 = true;
     }),
     &EndToEndTest::JoinsKilledServerAgainByItself},
    {"ServerBackAtAnotherPeriodBeatsOnClocksFrames", Settings{},
     &EndToEndTest::BeatsOnClocksFramesAtTheNewPeriod},
    // The main job on the ALSA sequencer, where the kernel has one.
    {"AlsaBeatOnFirstClockAndEvery24th", Settings{}, &EndToEndTest::BeatsFromDefaults,
     System::Alsa},
    {"AlsaChannelPitchVelocityAndDividerFromSettings", With([](Settings& s) {
       s.bank = "5";
       s.pitch = "70";
       s.velocity = "99";
       s.divider = "5";
     }),
     &EndToEndTest::BeatsFromSettings, System::Alsa},
};

TEST_P(EndToEndTest, Runs) {
  (this->*GetParam().run)(GetParam().settings);
}

INSTANTIATE_TEST_SUITE_P(Program, EndToEndTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
