// SPDX-License-Identifier: GPL-2.0-or-later
// The stand-alone metronome: the core sends the beat note at the tapped interval, and each
// press of RESYNC (or of the hotkey) is a tap.
#include <string>

#include "app/MainForm.h"
#include "platform/Kernel.h"

void TForm1::CheckBox3Click(plat::TObject* /*Sender*/) {
  // Switching on sends nothing at once: the first note comes one interval later.
  // Nor does it write the tempo display: the metronome's notes do, each as it goes.
  FCore->SetStandAlone(CheckBox3->Checked(), plat::SteadyNowNs());
  FHealth.SetStandAlone(CheckBox3->Checked());
}

void TForm1::Tap(plat::TObject* /*Sender*/) {
  TapTime = plat::GetTickCount();
  if (PreviousTapTime == 0) PreviousTapTime = TapTime - plat::kFirstMetronomeIntervalMs;
  // Unsigned arithmetic keeps the interval right across a wrap of the tick count.
  const std::uint32_t interval = TapTime - PreviousTapTime;
  PreviousTapTime = TapTime;
  // A new interval restarts the countdown at the tap; the same one keeps the phase. The core
  // keeps the tap's time for a trigger's tap after it.
  FCore->Tap(interval, plat::SteadyNowNs());
  // A Link session beats in the metronome's place: the tap is its tempo, which the tempo label
  // shows at its next refresh, and the session's beats are the notes.
  if (FCore->FollowingLink()) return;
  if (interval == 0) {
    // Two taps within one tick: an interval of 0 would stop the metronome and leave no tempo
    // to show. The tap still sounds, but the interval and the label stay as they were.
    SendBeatNote();
    return;
  }
  // The tap's own note, then the tempo; a note that fails leaves the label as it was.
  SendBeatNote();
  ShowMetronomeTempo(interval);
}

void TForm1::MetronomeNoteSent(std::uint32_t intervalMs) {
  // A note that went out just before the mode was switched off writes nothing: from then on the
  // clock's tempo display owns the label.
  if (CheckBox3->Checked()) ShowMetronomeTempo(intervalMs);
}

void TForm1::TriggerTapped(std::uint32_t what) {
  // The tap happened where the trigger arrived, a moment ago: the click after it counts from it.
  TapTime = plat::GetTickCount();
  PreviousTapTime = TapTime;
  const std::uint32_t interval = what & ~TPostedNotices::kTapNoteSent;
  if ((what & TPostedNotices::kTapNoteSent) != 0 && CheckBox3->Checked()) {
    ShowMetronomeTempo(interval);
  }
}

void TForm1::ShowMetronomeTempo(std::uint32_t intervalMs) {
  if (intervalMs != 0) Label2->SetCaption("BPM:" + std::to_string(60000u / intervalMs));
}
