// What the beat benchmarks share: the main window on the virtual MIDI backend, run by the real
// Qt event loop (posted messages reach the ports through a MessagePump, timers are the window's
// own), the time stamps taken where the clock enters the driver callback and where the beat
// note reaches midiOutShortMsg, and the percentile table the programs print.
//
// A benchmark runs in phases: on the GUI thread it sets the window up, starts its feeder threads
// and calls RunEventLoop(); a feeder ends the phase with QuitEventLoop(). Between phases the
// GUI thread is free to change controls.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QLatin1String>
#include <QMetaObject>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QThread>
#include <QtGlobal>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/MainForm.h"
#include "app/midiglobal.h"
#include "platform/Application.h"
#include "platform/MessageWindow.h"
#include "platform/SchedAttr.h"
#include "platform/Scheduling.h"
#include "support/FormPorts.h"
#include "support/Wait.h"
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
  double p95 = 0;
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
  s.p95 = rank(0.95);
  s.p99 = rank(0.99);
  s.max = values.back();
  return s;
}

inline void PrintHeader(const char* title) {
  std::printf("\n%s\n", title);
  std::printf("%-28s %7s %9s %9s %9s %9s %10s  %s\n", "case", "samples", "p50 us", "p95 us",
              "p99 us", "max us", "target us", "result");
}

inline void PrintFigures(const std::string& name, const Summary& s) {
  std::printf("%-28s %7zu %9.1f %9.1f %9.1f %9.1f", name.c_str(), s.count, s.p50, s.p95, s.p99,
              s.max);
}

// The machine's floor for a path, measured in the same run: printed above the program's row,
// whose target is the floor's p99 plus an allowance.
inline void PrintFloorRow(const std::string& name, const Summary& s) {
  PrintFigures("  floor: " + name, s);
  std::printf(" %10s\n", "-");
  std::fflush(stdout);
}

// The program's row; its p99 must stay within `allowanceUs` of the floor's p99. Returns whether
// it did.
inline bool PrintRow(const std::string& name, const Summary& s, const Summary& floor,
                     double allowanceUs) {
  const double target = floor.p99 + allowanceUs;
  const bool pass = s.count > 0 && floor.count > 0 && s.p99 <= target;
  PrintFigures(name, s);
  std::printf(" %10.0f  %s (floor p99 + %.0f)\n", target, pass ? "PASS" : "FAIL", allowanceUs);
  std::fflush(stdout);
  return pass;
}

// A row without a target: a part of a measured path, shown to say where the time goes.
inline void PrintPartRow(const std::string& name, const Summary& s) {
  PrintFigures(name, s);
  std::printf(" %10s\n", "-");
  std::fflush(stdout);
}

// ---- the event loop's floor: what the machine allows, with nothing of the program in the way --
// It runs the GUI thread's Qt event loop with one socket notifier of its own, before the window
// exists and before the program asks anything of the scheduler, so it is what a plain Qt
// program gets from this machine at this moment.

// A thread on the schedule `gap` wakes the event loop through an eventfd `count` times; each
// sample is the time from its write to the notifier's handler, and whether the handler ran on
// the CPU the write was made on.
struct LoopFloor {
  std::vector<double> samples;
  std::vector<bool> sameCpu;
};

template <typename Gap>
LoopFloor MeasureEventLoopFloor(int count, Gap gap) {
  LoopFloor floor;
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return floor;
  std::vector<Clock::time_point> sent(static_cast<std::size_t>(count));
  std::vector<int> sentCpu(static_cast<std::size_t>(count));
  floor.samples.reserve(sent.size());
  std::atomic<int> written{0};
  QSocketNotifier notifier(fd, QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
    const Clock::time_point now = Clock::now();
    const int cpu = sched_getcpu();
    std::uint64_t value = 0;
    if (read(fd, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) return;
    // A late wake-up may find several writes; it is late for each of them.
    const int upTo = written.load(std::memory_order_acquire);
    while (static_cast<int>(floor.samples.size()) < upTo) {
      floor.sameCpu.push_back(sentCpu[floor.samples.size()] == cpu);
      floor.samples.push_back(Micros(now - sent[floor.samples.size()]));
    }
    if (static_cast<int>(floor.samples.size()) == count) QCoreApplication::quit();
  });
  std::thread sender([&] {
    Clock::time_point next = Clock::now();
    for (int i = 0; i < count; ++i) {
      next += gap();
      std::this_thread::sleep_until(next);
      sent[static_cast<std::size_t>(i)] = Clock::now();
      sentCpu[static_cast<std::size_t>(i)] = sched_getcpu();
      written.store(i + 1, std::memory_order_release);
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto n = write(fd, &one, sizeof one);
    }
  });
  QCoreApplication::exec();
  sender.join();
  close(fd);
  return floor;
}

