// SPDX-License-Identifier: GPL-2.0-or-later
// The data inputs' log and the event log: what the data inputs receive (the relay sent it on
// where it arrived) is logged; the log keeps only as many lines as the list shows.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/MainForm.h"
#include "app/midiglobal.h"
#include "monitor/Monprocs.h"

void TForm1::MidiInput2MidiInput(plat::TObject* Sender) {
  LogDataInput(Sender);
}

void TForm1::MidiInput4MidiInput(plat::TObject* Sender) {
  LogDataInput(Sender);
}

void TForm1::LogDataInput(plat::TObject* Sender) {
  auto* port = dynamic_cast<TMidiInput*>(Sender);
  if (port == nullptr) return;
  while (port->PendingEvents() != 0) {
    const std::unique_ptr<TMyMidiEvent> event = port->TakeEvent();
    if (!event) break;
    // Timing clock on a data input is neither relayed nor logged. Everything else went on to
    // the output where it arrived (midi/realtime/RelayRoute.h), before it could be logged here.
    if (event->Message == kStatusTimingClock) continue;
    if (CheckBox4->Checked()) LogMessage(*event);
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
