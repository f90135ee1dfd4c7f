// SPDX-License-Identifier: GPL-2.0-or-later
// The beat engine as the window sees it: the core (midi/realtime/BeatCore.h) counts the timing
// clock and sends the beat note where the clock arrives; the clock handler takes what it decided
// for each message, shows it and logs it. RESYNC, the divider, the delay and the tempo display.
#include <chrono>
#include <string>

#include "app/MainForm.h"
#include "app/midiglobal.h"
#include "platform/Kernel.h"

namespace {

// The text of a failed send, as the output port gives it for its own sends.
std::string SendErrorText(std::uint32_t code, bool isLong) {
  if (code == TBeatTag::kNotOpen) {
    return isLong ? "(Long Msg) Device not opened." : "(Short Msg) Device not opened.";
  }
  return TMidiOutput::OutputErrorText(
      code, isLong ? OutputErrorKind::LongMsg : OutputErrorKind::ShortMsg);
}

}  // namespace

void TForm1::MIDIInput1MidiInput(plat::TObject* Sender) {
  auto* port = dynamic_cast<TMidiInput*>(Sender);
  if (port == nullptr) return;

  while (port->PendingEvents() != 0) {
    const std::unique_ptr<TMyMidiEvent> event = port->TakeEvent();
    if (!event) break;
    const TBeatTag tag = TBeatTag::Decode(event->Tag);
    // Learning the trigger listens to every input, in stand-alone mode too.
    LearnStep(*event);
    // Stand-alone mode: what the clock input delivers is thrown away unseen.
    if (tag.discarded || (!tag.decided && CheckBox3->Checked())) continue;
    // The count this message left, as the core had it (a RESYNC since shows from the next).
    if (tag.decided) {
      ClockCounter = tag.counter;
      ClocksPerBeat = tag.clocksPerBeat;
    }
    // The health is reckoned first, so that a beat note's failed send below loses no clock.
    Reckon(event->Message, port->LastClockArrival());

    if (event->Message == kStatusTimingClock) {
      ++BpmClockTally;
      // A beat note that failed is told here, on this clock; the rest waits for the next
      // notification.
      if (tag.error != 0) throw EMidiOutputError(SendErrorText(tag.error, false));
      // The indicator shows only a note sent with its clock, not a delayed one.
      if (tag.noteSent) BitBtn1->SetVisible(true);
      if (ClocksPerBeat >= 2 && ClockCounter / (ClocksPerBeat / 2) == 1) {
        BitBtn1->SetVisible(false);
      }
      if (CheckBox1->Checked()) LogMessage(*event);
      if (plat::ClockCounterWraps(ClockCounter, ClocksPerBeat)) ClockCounter = 0;
    } else if (CheckBox4->Checked()) {
      LogMessage(*event);
    }
  }
}

void TForm1::Reckon(std::uint8_t status, std::chrono::steady_clock::time_point arrival) {
  switch (status) {
    case kStatusTimingClock:
      // The clock's own time (on JACK its frame's) for the figures; the moment it was taken for
      // telling a silence.
      FHealth.Clock(
          std::chrono::duration_cast<std::chrono::nanoseconds>(arrival.time_since_epoch()).count(),
          plat::SteadyNowNs());
      break;
    case plat::kStatusStart:
      FHealth.Start();
      break;
    case plat::kStatusStop:
      FHealth.Stop();
      break;
    case plat::kStatusContinue:
      FHealth.Continue();
      break;
    default:
      break;
  }
}

void TForm1::SendFailed(std::uint32_t what) {
  throw EMidiOutputError(SendErrorText(what & 0xFF, (what & TPostedNotices::kLongMessage) != 0));
}

void TForm1::ScrollBar1Change(plat::TObject* /*Sender*/) {
  FCore->SetDelay(ScrollBar1->Position());
  FDelaySetNs = plat::SteadyNowNs();
}

void TForm1::NoteEditChange(plat::TObject* /*Sender*/) {
  FCore->SetNote(Bank->Value(), Pitch->Value(), Velocity->Value());
}

void TForm1::Button1Click(plat::TObject* Sender) {
  if (CheckBox3->Checked()) {
    Tap(Sender);
    return;
  }
  // RESYNC: the click takes the place of a beat clock, whatever the delay. The note goes at
  // once from here; the core counts the next clock as the beat's second.
  FCore->Resync();
  ClockCounter = 1;
  SendBeatNote();
}

void TForm1::RadioButton1Click(plat::TObject* Sender) {
  if (Sender == RadioButton1)
    DividerCode = 1;
  else if (Sender == RadioButton2)
    DividerCode = 2;
  else if (Sender == RadioButton3)
    DividerCode = 3;
  else if (Sender == RadioButton4)
    DividerCode = 4;
  else if (Sender == RadioButton5)
    DividerCode = 5;
  FCore->SetDividerCode(DividerCode);
}

void TForm1::Timer1Timer(plat::TObject* /*Sender*/) {
  if (CheckBox3->Checked()) return;  // the metronome owns the label in stand-alone mode
  // 60000 ms per minute / (24 clocks per quarter note * 1200 ms) = 25/12, truncated.
  const std::int32_t bpm = BpmClockTally * 25 / 12;
  Label2->SetCaption("BPM:" + std::to_string(bpm));
  BpmClockTally = 0;
}
