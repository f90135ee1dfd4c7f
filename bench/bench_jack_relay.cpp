// SPDX-License-Identifier: GPL-2.0-or-later
// The round trip of a MIDI message through JACK, measured by jack_midi_latency_test on a
// private JACK dummy server (48 kHz, 256 frames, a period of 5.33 ms), for three loops from its
// output port back to its input port:
//
//   direct  a pass-through JACK client of this program's own (the server's floor: one period);
//   rtmidi  an RtMidi input whose callback sends straight on through an RtMidi output (the
//           floor of anything built on RtMidi);
//   relay   the main window on the system MIDI backend, data input 1 opened on the test's
//           output, the output port on its input: the relay handler sends every message on.
//
// Each row gives p50 and p99 from the test's 0.1 ms latency histogram, in frames and ms, the
// worst case and the xruns it counted. Target: the relay's p99 at most one period above the
// direct loop's. See bench/README.md.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rtmidi/RtMidi.h>
#include <QApplication>
#include <QCoreApplication>
#include <QMetaObject>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/MainForm.h"
#include "app/midiglobal.h"
#include "bench/BenchProgram.h"
#include "platform/Application.h"
#include "platform/MessageWindow.h"
#include "platform/MidiService.h"
#include "platform/backends/common/SystemMidiBackend.h"
#include "platform/backends/jack/JackMidiBackend.h"
#include "support/FormPorts.h"
#include "support/JackServer.h"
#include "support/Spawn.h"
#include "support/Wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A fixed name: JACK gives a dead server's slot back only to the same name.
constexpr char kServerName[] = "brasquel-bench";
constexpr unsigned kRate = testsupport::JackServer::kSampleRate;
constexpr unsigned kPeriod = 256;
constexpr double kPeriodMs = 1000.0 * kPeriod / kRate;
constexpr char kTestOut[] = "jack_midi_latency_test:out";
constexpr char kTestIn[] = "jack_midi_latency_test:in";

double FramesOf(double ms) {
  return ms * kRate / 1000.0;
}

// Starts a JACK tool found in PATH with stdout and stderr to `outFd`, or to /dev/null when it
// is -1. The child's pid, or -1.
pid_t SpawnTool(std::vector<std::string> args, int outFd) {
  testsupport::SpawnRequest request;
  request.path = args.front();
  request.argv = std::move(args);
  request.env = testsupport::CurrentEnvironment();
  request.outputFd = outFd;
  return testsupport::Spawn(request);
}

// How often a wait looks again: it polls a child process or the server, it does not
// synchronise threads.
constexpr auto kPoll = 20ms;