// ---- the floor beside the program: the same timer on a thread of its own, in the same run ----
// The floors above run before the program, so a moment of the machine's (another process, the
// host) lands in one or the other. This one runs its timer on a thread of its own while the
// program runs, on a schedule that keeps clear of the program's own firings, so both meet the
// machine of the same minutes. The thread asks the scheduler for what the GUI thread asks for
// (plat::RequestPromptWakeups), so the two differ only by the program's own work.
class ConcurrentTimerFloor {
 public:
  // One-shot firings due at `first + k * every` (k = 0 .. count-1), each armed as an absolute
  // time once the one before has fired; or, with `periodic`, one periodic timer of `every` from
  // `first`. Starts at once; the times come from Join.
  ConcurrentTimerFloor(Clock::time_point first, Clock::duration every, int count, bool periodic)
      : first_(first), every_(every), count_(count), periodic_(periodic) {
    due_.reserve(static_cast<std::size_t>(count));
    fired_.reserve(static_cast<std::size_t>(count));
    thread_.reset(QThread::create([this] { Run(); }));
    thread_->start();
  }
  ~ConcurrentTimerFloor() { Join(); }
  ConcurrentTimerFloor(const ConcurrentTimerFloor&) = delete;
  ConcurrentTimerFloor& operator=(const ConcurrentTimerFloor&) = delete;

  // Waits for the last firing (or ends the thread early, when `stop`).
  void Join(bool stop = false) {
    if (!thread_) return;
    if (stop) stop_.store(true, std::memory_order_release);
    thread_->wait();
    thread_.reset();
  }
  // Lateness |fired - due| of each firing (one-shot).
  std::vector<double> Errors() const {
    std::vector<double> errors;
    for (std::size_t i = 0; i < fired_.size(); ++i)
      errors.push_back(std::abs(Micros(fired_[i] - due_[i])));
    return errors;
  }
  const std::vector<Clock::time_point>& Fired() const { return fired_; }
  const std::vector<Clock::time_point>& Due() const { return due_; }

 private:
  void Run() {
    plat::RequestPromptWakeups();
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) return;
    QEventLoop loop;
    auto arm = [&](Clock::time_point due, Clock::duration interval) {
      due_.push_back(due);
      const auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
      const auto in = std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count();
      itimerspec setting{};
      setting.it_value = timespec{static_cast<time_t>(ns / 1'000'000'000), ns % 1'000'000'000};
      setting.it_interval = timespec{static_cast<time_t>(in / 1'000'000'000), in % 1'000'000'000};
      timerfd_settime(fd, TFD_TIMER_ABSTIME, &setting, nullptr);
    };
    QSocketNotifier notifier(fd, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
      const Clock::time_point now = Clock::now();
      std::uint64_t expirations = 0;
      if (read(fd, &expirations, sizeof expirations) != static_cast<ssize_t>(sizeof expirations))
        return;
      fired_.push_back(now);
      const auto k = static_cast<long>(fired_.size());
      if (k == count_ || stop_.load(std::memory_order_acquire)) {
        loop.quit();
        return;
      }
      if (periodic_)
        due_.push_back(first_ + every_ * k);
      else
        arm(first_ + every_ * k, Clock::duration::zero());
    });
    arm(first_, periodic_ ? every_ : Clock::duration::zero());
    loop.exec();
    close(fd);
    due_.resize(fired_.size());
  }

