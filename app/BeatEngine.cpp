// The beat engine: counts the timing clock of the clock input and sends the beat note once per
// beat, at once or through the delay timer; RESYNC, the divider and the tempo display.
#include <string>

#include "app/MainForm.h"
#include "app/midiglobal.h"

namespace {
// A delay up to this many milliseconds still counts as none: the note goes out with the clock.
constexpr std::int32_t kLongestImmediateDelay = 10;
}  // namespace

void TForm1::MIDIInput1MidiInput(plat::TObject* Sender) {
  auto* port = dynamic_cast<TMidiInput*>(Sender);
  if (port == nullptr) return;

  if (CheckBox3->Checked()) {
    // Stand-alone mode: what the clock input delivers is thrown away unseen, so leaving the
    // mode sends no burst of stored beats.
    while (port->PendingEvents() != 0) {
      if (!port->TakeEvent()) break;
    }
    return;
  }

  while (port->PendingEvents() != 0) {
    const std::unique_ptr<TMyMidiEvent> event = port->TakeEvent();
    if (!event) break;

    if (event->Message == StartStatus) ClockCounter = 0;

    if (event->Message == kStatusTimingClock) {
      ++ClockCounter;
      ++BpmClockTally;
      if (ClockCounter == 1) {
        // A divider change takes effect here, on a beat clock, so a beat in progress always
        // ends with the length it started with.
        ClocksPerBeat = ClocksForDivider(DividerCode, ClocksPerBeat);
        if (ScrollBar1->Position() <= kLongestImmediateDelay) {
          // The note first: showing a widget runs the toolkit's show and layout work, which
          // would delay what the musician hears, while the indicator is only drawn at the next
          // repaint anyway. A send that fails also leaves the indicator dark, as its hint says
          // it shows only when the beat note was sent.
          SendBeatNote();
          BitBtn1->SetVisible(true);
        } else {
          // The delay counts from this clock's arrival, not from the moment this thread came
          // to it nor from a clock queued behind it, so a late wake-up of the GUI thread does
          // not move the delayed note. Enabling a timer that is still enabled changes nothing:
          // at most one delayed note is pending, and a beat that falls in the pending time
          // sends nothing.
          Timer3->EnableFrom(port->LastClockArrival());
        }
      }
      if (ClockCounter / (ClocksPerBeat / 2) == 1) BitBtn1->SetVisible(false);
      if (CheckBox1->Checked()) LogMessage(*event);
      if (ClockCounter / ClocksPerBeat == 1) ClockCounter = 0;
    } else if (CheckBox4->Checked()) {
      LogMessage(*event);
    }
  }
}

void TForm1::Timer3Timer(plat::TObject* /*Sender*/) {
  Timer3->SetEnabled(false);
  SendBeatNote();
}

void TForm1::ScrollBar1Change(plat::TObject* /*Sender*/) {
  Timer3->SetInterval(static_cast<std::uint32_t>(ScrollBar1->Position()));
}

void TForm1::Button1Click(plat::TObject* Sender) {
  if (CheckBox3->Checked()) {
    Tap(Sender);
    return;
  }
  // RESYNC: the click takes the place of a beat clock, whatever the delay.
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
}

void TForm1::Timer1Timer(plat::TObject* /*Sender*/) {
  if (CheckBox3->Checked()) return;  // the metronome owns the label in stand-alone mode
  // 60000 ms per minute / (24 clocks per quarter note * 1200 ms) = 25/12, truncated.
  const std::int32_t bpm = BpmClockTally * 25 / 12;
  Label2->SetCaption("BPM:" + std::to_string(bpm));
  BpmClockTally = 0;
}