// The private dummy server (tests/support/JackServer.h), asynchronous as musicians run it,
// with one client of the bench's own for connecting ports.
class BenchServer {
 public:
  BenchServer() {
    testsupport::JackServer::Options options;
    options.name = kServerName;
    options.period = kPeriod;
    options.sync = false;
    options.clientTimeoutMs = 0;  // jackd's own
    // Real-time scheduling where it is granted: without it the dummy driver misses cycles
    // whenever the machine is busy, and a message lost in an xrun ends the test's run.
    for (const bool realtime : {true, false}) {
      options.realtime = realtime;
      problem_ = server_.Start(options);
      if (problem_.empty()) break;
    }
    if (!problem_.empty()) return;
    jack_status_t status{};
    control_ = jack_client_open("bench-control", JackNoStartServer, &status);
    if (control_ == nullptr) {
      problem_ = "the bench's control client did not open";
      return;
    }
    realtime_ = jack_is_realtime(control_) != 0;
    probe_ = jack_port_register(control_, "probe", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    jack_set_xrun_callback(
        control_,
        [](void* arg) {
          static_cast<BenchServer*>(arg)->xruns_.fetch_add(1);
          return 0;
        },
        this);
    jack_activate(control_);
  }
  ~BenchServer() {
    if (control_ != nullptr) jack_client_close(control_);
    server_.Stop();
  }
  BenchServer(const BenchServer&) = delete;
  BenchServer& operator=(const BenchServer&) = delete;

  // Why the server is not running, or empty.
  const std::string& Problem() const { return problem_; }
  bool Running() const { return control_ != nullptr; }
  bool Realtime() const { return realtime_; }
  bool HasPort(const char* name) const { return jack_port_by_name(control_, name) != nullptr; }
  // Ports of a client that is not yet active cannot be connected: a new client's ports appear
  // before it activates, so connecting is retried for a while.
  bool Connect(const std::string& from, const std::string& to) const {
    return testsupport::WaitUntil(
        [&] { return jack_connect(control_, from.c_str(), to.c_str()) == 0; }, 10s, kPoll);
  }
  // Waits until the client whose output port this is has activated (its port can be
  // connected), and leaves the port unconnected again.
  bool WaitActive(const std::string& outputPort) const {
    const std::string probe = jack_port_name(probe_);
    if (!Connect(outputPort, probe)) return false;
    jack_disconnect(control_, outputPort.c_str(), probe.c_str());
    return true;
  }
  // Xruns the server reported since it started.
  int Xruns() const { return xruns_.load(); }

 private:
  testsupport::JackServer server_;
  std::string problem_;
  jack_client_t* control_ = nullptr;
  jack_port_t* probe_ = nullptr;
  bool realtime_ = false;
  std::atomic<int> xruns_{0};
};

// What jack_midi_latency_test reported.
struct Result {
  bool valid = false;
  std::string text;  // its whole output, for a run that went wrong
  int sent = 0;
  int received = 0;
  int xruns = 0;
  int runs = 1;  // runs it took (a run that lost a message in an xrun is repeated)
  double p50Ms = 0;
  double p99Ms = 0;
  double worstMs = 0;
};

// Reads "<prefix><number>" from the line that starts with prefix.
std::optional<double> NumberAfter(const std::string& text, const std::string& prefix) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t at = line.find(prefix);
    if (at == 0) return std::strtod(line.c_str() + prefix.size(), nullptr);
  }
  return std::nullopt;
}

// The latency histogram: lines "<from> - <to> ms: <count>" after "Latency Plot:", in 0.1 ms
// steps. A percentile is the upper edge of the bucket in which it falls.
void ReadHistogram(Result& r) {
  std::istringstream lines(r.text);
  std::string line;
  bool inPlot = false;
  std::vector<std::pair<double, long>> buckets;  // upper edge (ms), count
  while (std::getline(lines, line)) {
    if (line.rfind("Latency Plot", 0) == 0) {
      inPlot = true;
      continue;
    }
    if (!inPlot) continue;
    double from = 0, to = 0;
    long count = 0;
    if (std::sscanf(line.c_str(), " %lf - %lf ms: %ld", &from, &to, &count) != 3) {
      if (!buckets.empty()) break;
      continue;
    }
    buckets.emplace_back(to, count);
  }
  long total = 0;
  for (const auto& [edge, count] : buckets) total += count;
  if (total == 0) return;
  auto percentile = [&](double p) {
    const double rank = p * static_cast<double>(total);
    long seen = 0;
    for (const auto& [edge, count] : buckets) {
      seen += count;
      if (static_cast<double>(seen) >= rank) return edge;
    }
    return buckets.back().first;
  };
  r.p50Ms = percentile(0.50);
  r.p99Ms = percentile(0.99);
  r.valid = true;
}

