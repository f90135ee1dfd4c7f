// What the beat benchmarks share: the main window on the virtual MIDI backend, run by the real
// Qt event loop (posted messages reach the ports through a MessagePump, timers are the window's
// own), the time stamps taken where the clock enters the driver callback and where the beat
// note reaches midiOutShortMsg, and the percentile table the programs print.
//
// A benchmark runs in phases: on the GUI thread it sets the window up, starts its feeder threads
// and calls RunEventLoop(); a feeder ends the phase with QuitEventLoop(). Between phases the
// GUI thread is free to change controls.
#pragma once

#include <QApplication>
#include <QLatin1String>
#include <QMetaObject>
#include <QString>
#include <QtGlobal>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/MainForm.h"
#include "app/midiglobal.h"
#include "platform/Application.h"
#include "platform/MessageWindow.h"
#include "support/FormPorts.h"
#include "testing/VirtualMidi.h"

namespace beatbench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr plat::DWORD kTimingClock = 0xF8;
inline constexpr plat::DWORD kStart = 0xFA;
// The beat note with the design's Bank 0, Pitch 64 and Velocity 127.
inline constexpr plat::DWORD kBeatNote = 0x7F4090;

// The text after `prefix` (for example "--beats=") of the first argument that starts with it,
// or nullptr when no argument does.
inline const char* OptionValue(int argc, char** argv, std::string_view prefix) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).substr(0, prefix.size()) == prefix)
      return argv[i] + prefix.size();
  }
  return nullptr;
}

// The offscreen platform unless the caller chose one, and quiet about what it cannot do (it
// warns on every window geometry change, which would bury the results). Before the QApplication.
inline void PrepareQt() {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static const QtMessageHandler previous = qInstallMessageHandler(nullptr);
  qInstallMessageHandler(
      [](QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (text.contains(QLatin1String("does not support propagateSizeHints"))) return;
        if (previous != nullptr) previous(type, context, text);
      });
}

inline double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Percentiles by nearest rank over a sample, in whatever unit the values have.
struct Summary {
  std::size_t count = 0;
  double p50 = 0;
  double p99 = 0;
  double max = 0;
};

inline Summary Summarise(std::vector<double> values) {
  Summary s;
  s.count = values.size();
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  auto rank = [&](double p) {
    const auto r = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(r, 1, values.size()) - 1];
  };
  s.p50 = rank(0.50);
  s.p99 = rank(0.99);
  s.max = values.back();
  return s;
}

inline void PrintHeader(const char* title) {
  std::printf("\n%s\n", title);
  std::printf("%-24s %8s %10s %10s %10s %12s  %s\n", "case", "samples", "p50 us", "p99 us",
              "max us", "target us", "result");
}

// One row; the target bounds the p99. Returns whether it was met.
inline bool PrintRow(const std::string& name, const Summary& s, double targetP99) {
  const bool pass = s.count > 0 && s.p99 <= targetP99;
  std::printf("%-24s %8zu %10.1f %10.1f %10.1f %12.0f  %s\n", name.c_str(), s.count, s.p50, s.p99,
              s.max, targetP99, pass ? "PASS" : "FAIL");
  std::fflush(stdout);
  return pass;
}

// A row without a target: a part of a measured path, shown to say where the time goes.
inline void PrintPartRow(const std::string& name, const Summary& s) {
  std::printf("%-24s %8zu %10.1f %10.1f %10.1f %12s\n", name.c_str(), s.count, s.p50, s.p99, s.max,
              "-");
  std::fflush(stdout);
}

// Records the moments the benchmarks measure. Arrays are sized up front so that the hooks, which
// run on the driver thread and the GUI thread, never allocate. Reset and read only between
// phases, when no feed is in flight.
class BeatTimes {
 public:
  explicit BeatTimes(std::size_t capacity) : in_(capacity), out_(capacity) {}

  // From the next clock on, every `clocksPerBeat`-th timing clock (the first included) is a beat.
  void Reset(int clocksPerBeat) {
    clocksPerBeat_ = clocksPerBeat;
    clocks_.store(0, std::memory_order_relaxed);
    beats_.store(0, std::memory_order_relaxed);
    notes_.store(0, std::memory_order_relaxed);
  }
  void ResetOtherShortMessages() { otherShort_.store(0, std::memory_order_relaxed); }
  void Arm(bool on) { armed_.store(on, std::memory_order_release); }

  // Driver thread, just before DriverCallback.
  void OnInput(plat::UINT msg, plat::DWORD_PTR param1) {
    if (!armed_.load(std::memory_order_acquire)) return;
    if (msg != plat::MIM_DATA || param1 != kTimingClock) return;
    const Clock::time_point now = Clock::now();
    const int n = clocks_.fetch_add(1, std::memory_order_relaxed);
    if (n % clocksPerBeat_ != 0) return;
    const auto beat = static_cast<std::size_t>(n / clocksPerBeat_);
    if (beat < in_.size()) in_[beat] = now;
    beats_.store(static_cast<int>(beat) + 1, std::memory_order_release);
  }

