// The data-input relay and the event log: everything the data inputs receive except timing
// clock goes on to the output; the log keeps only as many lines as the list shows.
#include "app/MainForm.h"
#include "app/midiglobal.h"
#include "monitor/Monprocs.h"

void TForm1::MidiInput2MidiInput(plat::TObject* Sender) {
  RelayDataInput(Sender);
}

void TForm1::MidiInput4MidiInput(plat::TObject* Sender) {
  RelayDataInput(Sender);
}

void TForm1::RelayDataInput(plat::TObject* Sender) {
  auto* port = dynamic_cast<TMidiInput*>(Sender);
  if (port == nullptr) return;
  while (port->PendingEvents() != 0) {
    const std::unique_ptr<TMyMidiEvent> event = port->TakeEvent();
    if (!event) break;
    // Timing clock on a data input would fight the beat engine's clock on the output.
    if (event->Message == kStatusTimingClock) continue;
    // Logged before it is sent, so a send that fails still leaves its line.
    if (CheckBox4->Checked()) LogMessage(*event);
    // A sysex buffer that came back empty carries no bytes; sent on, it would go out as the
    // short message F0 00 00 and start a system-exclusive message that never ends.
    if (event->Message == kStatusSysex && !event->SysexData) continue;
    MidiOutput1->SendEvent(*event);
  }
}

void TForm1::LogMessage(const TMyMidiEvent& Event) {
  if (FLogLineLimit <= 0) return;
  auto& items = lstLog->Items();
  if (items.Count() >= FLogLineLimit) items.Delete(0);
  items.Add(FormatMonitorLine(Event, ClockCounter));
}

void TForm1::FormResize(plat::TObject* /*Sender*/) {
  if (lstLog == nullptr) return;  // a resize while the design is still being built
  const int itemHeight = lstLog->ItemHeight();
  if (itemHeight <= 0) {
    FLogLineLimit = 0;
    return;
  }
  // One row less than the list shows, so every line is always in view and nothing scrolls.
  FLogLineLimit = lstLog->Height() / itemHeight - 1;
  auto& items = lstLog->Items();
  while (items.Count() >= FLogLineLimit && items.Count() > 0) items.Delete(0);
}

void TForm1::Button3Click(plat::TObject* /*Sender*/) {
  lstLog->Items().Clear();
}