// One run of jack_midi_latency_test without port names: it registers its ports and waits
// until both are connected; `connect` does that once they exist. Its output is read to its end
// on a thread of its own, so that the GUI thread can run an event loop meanwhile.
class LatencyTest {
 public:
  LatencyTest(const BenchServer& server, int samples) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = SpawnTool(
        {"jack_midi_latency_test", "-m", "3", "-s", std::to_string(samples), "-t", "10"}, fds[1]);
    close(fds[1]);
    readFd_ = fds[0];
    reader_ = std::thread([this] {
      char chunk[4096];
      for (;;) {
        const ssize_t n = read(readFd_, chunk, sizeof chunk);
        if (n <= 0) break;
        output_.append(chunk, static_cast<std::size_t>(n));
      }
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
      done_.store(true);
      if (onDone_) onDone_();
    });
    ready_ = testsupport::WaitUntil(
        [&] { return server.HasPort(kTestIn) && server.HasPort(kTestOut); }, 10s, kPoll);
  }
  ~LatencyTest() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    if (reader_.joinable()) reader_.join();
    if (readFd_ >= 0) close(readFd_);
  }
  LatencyTest(const LatencyTest&) = delete;
  LatencyTest& operator=(const LatencyTest&) = delete;

  bool Ready() const { return ready_; }
  // Set before the test can end (before its ports are connected).
  void OnDone(std::function<void()> fn) { onDone_ = std::move(fn); }
  Result Finish() {
    if (reader_.joinable()) reader_.join();
    Result r;
    r.text = output_;
    r.sent = static_cast<int>(NumberAfter(r.text, "Messages sent:").value_or(0));
    r.received = static_cast<int>(NumberAfter(r.text, "Messages received:").value_or(0));
    r.xruns = static_cast<int>(NumberAfter(r.text, "Xruns:").value_or(0));
    r.worstMs = NumberAfter(r.text, "Highest latency:").value_or(0);
    ReadHistogram(r);
    if (r.received == 0) r.valid = false;
    return r;
  }

 private:
  pid_t pid_ = -1;
  int readFd_ = -1;
  bool ready_ = false;
  std::string output_;
  std::atomic<bool> done_{false};
  std::function<void()> onDone_;
  std::thread reader_;
};

// ---- the three loops ---------------------------------------------------------------------

// Copies every event of its input to its output at the same frame, in the same cycle.
class PassThrough {
 public:
  PassThrough() {
    jack_status_t status{};
    client_ = jack_client_open("bench-direct", JackNoStartServer, &status);
    if (client_ == nullptr) return;
    in_ = jack_port_register(client_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    out_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(client_, &Process, this);
    jack_activate(client_);
  }
  ~PassThrough() {
    if (client_ != nullptr) jack_client_close(client_);
  }
  PassThrough(const PassThrough&) = delete;
  PassThrough& operator=(const PassThrough&) = delete;

  std::string InName() const { return jack_port_name(in_); }
  std::string OutName() const { return jack_port_name(out_); }

 private:
  static int Process(jack_nframes_t frames, void* arg) {
    auto* self = static_cast<PassThrough*>(arg);
    void* in = jack_port_get_buffer(self->in_, frames);
    void* out = jack_port_get_buffer(self->out_, frames);
    jack_midi_clear_buffer(out);
    const std::uint32_t count = jack_midi_get_event_count(in);
    for (std::uint32_t i = 0; i < count; ++i) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, in, i) == 0) {
        jack_midi_event_write(out, event.time, event.buffer, event.size);
      }
    }
    return 0;
  }

  jack_client_t* client_ = nullptr;
  jack_port_t* in_ = nullptr;
  jack_port_t* out_ = nullptr;
};

// An RtMidi input whose callback (on JACK's process thread) sends each message straight on
// through an RtMidi output.
class RtMidiLoop {
 public:
  RtMidiLoop()
      : in_(RtMidi::UNIX_JACK, "bench-rtmidi-in"), out_(RtMidi::UNIX_JACK, "bench-rtmidi-out") {
    in_.setErrorCallback(&Quiet, nullptr);
    out_.setErrorCallback(&Quiet, nullptr);
    in_.ignoreTypes(false, false, false);
    in_.setCallback(&Forward, &out_);
    in_.openVirtualPort("in");
    out_.openVirtualPort("out");
  }

  static std::string InName() { return "bench-rtmidi-in:in"; }
  static std::string OutName() { return "bench-rtmidi-out:out"; }