  Clock::time_point first_;
  Clock::duration every_;
  int count_;
  bool periodic_;
  std::atomic<bool> stop_{false};
  std::vector<Clock::time_point> due_;
  std::vector<Clock::time_point> fired_;
  std::unique_ptr<QThread> thread_;
};

// ---- the GUI thread's trace: every event it handled, when and for how long ------------------
struct TraceEntry {
  Clock::time_point start;
  Clock::time_point end;
  int type = 0;  // QEvent::Type
  const QObject* receiver = nullptr;
  const char* className = nullptr;
};

// The application, with each event the GUI thread handles at the top level (not the events
// sent from inside another's handler) written to a ring: start, end, type and receiver. A hook
// runs after each. Costs two clock reads per event.
class TracingApplication : public QApplication {
 public:
  TracingApplication(int& argc, char** argv, std::size_t capacity)
      : QApplication(argc, argv), ring_(capacity), gui_(std::this_thread::get_id()) {}

  bool notify(QObject* receiver, QEvent* event) override {
    if (std::this_thread::get_id() != gui_) return QApplication::notify(receiver, event);
    const int type = event->type();  // the event may not outlive its handler
    const Clock::time_point start = Clock::now();
    ++depth_;
    const bool result = QApplication::notify(receiver, event);
    --depth_;
    if (depth_ == 0 && !ring_.empty()) {
      TraceEntry& e = ring_[count_++ % ring_.size()];
      e.start = start;
      e.end = Clock::now();
      e.type = type;
      e.receiver = receiver;
      e.className = receiver != nullptr ? receiver->metaObject()->className() : "";
      if (afterEvent) afterEvent(e);
    }
    return result;
  }

  // The entries kept that overlap [from, to], oldest first.
  std::vector<TraceEntry> Between(Clock::time_point from, Clock::time_point to) const {
    std::vector<TraceEntry> found;
    const std::size_t kept = std::min(count_, ring_.size());
    for (std::size_t i = count_ - kept; i < count_; ++i) {
      const TraceEntry& e = ring_[i % ring_.size()];
      if (e.end >= from && e.start <= to) found.push_back(e);
    }
    return found;
  }

  std::function<void(const TraceEntry&)> afterEvent;

 private:
  std::vector<TraceEntry> ring_;
  std::size_t count_ = 0;
  int depth_ = 0;
  std::thread::id gui_;
};

// The events the trace kept from `from` to `to`, one line each: start (from `zero`), duration,
// type and receiver's class.
inline void PrintTrace(const TracingApplication& app, Clock::time_point from, Clock::time_point to,
                       Clock::time_point zero) {
  for (const TraceEntry& e : app.Between(from, to)) {
    const char* name = nullptr;
    switch (e.type) {
      case QEvent::SockAct:
        name = "SockAct";
        break;
      case QEvent::Timer:
        name = "Timer";
        break;
      case QEvent::MetaCall:
        name = "MetaCall";
        break;
      case QEvent::UpdateRequest:
        name = "UpdateRequest";
        break;
      case QEvent::Paint:
        name = "Paint";
        break;
      case QEvent::LayoutRequest:
        name = "LayoutRequest";
        break;
      case QEvent::Resize:
        name = "Resize";
        break;
      case QEvent::Show:
        name = "Show";
        break;
      case QEvent::Hide:
        name = "Hide";
        break;
      case QEvent::Expose:
        name = "Expose";
        break;
      case QEvent::DeferredDelete:
        name = "DeferredDelete";
        break;
      default:
        break;
    }
    std::printf("      %+9.1f us  %8.1f us  %-14s %s\n", Micros(e.start - zero),
                Micros(e.end - e.start), name != nullptr ? name : std::to_string(e.type).c_str(),
                e.className != nullptr ? e.className : "");
  }
}

// The calling thread's total time spent runnable but waiting for a CPU (the scheduler's run
// delay), in ns, from its /proc/thread-self/schedstat opened as `schedFd`; 0 when unknown.
inline std::int64_t RunDelayNs(int schedFd) {
  char text[96] = {};
  if (schedFd < 0 || pread(schedFd, text, sizeof text - 1, 0) <= 0) return 0;
  long long onCpu = 0, waiting = 0;
  if (std::sscanf(text, "%lld %lld", &onCpu, &waiting) != 2) return 0;
  return waiting;
}