  // GUI thread, inside midiOutShortMsg.
  void OnOutput(plat::DWORD packed) {
    if (packed != kBeatNote) {
      otherShort_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (!armed_.load(std::memory_order_acquire)) return;
    const Clock::time_point now = Clock::now();
    const auto k = static_cast<std::size_t>(notes_.load(std::memory_order_relaxed));
    if (k < out_.size()) out_[k] = now;
    notes_.fetch_add(1, std::memory_order_release);
  }

  int Beats() const { return beats_.load(std::memory_order_acquire); }
  int Notes() const { return notes_.load(std::memory_order_acquire); }
  // Short messages other than the beat note that reached the output (the relayed data).
  long OtherShortMessages() const { return otherShort_.load(std::memory_order_relaxed); }

  // Waits (off the GUI thread) until `count` beat notes have gone out; false on timeout. It looks
  // every `poll`: the GUI thread is never woken for it.
  bool WaitForNotes(int count, Clock::duration timeout, Clock::duration poll = 1ms) const {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (int seen = Notes(); seen < count; seen = Notes()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(poll);
    }
    return true;
  }

  Clock::time_point In(std::size_t beat) const { return in_[beat]; }
  Clock::time_point Out(std::size_t note) const { return out_[note]; }
  std::size_t Capacity() const { return in_.size(); }

 private:
  std::vector<Clock::time_point> in_;
  std::vector<Clock::time_point> out_;
  int clocksPerBeat_ = 1;
  std::atomic<bool> armed_{false};
  std::atomic<int> clocks_{0};
  std::atomic<int> beats_{0};
  std::atomic<int> notes_{0};
  std::atomic<long> otherShort_{0};
};

// The main window on the virtual backend with the clock input, data input 1 and the output
// open, shown at its design size, with the real event loop behind it. The delay timer's
// start-up note is switched off (it would be a beat note nobody fed); the tempo display runs.
class BeatRig {
 public:
  explicit BeatRig(std::size_t capacity)
      : times(capacity), backend(std::make_shared<plat::VirtualMidiBackend>()) {
    const testsupport::FormDevices devices = testsupport::AddFormDevices(*backend);
    clockIn = devices.clockIn;
    dataIn1 = devices.dataIn1;
    out = devices.out;
    // Hooks go in before any device is open.
    backend->SetInputHook([this](plat::UINT msg, plat::DWORD_PTR p1) { times.OnInput(msg, p1); });
    backend->SetShortMessageHook([this](plat::DWORD packed) { times.OnOutput(packed); });
    previous_ = plat::SetMidiBackend(backend);
    plat::Application().SetErrorDisplay([this](const std::string& message) {
      if (errors_++ == 0) firstError_ = message;
    });

    // Start-up opens the ports from the settings file of a directory of the rig's own.
    startUpDir_ = std::make_unique<testsupport::StartUpDir>(testsupport::kFormPortSettings);
    form = std::make_unique<TForm1>();
    Form1 = form.get();
    form->Timer3->SetEnabled(false);
    if (!testsupport::FormPortsOpen(*form)) {
      std::fprintf(stderr, "cannot open the window's ports: %s\n", firstError_.c_str());
      std::exit(2);
    }
    form->Window().show();            // at the design size; the first resize sizes the log
    form->Timer2->SetEnabled(false);  // no saved geometry in the middle of a measurement
    QCoreApplication::processEvents();
  }

  ~BeatRig() {
    form.reset();
    Form1 = nullptr;
    startUpDir_.reset();
    plat::SetMidiBackend(previous_);
    plat::Application().SetErrorDisplay({});
  }

  BeatRig(const BeatRig&) = delete;
  BeatRig& operator=(const BeatRig&) = delete;

  // GUI thread: runs the event loop until a feeder calls QuitEventLoop.
  static void RunEventLoop() { QCoreApplication::exec(); }
  // Any thread.
  static void QuitEventLoop() {
    QMetaObject::invokeMethod(
        qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
  }

  // Messages that reached the application's error display; a run with errors is void.
  int Errors() const { return errors_; }
  const std::string& FirstError() const { return firstError_; }

  BeatTimes times;
  std::shared_ptr<plat::VirtualMidiBackend> backend;
  plat::VirtualDeviceKey clockIn{}, dataIn1{}, out{};
  plat::MessagePump pump;
  std::unique_ptr<TForm1> form;

 private:
  std::shared_ptr<plat::MidiBackend> previous_;
  std::unique_ptr<testsupport::StartUpDir> startUpDir_;
  int errors_ = 0;
  std::string firstError_;
};

// Sleeps until `when`; the feeders pace themselves on absolute deadlines so that a late wake-up
// does not shift every later message.
inline void SleepUntil(Clock::time_point when) {
  std::this_thread::sleep_until(when);
}

}  // namespace beatbench