 private:
  static void Quiet(RtMidiError::Type, const std::string&, void*) {}
  static void Forward(double, std::vector<unsigned char>* message, void* out) {
    static_cast<RtMidiOut*>(out)->sendMessage(message);
  }

  RtMidiIn in_;
  RtMidiOut out_;
};

// The main window on the system MIDI backend (JACK here), as main.cpp installs it, with data
// input 1 opened on the test's output and the output port on its input. The delay timer's
// start-up note is switched off: it would reach the test as a message it never sent.
class FormRelay {
 public:
  FormRelay() {
    backend_ = plat::MakeSystemMidiBackend();
    if (dynamic_cast<plat::jack::JackMidiBackend*>(backend_.get()) == nullptr) {
      error_ = "no JACK backend";
      return;
    }
    previous_ = plat::SetMidiBackend(backend_);
    plat::Application().SetErrorDisplay([this](const std::string& message) {
      // The test's ports go when it ends, which both ports rightly report as a lost device;
      // whether anything was lost before is in the test's counts.
      if (message == TMidiOutput::DriverErrorText(plat::MIDIERR_NODEVICE)) return;
      if (error_.empty()) error_ = message;
    });
    // Start-up reads its settings from a directory of the bench's own (so the window's close at
    // the end writes nothing where the bench was started) and opens the clock input and the
    // output on device 0; the relay's ports are then named and opened as a pick in the lists
    // would, after a full close.
    form_ = std::make_unique<TForm1>();
    Form1 = form_.get();
    form_->Core().CancelPendingNote();
    try {
      form_->CloseDevs();
      form_->MidiInput2->SetProductName(kTestOut);
      form_->MidiInput2->OpenDevice();
      form_->MidiInput2->StartReceiving();
      form_->MidiOutput1->SetProductName(kTestIn);
      if (!form_->MidiOutput1->OpenDevice()) error_ = "the output did not open";
    } catch (const std::exception& e) {
      error_ = e.what();
    }
    form_->Window().show();
    form_->Window().resize(1024, 675);
  }
  ~FormRelay() {
    form_.reset();
    Form1 = nullptr;
    if (previous_ || backend_) plat::SetMidiBackend(previous_);
    plat::Application().SetErrorDisplay({});
  }
  FormRelay(const FormRelay&) = delete;
  FormRelay& operator=(const FormRelay&) = delete;

  // Empty while no error reached the error display.
  const std::string& Error() const { return error_; }

 private:
  testsupport::StartUpDir dir_{"[MIDI]\nINPUT=0\nOUTPUT=0\n"};
  std::shared_ptr<plat::MidiBackend> backend_;
  std::shared_ptr<plat::MidiBackend> previous_;
  plat::MessagePump pump_;
  std::unique_ptr<TForm1> form_;
  std::string error_;
};

// ---- running and printing -----------------------------------------------------------------

// The test prints its xrun count only when it saw any; the server's own count over the run
// stands beside it.
//
// A message lost in an xrun makes the test give up without figures; such a run is repeated, up
// to three runs in all, and the row says how many it took.
template <class Run>
Result CountingXruns(const BenchServer& server, Run&& run) {
  Result r;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const int before = server.Xruns();
    r = run();
    r.xruns = std::max(r.xruns, server.Xruns() - before);
    r.runs = attempt;
    if (r.valid || r.sent == 0) break;  // nothing sent: the loop itself failed
  }
  return r;
}

Result RunPlain(const BenchServer& server, int samples, const std::string& loopIn,
                const std::string& loopOut) {
  LatencyTest test(server, samples);
  Result failed;
  if (!test.Ready()) {
    failed.text = "jack_midi_latency_test's ports did not appear";
  } else if (!server.Connect(kTestOut, loopIn) || !server.Connect(loopOut, kTestIn)) {
    failed.text = "cannot connect " + loopIn + " and " + loopOut;
  } else {
    return test.Finish();
  }
  return failed;
}