// The process's major page faults so far: faults that had to read a page back from disk (the
// machine's memory monitor pages out memory it finds cold, program text included), each one a
// stall of the faulting thread that no scheduler figure shows.
inline long ProcessMajorFaults() {
  rusage usage{};
  return getrusage(RUSAGE_SELF, &usage) == 0 ? usage.ru_majflt : 0;
}

// The time the hypervisor has kept this virtual machine's CPUs from it so far (steal time, all
// CPUs together), in ms; 0 where the kernel does not count it. A guest thread stopped this way is
// neither running nor waiting in the guest's run queue, so no scheduler figure shows it either.
inline double MachineStealMs() {
  std::FILE* stat = std::fopen("/proc/stat", "re");
  if (stat == nullptr) return 0;
  unsigned long long f[8] = {};
  const int read = std::fscanf(stat, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &f[0], &f[1],
                               &f[2], &f[3], &f[4], &f[5], &f[6], &f[7]);
  std::fclose(stat);
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  if (read != 8 || ticksPerSecond <= 0) return 0;
  return static_cast<double>(f[7]) * 1000.0 / static_cast<double>(ticksPerSecond);
}

// What the machine has taken so far that no scheduler figure shows: the process's major page
// faults and the hypervisor's steal time. Two readings give what it took between them.
struct MachineTaken {
  long majorFaults = 0;
  double stealMs = 0;

  static MachineTaken SoFar() { return {ProcessMajorFaults(), MachineStealMs()}; }
  MachineTaken Since(const MachineTaken& before) const {
    return {majorFaults - before.majorFaults, stealMs - before.stealMs};
  }
};

// What the machine took from a phase, counted from construction to Print.
class MachineTakings {
 public:
  MachineTakings() : start_(MachineTaken::SoFar()) {}
  void Print(const char* phase) const {
    const MachineTaken taken = MachineTaken::SoFar().Since(start_);
    std::printf(
        "  during the %s: %ld major page fault(s) in the process; the hypervisor kept the "
        "machine's CPUs for %.0f ms (steal)\n",
        phase, taken.majorFaults, taken.stealMs);
  }

 private:
  MachineTaken start_;
};

