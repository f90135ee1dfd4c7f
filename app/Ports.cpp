// SPDX-License-Identifier: GPL-2.0-or-later
// Port selection: the four device lists, opening and closing the ports after them, and the
// reconnect button, which fills the lists again. The lists hold device names in device-number
// order; ports are opened by name, so a list position is only a device number at the time the
// list was filled, and the settings keep each device's name beside its position.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "app/MainForm.h"
#include "app/midiglobal.h"
#include "platform/Application.h"
#include "platform/Kernel.h"
#include "platform/MidiService.h"

namespace {

// Selects the device of the saved name where the list holds it (the saved position itself when
// its entry has that name, for two devices of one name; else the first of the name). Otherwise,
// when `byPosition`, the saved position: the first entry when it is past the end. None when the
// position is negative (a data input that is off) or the list is empty.
void ChooseEntry(plat::TComboBox& list, const std::string& savedName, std::int32_t saved,
                 bool byPosition) {
  const int count = list.Items().Count();
  if (saved < 0 || count == 0) return;
  if (!savedName.empty()) {
    if (saved < count && list.Items().Strings(saved) == savedName) {
      list.SetItemIndex(saved);
      return;
    }
    for (int i = 0; i < count; ++i) {
      if (list.Items().Strings(i) == savedName) {
        list.SetItemIndex(i);
        return;
      }
    }
  }
  if (byPosition) list.SetItemIndex(saved >= count ? 0 : saved);
}

}  // namespace

void TForm1::FillDeviceLists(TChoice choice) {
  // A list is chosen by position when no name is known for it, or at start-up, where a saved
  // name that is not listed (an older file, a device unplugged) falls back to it as always.
  const auto byPosition = [choice](const std::string& name) {
    return choice == TChoice::kNameThenPosition || name.empty();
  };
  // Filling and choosing run no OnChange: only the user's pick reopens the ports.
  cmbInput->Items().Clear();
  cmbInput1->Items().Clear();
  cmbInput2->Items().Clear();
  for (std::uint32_t id = 0; id < MIDIInput1->DeviceCount(); ++id) {
    MIDIInput1->SetDeviceID(id);
    const std::string name = MIDIInput1->ProductName();
    cmbInput->Items().Add(name);
    cmbInput1->Items().Add(name);
    cmbInput2->Items().Add(name);
  }
  ChooseEntry(*cmbInput, ClockInputName, ClockInputIndex, byPosition(ClockInputName));
  if (DataInput1Index >= 0)
    ChooseEntry(*cmbInput1, DataInput1Name, DataInput1Index, byPosition(DataInput1Name));
  if (DataInput2Index >= 0)
    ChooseEntry(*cmbInput2, DataInput2Name, DataInput2Index, byPosition(DataInput2Name));

  cmbOutput->Items().Clear();
  for (std::uint32_t id = 0; id < MidiOutput1->DeviceCount(); ++id) {
    MidiOutput1->SetDeviceID(id);
    cmbOutput->Items().Add(MidiOutput1->ProductName());
  }
  ChooseEntry(*cmbOutput, OutputName, OutputIndex, byPosition(OutputName));
}

void TForm1::KeepListChoices() {
  struct TKept {
    plat::TComboBox* list;
    std::int32_t* index;
    std::string* name;
  };
  const TKept kept[] = {{cmbInput, &ClockInputIndex, &ClockInputName},
                        {cmbInput1, &DataInput1Index, &DataInput1Name},
                        {cmbInput2, &DataInput2Index, &DataInput2Name},
                        {cmbOutput, &OutputIndex, &OutputName}};
  for (const TKept& k : kept) {
    if (k.list->ItemIndex() < 0) continue;
    *k.index = k.list->ItemIndex();
    *k.name = k.list->Text();
  }
}

