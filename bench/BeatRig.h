// SPDX-License-Identifier: GPL-2.0-or-later
// What the beat benchmarks share: the main window on the virtual MIDI backend, run by the real
// Qt event loop (posted messages reach the ports through a MessagePump), and the time stamps
// taken where the clock enters the driver callback and where the beat note reaches
// midiOutShortMsg. The beat core sends the note on the thread where it decides: the beat note
// with its clock on the driver thread, inside the callback; the delayed note and the metronome
// on the core's timer thread. The percentile table is in bench/Statistics.h, the floors in
// bench/Floors.h, what the machine took in bench/MachineCounters.h, and a thread's switches as
// the kernel records them in bench/SwitchTrace.h.
//
// A benchmark runs in phases: on the GUI thread it sets the window up, starts its feeder threads
// and calls RunEventLoop(); a feeder ends the phase with QuitEventLoop(). Between phases the
// GUI thread is free to change controls.
#pragma once

#include <sched.h>

#include <QApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/MainForm.h"
#include "app/midiglobal.h"
#include "bench/BenchProgram.h"
#include "bench/MachineCounters.h"
#include "bench/Statistics.h"
#include "midi/realtime/BeatCore.h"
#include "midi/realtime/RelayRoute.h"
#include "platform/Application.h"
#include "platform/Kernel.h"
#include "platform/MessageWindow.h"
#include "support/FormPorts.h"
#include "support/Wait.h"
#include "testing/VirtualMidi.h"

namespace beatbench {

using namespace std::chrono_literals;

inline constexpr plat::DWORD kTimingClock = 0xF8;
inline constexpr plat::DWORD kStart = 0xFA;
// The beat note with the design's Bank 0, Pitch 64 and Velocity 127.
inline constexpr plat::DWORD kBeatNote = 0x7F4090;

// Records the moments the benchmarks measure. Arrays are sized up front so that the hooks, which
// run on the driver thread and on the thread that sends the note, never allocate. Reset and read
// only between phases, when no feed is in flight.
class BeatTimes {
 public:
  explicit BeatTimes(std::size_t capacity)
      : in_(capacity),
        out_(capacity),
        fed_(capacity),
        inCpu_(capacity),
        outCpu_(capacity),
        feedCpu_(capacity),
        inThread_(capacity),
        outThread_(capacity),
        outRunDelay_(capacity),
        outTaken_(capacity) {}