Result RunRelay(const BenchServer& server, int samples, std::string& error) {
  LatencyTest test(server, samples);
  if (!test.Ready()) {
    Result failed;
    failed.text = "jack_midi_latency_test's ports did not appear";
    return failed;
  }
  test.OnDone([] {
    QMetaObject::invokeMethod(
        qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
  });
  // Made after the test's ports exist, since the device lists are taken when the ports count
  // them, and after it is active, since opening a device connects to it.
  if (!server.WaitActive(kTestOut)) {
    Result failed;
    failed.text = "jack_midi_latency_test did not activate";
    return failed;
  }
  FormRelay relay;
  if (!relay.Error().empty()) {
    error = relay.Error();
    return Result{};
  }
  QCoreApplication::exec();
  error = relay.Error();
  return test.Finish();
}

void PrintRow(const char* name, const Result& r, const char* verdict) {
  if (!r.valid) {
    std::printf("%-8s  no result\n%s\n", name, r.text.c_str());
    return;
  }
  std::printf("%-8s  %5.0f  %5.2f  %5.0f  %5.2f  %6.0f  %6.2f  %5d/%-5d  %5d  %4d  %s\n", name,
              FramesOf(r.p50Ms), r.p50Ms, FramesOf(r.p99Ms), r.p99Ms, FramesOf(r.worstMs),
              r.worstMs, r.received, r.sent, r.xruns, r.runs, verdict);
}

}  // namespace

int main(int argc, char** argv) {
  beatbench::PrepareQt();
  QApplication app(argc, argv);
  const char* samplesArg = beatbench::OptionValue(argc, argv, "--samples=");
  const int samples = samplesArg != nullptr ? std::max(10, std::atoi(samplesArg)) : 1024;

  BenchServer server;
  if (!server.Running()) {
    std::fprintf(stderr, "the JACK dummy server \"%s\" did not start: %s\n", kServerName,
                 server.Problem().c_str());
    return 2;
  }

  const bool raw = beatbench::OptionValue(argc, argv, "--raw") != nullptr;
  Result direct;
  {
    PassThrough loop;
    direct = CountingXruns(
        server, [&] { return RunPlain(server, samples, loop.InName(), loop.OutName()); });
  }
  Result floor;
  {
    RtMidiLoop loop;
    floor = CountingXruns(server, [&] {
      return RunPlain(server, samples, RtMidiLoop::InName(), RtMidiLoop::OutName());
    });
  }
  std::string relayError;
  const Result relay = CountingXruns(server, [&] { return RunRelay(server, samples, relayError); });

  if (raw) {
    for (const Result* r : std::initializer_list<const Result*>{&direct, &floor, &relay})
      std::printf("%s\n", r->text.c_str());
  }
  std::printf(
      "\nbench_jack_relay: jack_midi_latency_test, 3-byte messages, %d per loop; JACK dummy "
      "%u Hz, %u frames (%.2f ms), %s\n",
      samples, kRate, kPeriod, kPeriodMs, server.Realtime() ? "real-time" : "not real-time");
  std::printf("%-8s  %5s  %5s  %5s  %5s  %6s  %6s  %11s  %5s  %4s\n", "loop", "p50fr", "p50ms",
              "p99fr", "p99ms", "worstf", "worstm", "recv/sent", "xruns", "runs");
  PrintRow("direct", direct, "");
  PrintRow("rtmidi", floor, "(RtMidi's floor)");
  std::string verdict;
  const double target = direct.p99Ms + kPeriodMs;
  if (relay.valid && direct.valid) {
    char text[96];
    std::snprintf(text, sizeof text, "target p99 <= %.0f frames (%.2f ms): %s", FramesOf(target),
                  target, relay.p99Ms <= target + 1e-9 ? "PASS" : "FAIL");
    verdict = text;
  }
  PrintRow("relay", relay, verdict.c_str());
  if (!relayError.empty()) {
    std::printf("relay run is void: %s\n", relayError.c_str());
    return 2;
  }
  return direct.valid && floor.valid && relay.valid ? 0 : 2;
}