// Records the moments the benchmarks measure. Arrays are sized up front so that the hooks, which
// run on the driver thread and the GUI thread, never allocate. Reset and read only between
// phases, when no feed is in flight.
class BeatTimes {
 public:
  explicit BeatTimes(std::size_t capacity)
      : in_(capacity),
        out_(capacity),
        fed_(capacity),
        inCpu_(capacity),
        outCpu_(capacity),
        feedCpu_(capacity),
        outRunDelay_(capacity) {}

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
    if (beat < in_.size()) {
      in_[beat] = now;
      inCpu_[beat] = sched_getcpu();
    }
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
    if (k < out_.size()) {
      out_[k] = now;
      outCpu_[k] = sched_getcpu();
      outRunDelay_[k] = GuiRunDelayNs();
    }
    notes_.fetch_add(1, std::memory_order_release);
  }

  // Feeder thread, as it feeds beat `beat`'s clock, due at `due`.
  void OnFeed(std::size_t beat, Clock::time_point due) {
    if (beat < fed_.size()) {
      fed_[beat] = due;
      feedCpu_[beat] = sched_getcpu();
    }
  }
  // GUI thread, once: from then on each note also records the GUI thread's total time spent
  // runnable but waiting for a CPU (the scheduler's run delay).
  void WatchGuiRunDelay() {
    if (schedFd_ < 0) schedFd_ = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  }
  // GUI thread, after WatchGuiRunDelay: the GUI thread's run delay so far, in ns.
  std::int64_t GuiRunDelayNs() const { return RunDelayNs(schedFd_); }

  int Beats() const { return beats_.load(std::memory_order_acquire); }
  int Notes() const { return notes_.load(std::memory_order_acquire); }
  // Short messages other than the beat note that reached the output (the relayed data).
  long OtherShortMessages() const { return otherShort_.load(std::memory_order_relaxed); }

  // Waits (off the GUI thread) until `count` beat notes have gone out; false on timeout. It looks
  // every `poll`: the GUI thread is never woken for it.
  bool WaitForNotes(int count, Clock::duration timeout, Clock::duration poll = 1ms) const {
    return testsupport::WaitUntil([&] { return Notes() >= count; }, timeout, poll);
  }

  Clock::time_point In(std::size_t beat) const { return in_[beat]; }
  Clock::time_point Out(std::size_t note) const { return out_[note]; }
  Clock::time_point Fed(std::size_t beat) const { return fed_[beat]; }
  int InCpu(std::size_t beat) const { return inCpu_[beat]; }
  int OutCpu(std::size_t note) const { return outCpu_[note]; }
  int FeedCpu(std::size_t beat) const { return feedCpu_[beat]; }
  std::int64_t OutRunDelay(std::size_t note) const { return outRunDelay_[note]; }
  std::size_t Capacity() const { return in_.size(); }

 private:
  std::vector<Clock::time_point> in_;
  std::vector<Clock::time_point> out_;
  std::vector<Clock::time_point> fed_;
  std::vector<int> inCpu_, outCpu_, feedCpu_;
  std::vector<std::int64_t> outRunDelay_;
  int schedFd_ = -1;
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

  // GUI thread: runs the event loop until a feeder calls QuitEventLoop. A loop of its own, not
  // the application's: Qt 6 answers QCoreApplication::quit() by closing every window first,
  // which would run the window's close handler and close its ports after the first phase.
  static void RunEventLoop() {
    QEventLoop loop;
    PhaseLoop().store(&loop, std::memory_order_release);
    loop.exec();
    PhaseLoop().store(nullptr, std::memory_order_release);
  }
  // Any thread: ends the phase's loop from the GUI thread's own queue.
  static void QuitEventLoop() {
    QMetaObject::invokeMethod(
        qApp,
        [] {
          if (QEventLoop* loop = PhaseLoop().load(std::memory_order_acquire)) loop->quit();
        },
        Qt::QueuedConnection);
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
  static std::atomic<QEventLoop*>& PhaseLoop() {
    static std::atomic<QEventLoop*> loop{nullptr};
    return loop;
  }

  std::shared_ptr<plat::MidiBackend> previous_;
  std::unique_ptr<testsupport::StartUpDir> startUpDir_;
  int errors_ = 0;
  std::string firstError_;
};

// With "--plain-scheduling" among the arguments, takes back what the message pump asked of the
// scheduler for the GUI thread (the default slice and timer slack), to measure the program as
// it was without it. Call after the rig is built. Returns whether it did.
inline bool PlainSchedulingIfAsked(int argc, char** argv) {
  if (OptionValue(argc, argv, "--plain-scheduling") == nullptr) return false;
  plat::SchedAttr attr{};
  attr.policy = SCHED_OTHER;
  attr.runtime = 0;  // the kernel's default slice
  plat::SetThreadSchedAttr(attr);
  prctl(PR_SET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);  // 0: back to the thread's default slack
  std::printf("plain scheduling: the GUI thread keeps the default slice and timer slack\n");
  return true;
}

// Sleeps until `when`; the feeders pace themselves on absolute deadlines so that a late wake-up
// does not shift every later message.
inline void SleepUntil(Clock::time_point when) {
  std::this_thread::sleep_until(when);
}

// How far ahead of its due time a feeder queues a message. The virtual driver thread sleeps
// until the message is due and delivers it from its own wake-up, as a driver's thread woken by
// its device does: a feeder that wrote each message at its due time would put the wake-up of a
// second thread (feeder, then driver, then the GUI thread) on the path, which a real input
// does not have.
inline constexpr auto kFeedLead = 2ms;

// Feeds a short message due at `due`: sleeps until shortly before, then queues it.
inline void FeedShortDue(BeatRig& rig, plat::VirtualDeviceKey input, plat::DWORD packed,
                         Clock::time_point due) {
  SleepUntil(due - kFeedLead);
  rig.backend->FeedShortAt(input, packed, due);
}

}  // namespace beatbench