  // From the next clock on, every `clocksPerBeat`-th timing clock (the first included) is a beat.
  void Reset(int clocksPerBeat) {
    clocksPerBeat_ = clocksPerBeat;
    clocks_.store(0, std::memory_order_relaxed);
    beats_.store(0, std::memory_order_relaxed);
    notes_.store(0, std::memory_order_relaxed);
  }
  void ResetOtherShortMessages() { otherShort_.store(0, std::memory_order_relaxed); }
  void Arm(bool on) { armed_.store(on, std::memory_order_release); }
  // With `on`, each note also records what the machine took so far (MachineTaken): a read of
  // /proc/stat on the sending thread after its time stamp. For notes far apart only.
  void RecordMachineTaken(bool on) { recordTaken_.store(on, std::memory_order_relaxed); }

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
      inThread_[beat] = ThisThreadId();
    }
    beats_.store(static_cast<int>(beat) + 1, std::memory_order_release);
  }

  // Inside midiOutShortMsg, on the thread that sends: the driver thread for a note with its
  // clock, the core's timer thread for a timed one, the GUI thread for RESYNC or a tap. What it
  // records besides the time stamp is read after it.
  void OnOutput(plat::DWORD packed) {
    if (packed != kBeatNote) {
      otherShort_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    lastSender_.store(ThisThreadId(), std::memory_order_release);
    if (!armed_.load(std::memory_order_acquire)) {
      (void)ThisThreadRunDelayNs();  // opens the thread's schedstat before a measured note
      return;
    }
    const Clock::time_point now = Clock::now();
    const auto k = static_cast<std::size_t>(notes_.load(std::memory_order_relaxed));
    if (k < out_.size()) {
      out_[k] = now;
      outCpu_[k] = sched_getcpu();
      outThread_[k] = ThisThreadId();
      outRunDelay_[k] = ThisThreadRunDelayNs();
      if (recordTaken_.load(std::memory_order_relaxed)) outTaken_[k] = MachineTaken::SoFar();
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

  int Beats() const { return beats_.load(std::memory_order_acquire); }
  int Notes() const { return notes_.load(std::memory_order_acquire); }
  // Short messages other than the beat note that reached the output (the relayed data).
  long OtherShortMessages() const { return otherShort_.load(std::memory_order_relaxed); }
  // The thread that sent the last beat note, armed or not; 0 before any.
  int LastSender() const { return lastSender_.load(std::memory_order_acquire); }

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
  // The threads (the kernel's ids) that took the beat's clock and sent the note.
  int InThread(std::size_t beat) const { return inThread_[beat]; }
  int OutThread(std::size_t note) const { return outThread_[note]; }
  // The sending thread's total wait for a CPU so far, in ns, when it sent the note: the
  // difference between two notes of one thread is its wait between them.
  std::int64_t OutRunDelay(std::size_t note) const { return outRunDelay_[note]; }
  // What the machine had taken when the note went (with RecordMachineTaken).
  const MachineTaken& OutTaken(std::size_t note) const { return outTaken_[note]; }
  std::size_t Capacity() const { return in_.size(); }

 private:
  std::vector<Clock::time_point> in_;
  std::vector<Clock::time_point> out_;
  std::vector<Clock::time_point> fed_;
  std::vector<int> inCpu_, outCpu_, feedCpu_;
  std::vector<int> inThread_, outThread_;
  std::vector<std::int64_t> outRunDelay_;
  std::vector<MachineTaken> outTaken_;
  int clocksPerBeat_ = 1;
  std::atomic<bool> armed_{false};
  std::atomic<bool> recordTaken_{false};
  std::atomic<int> clocks_{0};
  std::atomic<int> beats_{0};
  std::atomic<int> notes_{0};
  std::atomic<int> lastSender_{0};
  std::atomic<long> otherShort_{0};
};

// The main window on the virtual backend with the clock input, data input 1 and the output
// open, shown at its design size, with the real event loop behind it. The core's start-up note
// is called off (it would be a beat note nobody fed); the tempo display runs.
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
    form->Core().CancelPendingNote();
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

  // GUI thread, between phases: a note from the core's timer thread a few milliseconds from now,
  // not recorded (the phase is not armed), which also runs its road once before the measured
  // notes. Returns the id of the thread that sent it, or 0 when none came within a second.
  int CoreTimerThread() {
    const int before = times.LastSender();
    if (!form->Core().ScheduleNote(plat::SteadyNowNs() + 5'000'000)) return 0;
    if (!testsupport::WaitUntil([&] { return times.LastSender() != before; }, 1s, 1ms)) return 0;
    return times.LastSender();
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

// Sleeps until `when`; the feeders pace themselves on absolute deadlines so that a late wake-up
// does not shift every later message.
inline void SleepUntil(Clock::time_point when) {
  std::this_thread::sleep_until(when);
}

// How far ahead of its due time a feeder queues a message. The virtual driver thread sleeps
// until the message is due and delivers it from its own wake-up, as a driver's thread woken by
// its device does: a feeder that wrote each message at its due time would put the wake-up of a
// second thread (feeder, then driver) on the path, which a real input does not have.
inline constexpr auto kFeedLead = 2ms;

// Feeds a short message due at `due`: sleeps until shortly before, then queues it.
inline void FeedShortDue(BeatRig& rig, plat::VirtualDeviceKey input, plat::DWORD packed,
                         Clock::time_point due) {
  SleepUntil(due - kFeedLead);
  rig.backend->FeedShortAt(input, packed, due);
}

}  // namespace beatbench
