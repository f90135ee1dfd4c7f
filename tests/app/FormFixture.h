// SPDX-License-Identifier: GPL-2.0-or-later
// A main window on the virtual MIDI backend under the offscreen platform, started in a
// directory of its own whose settings file opens the clock input, data input 1 and the output,
// fed from the backend's driver thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/MainForm.h"
#include "app/midiglobal.h"
#include "platform/Kernel.h"
#include "platform/MessageWindow.h"
#include "platform/SharedMemory.h"
#include "support/FormPorts.h"
#include "support/QtTestApp.h"
#include "testing/Seams.h"
#include "testing/VirtualMidi.h"

namespace apptest {

inline constexpr std::uint32_t kClock = 0xF8;
inline constexpr std::uint32_t kStart = 0xFA;
inline constexpr std::uint32_t kContinue = 0xFB;
inline constexpr std::uint32_t kStop = 0xFC;

inline void ResetGlobals() {
  ClockCounter = 0;
  ClocksPerBeat = 24;
  DividerCode = 3;
  BpmClockTally = 0;
  TapTime = 0;
  PreviousTapTime = 0;
  // What a new process starts with; the settings file may change them.
  ClockInputIndex = 0;
  OutputIndex = 0;
  DataInput1Index = 0;
  DataInput2Index = 0;
  ClockInputName.clear();
  OutputName.clear();
  DataInput1Name.clear();
  DataInput2Name.clear();
}

class FormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::EnsureQtApp();
    liveBlocksBefore_ = plat::LiveGlobalBlocks();
    backend_ = std::make_shared<plat::VirtualMidiBackend>();
    const testsupport::FormDevices devices = testsupport::AddFormDevices(*backend_);
    clockIn_ = devices.clockIn;
    dataIn1_ = devices.dataIn1;
    dataIn2_ = devices.dataIn2;
    out_ = devices.out;
    previousBackend_ = plat::SetMidiBackend(backend_);
    ResetGlobals();
    startUpDir_ = std::make_unique<testsupport::StartUpDir>(testsupport::kFormPortSettings);
    form_ = std::make_unique<TForm1>();
    Form1 = form_.get();
    // The start-up note and the tempo display would interleave with what a test feeds; the
    // tests that are about them switch them on again.
    startUpNoteNs_ = form_->Core().PendingNoteNs();
    form_->Core().CancelPendingNote();
    form_->Timer1->SetEnabled(false);
    ASSERT_TRUE(testsupport::FormPortsOpen(*form_)) << "start-up did not open the ports";
  }

  void TearDown() override {
    form_.reset();
    startUpDir_.reset();
    Drain();
    plat::SetMidiBackend(previousBackend_);
    backend_.reset();
    plat::SetTickCountSource({});
    EXPECT_EQ(plat::LiveGlobalBlocks(), liveBlocksBefore_) << "shared memory leaked";
  }

  // Everything fed so far has passed the driver callback and every posted message has been
  // handled on this (the GUI) thread.
  void Drain() {
    if (backend_) backend_->Flush();
    while (plat::PostedMessageCount() > 0) plat::DispatchPostedMessages();
  }

  void Feed(std::uint32_t packed, plat::VirtualDeviceKey input) {
    backend_->FeedShort(input, packed);
    Drain();
  }
  void Clock() { Feed(kClock, clockIn_); }
  // Feeds `count` clocks and returns the 1-based numbers of the clocks after which a new beat
  // note had been sent.
  std::vector<int> ClocksWithNotes(int count, int firstNumber = 1) {
    std::vector<int> beats;
    for (int i = 0; i < count; ++i) {
      const std::size_t before = Notes().size();
      Clock();
      if (Notes().size() > before) beats.push_back(firstNumber + i);
    }
    return beats;
  }

  // The short messages the output received, in order.
  std::vector<std::uint32_t> Notes() const {
    std::vector<std::uint32_t> notes;
    for (const auto& sent : backend_->Sent(out_))
      if (!sent.isLong) notes.push_back(sent.shortMessage);
    return notes;
  }
  std::vector<plat::VirtualSent> Sent() const { return backend_->Sent(out_); }

  // Shows the window at its design size, which runs the first resize. The saved geometry
  // stays away: the tests that are about it fire Timer2 themselves.
  void ShowWindow() {
    form_->Window().show();
    form_->Timer2->SetEnabled(false);
    QCoreApplication::processEvents();
  }

  std::shared_ptr<plat::VirtualMidiBackend> backend_;
  std::shared_ptr<plat::MidiBackend> previousBackend_;
  plat::VirtualDeviceKey clockIn_{}, dataIn1_{}, dataIn2_{}, out_{};
  std::unique_ptr<testsupport::StartUpDir> startUpDir_;
  // A delayed note waits in the core, and how long until it goes.
  bool DelayedNotePending() const { return form_->Core().PendingNoteNs() != 0; }
  std::int64_t DelayedNoteRemainingMs() const {
    return (form_->Core().PendingNoteNs() - plat::SteadyNowNs()) / 1'000'000;
  }
  // Whatever the core has due by now and a second on, sent through the real path.
  void AdvanceCoreBySecond() {
    plat::DirectOutput out;
    form_->Core().Advance(plat::SteadyNowNs() + 1'000'000'000, out);
  }

  std::unique_ptr<TForm1> form_;
  std::int64_t startUpNoteNs_ = 0;  // when the start-up note was due
  std::size_t liveBlocksBefore_ = 0;
};

// The beat note with the design's values: channel 0, pitch 64, velocity 127.
inline constexpr std::uint32_t kDesignBeatNote = 0x7F4090;

}  // namespace apptest
