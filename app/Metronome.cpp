// SPDX-License-Identifier: GPL-2.0-or-later
// The stand-alone metronome: the core sends the beat note at the tapped interval, and each
// press of RESYNC (or of the hotkey) is a tap.
#include <string>

#include "app/MainForm.h"
#include "platform/Kernel.h"

void TForm1::CheckBox3Click(plat::TObject* /*Sender*/) {
  // Switching on sends nothing at once: the first note comes one interval later.
  FCore->SetStandAlone(CheckBox3->Checked(), SteadyNowNs());
  FHealth.SetStandAlone(CheckBox3->Checked());
  if (CheckBox3->Checked()) ShowMetronomeTempo();
}

void TForm1::Tap(plat::TObject* /*Sender*/) {
  TapTime = plat::GetTickCount();
  if (PreviousTapTime == 0) PreviousTapTime = TapTime - plat::kFirstMetronomeIntervalMs;
  // Unsigned arithmetic keeps the interval right across a wrap of the tick count.
  const std::uint32_t interval = TapTime - PreviousTapTime;
  PreviousTapTime = TapTime;
  if (interval == 0) {
    // Two taps within one tick: an interval of 0 would stop the metronome and leave no tempo
    // to show. The tap still sounds, but the interval and the label stay as they were.
    SendBeatNote();
    return;
  }
  // A new interval restarts the countdown at the tap; the same one keeps the phase.
  FCore->Tap(interval, SteadyNowNs());
  SendBeatNote();
  ShowMetronomeTempo();
}

void TForm1::ShowMetronomeTempo() {
  const std::uint32_t interval = FCore->MetronomeInterval();
  if (interval != 0) Label2->SetCaption("BPM:" + std::to_string(60000u / interval));
}
