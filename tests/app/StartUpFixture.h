// SPDX-License-Identifier: GPL-2.0-or-later
// The main window started the way the program starts it: in a working directory of its own,
// with or without a settings file, on the virtual backend with whatever devices a test adds,
// every error message collected. Closing and File > Exit run the application's loop until the
// program ends.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "FormFixture.h"
#include "platform/Application.h"
#include "support/FormPorts.h"
#include "support/QtTestApp.h"
#include "testing/VirtualMidi.h"

namespace apptest {

class StartUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::EnsureQtApp();
    backend_ = std::make_shared<plat::VirtualMidiBackend>();
    previousBackend_ = plat::SetMidiBackend(backend_);
    errors_ = std::make_unique<testsupport::ErrorCollector>();
  }

  void TearDown() override {
    form_.reset();
    dir_.reset();
    errors_.reset();
    plat::SetMidiBackend(previousBackend_);
    plat::Application().SetBusyCursor(false);
    plat::Application().SetUnattended(false);
  }

  void AddFormDevices() { devices_ = testsupport::AddFormDevices(*backend_); }

  // Starts a new window (ending the one before) in a new directory, with a settings file
  // holding `settings`, or none. The timers that send notes stay off; when the start-up note
  // was due (or went, when it had gone already) is kept in startUpNoteNs_, and madeNs_ is when
  // the window began to be made.
  void Start(std::optional<std::string> settings) {
    form_.reset();
    dir_.reset();
    ResetGlobals();
    errors_->messages.clear();
    dir_ = std::make_unique<testsupport::StartUpDir>(std::move(settings));
    madeNs_ = plat::SteadyNowNs();
    form_ = std::make_unique<TForm1>();
    Form1 = form_.get();
    form_->Timer1->SetEnabled(false);
    startUpNoteNs_ = form_->Core().PendingNoteNs();
    // A start-up that took longer than a short saved delay (a few ms, on a slow machine or in a
    // sanitizer's build) finds the note gone already: the core's timer sent it when it was due,
    // and that is its time.
    if (startUpNoteNs_ == 0 && form_->MidiOutput1->PortIsOpen() &&
        backend_->WaitForSent(devices_.out, 1, std::chrono::seconds(2))) {
      startUpNoteNs_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           backend_->Sent(devices_.out).front().when.time_since_epoch())
                           .count();
    }
    form_->Core().CancelPendingNote();
  }

  // Shows the window and fires the geometry timer that the show armed.
  void ShowAndApplyGeometry() {
    form_->Window().show();
    QCoreApplication::processEvents();
    ASSERT_TRUE(form_->Timer2->Enabled()) << "showing did not arm Timer2";
    plat::TriggerForTest(*form_->Timer2);
    QCoreApplication::processEvents();
  }

  // Runs the application's loop until the program ends: its exit status, or nothing when it
  // did not end within 5 s.
  static std::optional<int> ProgramEndsWith() {
    bool hung = false;
    QTimer hangGuard;
    hangGuard.setSingleShot(true);
    QObject::connect(&hangGuard, &QTimer::timeout, [&hung] {
      hung = true;
      QCoreApplication::exit(1);
    });
    hangGuard.start(5000);
    const int status = plat::Application().Run();
    if (hung) return std::nullopt;
    return status;
  }
  // Runs the application's loop until the program ends; false when it did not within 5 s, or
  // ended with a status other than 0.
  static bool ProgramEnds() { return ProgramEndsWith() == 0; }
  // The close box.
  bool Close() {
    form_->Window().close();
    return ProgramEnds();
  }
  // File > Exit.
  bool Exit() {
    form_->mnuExit->Click();
    return ProgramEnds();
  }

  bool AnyPortOpen() const {
    return form_->MIDIInput1->PortIsOpen() || form_->MidiInput2->PortIsOpen() ||
           form_->MidiInput3->PortIsOpen() || form_->MidiOutput1->PortIsOpen();
  }
  QPoint Pos() const { return form_->Window().pos(); }
  QSize Size() const { return form_->Window().size(); }

  std::shared_ptr<plat::VirtualMidiBackend> backend_;
  std::shared_ptr<plat::MidiBackend> previousBackend_;
  testsupport::FormDevices devices_;
  std::unique_ptr<testsupport::ErrorCollector> errors_;
  std::unique_ptr<testsupport::StartUpDir> dir_;
  std::unique_ptr<TForm1> form_;
  std::int64_t madeNs_ = 0;
  std::int64_t startUpNoteNs_ = 0;
};

}  // namespace apptest