void TForm1::RefillDeviceLists() {
  // What a list shows now is the choice it keeps, by its name: a device plugged in before it
  // moves its position, not the choice. A list whose device has gone is left without a
  // selection, so that its port reports the device missing rather than opening another one;
  // the name is kept, for the next reconnect or start to find it again.
  KeepListChoices();
  // The ports count the system's devices when made; the lists are filled from the count of now.
  MIDIInput1->RefreshDeviceCount();
  MidiInput2->RefreshDeviceCount();
  MidiInput3->RefreshDeviceCount();
  MidiOutput1->RefreshDeviceCount();
  FillDeviceLists(TChoice::kNameOnly);
}

const char* const kServerStoppedText =
    "The JACK server stopped. Brasquel will join it again by itself as soon as it is back.";
const char* const kServerBackText =
    "The JACK server is back: Brasquel has joined it again, and its devices open again as they "
    "come.";

void TForm1::DevicesChangedMessage(plat::WPARAM why) {
  if (why == plat::MIDI_SERVER_STOPPED) {
    // Every port lost its device with the server and kept quiet: one word for all of them. The
    // lists keep their names: without a server there is nothing to list, and a reconnect or the
    // server's return reads them again.
    std::fprintf(stderr, "Brasquel: %s\n", kServerStoppedText);
    plat::Application().ShowException(kServerStoppedText);
    return;
  }
  if (why == plat::MIDI_SERVER_BACK) {
    std::fprintf(stderr, "Brasquel: %s\n", kServerBackText);
    plat::Application().ShowException(kServerBackText);
  }
  // The names as the ports read them, straight from the service: the ports may be open and
  // keep their own device. A failed query leaves the lists as they are; a reconnect reads them.
  std::vector<std::string> inputs, outputs;
  for (plat::UINT id = 0, count = plat::midiInGetNumDevs(); id < count; ++id) {
    plat::MIDIINCAPSA caps{};
    if (plat::midiInGetDevCapsA(id, &caps, sizeof caps) != plat::MMSYSERR_NOERROR) return;
    inputs.push_back(TMidiIO::DeviceName(caps.szPname));
  }
  for (plat::UINT id = 0, count = plat::midiOutGetNumDevs(); id < count; ++id) {
    plat::MIDIOUTCAPSA caps{};
    if (plat::midiOutGetDevCapsA(id, &caps, sizeof caps) != plat::MMSYSERR_NOERROR) return;
    outputs.push_back(TMidiIO::DeviceName(caps.szPname));
  }
  KeepListChoices();
  const struct {
    plat::TComboBox* list;
    const std::vector<std::string>& names;
    const std::string& name;
    std::int32_t index;
  } lists[] = {{cmbInput, inputs, ClockInputName, ClockInputIndex},
               {cmbInput1, inputs, DataInput1Name, DataInput1Index},
               {cmbInput2, inputs, DataInput2Name, DataInput2Index},
               {cmbOutput, outputs, OutputName, OutputIndex}};
  for (const auto& l : lists) {
    // Filling and choosing run no OnChange.
    l.list->Items().Clear();
    for (const std::string& name : l.names) l.list->Items().Add(name);
    ChooseEntry(*l.list, l.name, l.index, false);
  }
  // The server is back and the open ports' devices open again by themselves; a port that was
  // closed meanwhile ("MIDI reconnect!" while no server answered, which could open nothing)
  // opens now, as the reconnect it was meant to be.
  if (why == plat::MIDI_SERVER_BACK && !ActivePortsOpen()) {
    const TTimedNotesHeld held(*FCore);
    CloseDevs();
    NamePorts();
    OpenPorts(TOpenOrder::kOutputAfterClock);
  }
}

bool TForm1::ActivePortsOpen() const {
  return MIDIInput1->PortIsOpen() && (DataInput1Index < 0 || MidiInput2->PortIsOpen()) &&
         (DataInput2Index < 0 || MidiInput3->PortIsOpen()) && MidiOutput1->PortIsOpen();
}

void TForm1::NamePorts() {
  // A list without a selection names no device, which the port refuses: every port is named
  // before any opens, so such a failure leaves all of them closed.
  MIDIInput1->SetProductName(cmbInput->Text());
  if (DataInput1Index >= 0) MidiInput2->SetProductName(cmbInput1->Text());
  if (DataInput2Index >= 0) MidiInput3->SetProductName(cmbInput2->Text());
  MidiOutput1->SetProductName(cmbOutput->Text());
}

void TForm1::OpenDevs() {
  NamePorts();
  OpenPorts(TOpenOrder::kOutputLast);
}

void TForm1::OpenPorts(TOpenOrder order) {
  // The inputs open in their order, and a port that fails ends the opening there. They begin
  // receiving only once the output is open (or refused): the beat core decides on a clock the
  // moment it arrives, and a clock that came before the output would find no output to send
  // its beat note to.
  std::exception_ptr failed;
  // The clock the input brings from now on does not go on from the one before the open.
  FHealth.Break();
  try {
    MIDIInput1->OpenDevice();
    // An output the driver refuses stays closed without a message; the first beat note then
    // reports it.
    if (order == TOpenOrder::kOutputAfterClock) (void)MidiOutput1->OpenDevice();
    if (DataInput1Index >= 0) MidiInput2->OpenDevice();
    if (DataInput2Index >= 0) MidiInput3->OpenDevice();
    if (order == TOpenOrder::kOutputLast) (void)MidiOutput1->OpenDevice();
  } catch (...) {
    failed = std::current_exception();
  }
  // A port that is not open does not start.
  MIDIInput1->StartReceiving();
  if (DataInput1Index >= 0) MidiInput2->StartReceiving();
  if (DataInput2Index >= 0) MidiInput3->StartReceiving();
  if (failed) std::rethrow_exception(failed);
}

void TForm1::CloseDevs() {
  // A sysex the relays hold from the ports' last open is forgotten at the next open.
  MIDIInput1->CloseDevice();
  if (DataInput1Index >= 0) MidiInput2->CloseDevice();
  if (DataInput2Index >= 0) MidiInput3->CloseDevice();
  MidiOutput1->CloseDevice();
}

void TForm1::cmbInputChange(plat::TObject* Sender) {
  const plat::TBusyCursorScope busy;
  // A timed note due while the ports are closed would find no output: it goes after.
  const TTimedNotesHeld held(*FCore);
  // Closed with the switches as they stand before the pick: a data input switched on by this
  // pick was not open.
  CloseDevs();
  if (Sender == cmbInput) ClockInputIndex = cmbInput->ItemIndex();
  if (Sender == cmbInput1) DataInput1Index = cmbInput1->ItemIndex();
  if (Sender == cmbInput2) DataInput2Index = cmbInput2->ItemIndex();
  OpenDevs();
}

void TForm1::Button2Click(plat::TObject* /*Sender*/) {
  // A timed note due while the ports are closed would find no output: it goes after.
  const TTimedNotesHeld held(*FCore);
  CloseDevs();  // the same closes in the same order
  // Gives a device that was unplugged and plugged in again time to settle; no port is open.
  plat::Sleep(100);
  // Devices plugged in or out since the lists were filled show now.
  RefillDeviceLists();
  NamePorts();
  // The clock input first, then the output: a reconnect is mostly for the beat. Input starts
  // once all are open, as at start-up.
  OpenPorts(TOpenOrder::kOutputAfterClock);
}

void TForm1::MidiInputOverflow(plat::TObject* Sender) {
  // A lost clock is a late beat and a lost data message a missing note or a broken sysex: the
  // user hears the gap and must learn why. One box per input; the display counts the repeats.
  const auto* port = dynamic_cast<const TMidiInput*>(Sender);
  const std::string device = port != nullptr ? port->ProductName() : std::string();
  throw EMidiInputError("MIDI input overflow: a message from " + device +
                        " was lost (the input's buffer was full)");
}
