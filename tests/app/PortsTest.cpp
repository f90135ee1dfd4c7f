// SPDX-License-Identifier: GPL-2.0-or-later
// Port selection: the device lists filled at start-up, the saved positions chosen, the ports
// opened after the lists, a pick in a list and the reconnect button.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QKeyEvent>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "StartUpFixture.h"

namespace {

using apptest::StartUpTest;

// The virtual backend with a record of every open and close, in order: "in 0" opens input
// device 0, "-in 0" closes it, "out 0" / "-out 0" the same for an output.
class RecordingBackend : public plat::MidiBackend {
 public:
  explicit RecordingBackend(std::shared_ptr<plat::VirtualMidiBackend> inner)
      : inner_(std::move(inner)) {}

  std::vector<std::string> Log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  void ClearLog() {
    std::lock_guard lock(mutex_);
    log_.clear();
  }

  void WatchDevices(std::uint32_t window, plat::UINT msg) override {
    inner_->WatchDevices(window, msg);
  }
  plat::UINT InGetNumDevs() override { return inner_->InGetNumDevs(); }
  plat::MMRESULT InGetDevCaps(plat::UINT_PTR id, plat::MIDIINCAPSA* caps,
                              plat::UINT size) override {
    return inner_->InGetDevCaps(id, caps, size);
  }
  plat::MMRESULT InOpen(plat::HMIDIIN* handle, plat::UINT id, plat::MidiCallbackProc callback,
                        plat::DWORD_PTR instance, plat::DWORD flags) override {
    const plat::MMRESULT result = inner_->InOpen(handle, id, callback, instance, flags);
    if (result == plat::MMSYSERR_NOERROR) Note("in", id, *handle);
    return result;
  }
  plat::MMRESULT InStart(plat::HMIDIIN h) override { return inner_->InStart(h); }
  plat::MMRESULT InStop(plat::HMIDIIN h) override { return inner_->InStop(h); }
  plat::MMRESULT InReset(plat::HMIDIIN h) override { return inner_->InReset(h); }
  plat::MMRESULT InClose(plat::HMIDIIN h) override {
    const plat::MMRESULT result = inner_->InClose(h);
    if (result == plat::MMSYSERR_NOERROR) Closed(h);
    return result;
  }
  plat::MMRESULT InPrepareHeader(plat::HMIDIIN h, plat::MIDIHDR* hdr, plat::UINT n) override {
    return inner_->InPrepareHeader(h, hdr, n);
  }
  plat::MMRESULT InUnprepareHeader(plat::HMIDIIN h, plat::MIDIHDR* hdr, plat::UINT n) override {
    return inner_->InUnprepareHeader(h, hdr, n);
  }
  plat::MMRESULT InAddBuffer(plat::HMIDIIN h, plat::MIDIHDR* hdr, plat::UINT n) override {
    return inner_->InAddBuffer(h, hdr, n);
  }
  plat::UINT OutGetNumDevs() override { return inner_->OutGetNumDevs(); }
  plat::MMRESULT OutGetDevCaps(plat::UINT_PTR id, plat::MIDIOUTCAPSA* caps,
                               plat::UINT size) override {
    return inner_->OutGetDevCaps(id, caps, size);
  }
  plat::MMRESULT OutOpen(plat::HMIDIOUT* handle, plat::UINT id, plat::MidiCallbackProc callback,
                         plat::DWORD_PTR instance, plat::DWORD flags) override {
    const plat::MMRESULT result = inner_->OutOpen(handle, id, callback, instance, flags);
    if (result == plat::MMSYSERR_NOERROR) Note("out", id, *handle);
    return result;
  }
  plat::MMRESULT OutClose(plat::HMIDIOUT h) override {
    const plat::MMRESULT result = inner_->OutClose(h);
    if (result == plat::MMSYSERR_NOERROR) Closed(h);
    return result;
  }
  plat::MMRESULT OutShortMsg(plat::HMIDIOUT h, plat::DWORD m) override {
    return inner_->OutShortMsg(h, m);
  }
  plat::MMRESULT OutLongMsg(plat::HMIDIOUT h, plat::MIDIHDR* hdr, plat::UINT n) override {
    return inner_->OutLongMsg(h, hdr, n);
  }
  plat::MMRESULT OutPrepareHeader(plat::HMIDIOUT h, plat::MIDIHDR* hdr, plat::UINT n) override {
    return inner_->OutPrepareHeader(h, hdr, n);
  }
  plat::MMRESULT OutUnprepareHeader(plat::HMIDIOUT h, plat::MIDIHDR* hdr, plat::UINT n) override {
    return inner_->OutUnprepareHeader(h, hdr, n);
  }

 private:
  void Note(const char* kind, plat::UINT id, const void* handle) {
    std::lock_guard lock(mutex_);
    const std::string name = std::string(kind) + " " + std::to_string(id);
    names_[handle] = name;
    log_.push_back(name);
  }
  void Closed(const void* handle) {
    std::lock_guard lock(mutex_);
    log_.push_back("-" + names_[handle]);
  }

  std::shared_ptr<plat::VirtualMidiBackend> inner_;
  mutable std::mutex mutex_;
  std::map<const void*, std::string> names_;
  std::vector<std::string> log_;
};

class PortsTest : public StartUpTest {
 protected:
  void SetUp() override {
    StartUpTest::SetUp();
    recorder_ = std::make_shared<RecordingBackend>(backend_);
    plat::SetMidiBackend(recorder_);
  }

  // The user picks the entry with the keyboard, from the entry above it.
  static void Pick(plat::TComboBox* list, int index) {
    list->SetItemIndex(index - 1);
    QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
    QCoreApplication::sendEvent(list->Widget(), &down);
    ASSERT_EQ(list->ItemIndex(), index);
  }

  std::shared_ptr<RecordingBackend> recorder_;
};

TEST_F(PortsTest, ListsAreFilledInDeviceOrderAndStartUpOpensInItsOrder) {
  AddFormDevices();
  backend_->AddOutput("Synth");
  Start("[MIDI]\nINPUT=2\nINPUT1_NOTE=0\nINPUT2_NOTE=1\nOUTPUT=1\n");
  const std::vector<std::string> inputs = {"Clock In", "Data In 1", "Data In 2"};
  for (plat::TComboBox* list : {form_->cmbInput, form_->cmbInput1, form_->cmbInput2}) {
    ASSERT_EQ(list->Items().Count(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(list->Items().Strings(i), inputs[i]);
  }
  ASSERT_EQ(form_->cmbOutput->Items().Count(), 2);
  EXPECT_EQ(form_->cmbOutput->Items().Strings(1), "Synth");
  EXPECT_EQ(form_->cmbInput->Text(), "Data In 2");
  EXPECT_EQ(form_->cmbOutput->Text(), "Synth");
  EXPECT_TRUE(errors_->messages.empty());
  EXPECT_EQ(recorder_->Log(), (std::vector<std::string>{"in 2", "in 0", "in 1", "out 1"}));
}

TEST_F(PortsTest, MissingDevicesAndSavedPositions) {
  struct Case {
    const char* name;
    bool inputs;
    bool outputs;
    std::string settings;
    bool failure;  // start-up reports an error and opens nothing
    int clockEntry;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {"no input device",
       false,
       true,
       testsupport::kFormPortSettings,
       true,
       -1,
       {"INPUT=0\n", "INPUT1_NOTE=1\n", "OUTPUT=0\n"}},
      {"no output device",
       true,
       false,
       testsupport::kFormPortSettings,
       true,
       0,
       {"INPUT=0\n", "INPUT1_NOTE=1\n", "OUTPUT=0\n"}},
      {"past the end selects the first entry",
       true,
       true,
       "[MIDI]\nINPUT=7\nOUTPUT=3\n",
       false,
       0,
       {"INPUT=0\n", "OUTPUT=0\n"}},
      {"negative clock input",
       true,
       true,
       "[MIDI]\nINPUT=-1\nOUTPUT=0\n",
       true,
       -1,
       {"INPUT=-1\n", "OUTPUT=0\n"}},
      // One run with the interface unplugged keeps what was saved, data inputs included.
      {"empty lists keep the saved positions",
       false,
       false,
       "[MIDI]\nINPUT=2\nINPUT1_NOTE=1\nINPUT2_NOTE=2\nOUTPUT=1\n",
       true,
       -1,
       {"INPUT=2\n", "INPUT1_NOTE=1\n", "INPUT2_NOTE=2\n", "OUTPUT=1\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_ = std::make_shared<plat::VirtualMidiBackend>();
    recorder_ = std::make_shared<RecordingBackend>(backend_);
    plat::SetMidiBackend(recorder_);
    if (c.inputs) {
      backend_->AddInput(testsupport::kClockInName);
      backend_->AddInput(testsupport::kDataIn1Name);
    }
    if (c.outputs) backend_->AddOutput(testsupport::kBeatOutName);
    Start(c.settings);
    EXPECT_EQ(errors_->messages.size(), c.failure ? 1u : 0u);
    EXPECT_EQ(form_->cmbInput->ItemIndex(), c.clockEntry);
    if (c.failure) {
      EXPECT_FALSE(AnyPortOpen());
      EXPECT_TRUE(recorder_->Log().empty()) << "a port opened before every port was named";
    }
    EXPECT_FALSE(plat::Application().BusyCursor());
    ASSERT_TRUE(Close());
    const std::string saved = dir_->Read();
    for (const std::string& line : c.written)
      EXPECT_NE(saved.find(line), std::string::npos) << saved;
  }
}

// A device plugged in before the saved one moves its position: the name saved beside the
// position still finds it. A file without names, and a name no longer listed, go by position.
TEST_F(PortsTest, ASavedDeviceIsFoundByNameWhereverTheSystemListsIt) {
  // The first run saves each active port's device name beside its position.
  AddFormDevices();
  Start(std::string(testsupport::kFormPortSettings));
  ASSERT_TRUE(Close());
  const std::string saved = dir_->Read();
  for (const char* line :
       {"\nINPUT_NAME=Clock In\n", "\nINPUT1_NOTE_NAME=Data In 1\n", "\nOUTPUT_NAME=Beat Out\n"}) {
    EXPECT_NE(saved.find(line), std::string::npos) << saved;
  }
  EXPECT_EQ(saved.find("INPUT2_NOTE"), std::string::npos) << "data input 2 is off";

  struct Case {
    const char* name;
    std::string settings;
    bool clockInPlugged;
    const char* clock;
    const char* data1;
    const char* output;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {"names saved",
       saved,
       true,
       "Clock In",
       "Data In 1",
       "Beat Out",
       {"INPUT=1\n", "INPUT_NAME=Clock In\n", "INPUT1_NOTE=2\n", "INPUT1_NOTE_NAME=Data In 1\n",
        "OUTPUT=1\n", "OUTPUT_NAME=Beat Out\n"}},
      {"an older file without names goes by position",
       testsupport::kFormPortSettings,
       true,
       "Keyboard",
       "Clock In",
       "Synth",
       {"INPUT=0\n", "INPUT_NAME=Keyboard\n", "INPUT1_NOTE=1\n", "INPUT1_NOTE_NAME=Clock In\n",
        "OUTPUT=0\n", "OUTPUT_NAME=Synth\n"}},
      {"a name no longer listed goes by position",
       saved,
       false,
       "Keyboard",
       "Data In 1",
       "Beat Out",
       {"INPUT=0\n", "INPUT_NAME=Keyboard\n", "INPUT1_NOTE_NAME=Data In 1\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The next start: another device of each kind was plugged in before the saved ones.
    backend_ = std::make_shared<plat::VirtualMidiBackend>();
    recorder_ = std::make_shared<RecordingBackend>(backend_);
    plat::SetMidiBackend(recorder_);
    backend_->AddInput("Keyboard");
    if (c.clockInPlugged) backend_->AddInput(testsupport::kClockInName);
    backend_->AddInput(testsupport::kDataIn1Name);
    backend_->AddOutput("Synth");
    backend_->AddOutput(testsupport::kBeatOutName);
    Start(c.settings);
    EXPECT_TRUE(errors_->messages.empty()) << errors_->messages.front();
    EXPECT_EQ(form_->cmbInput->Text(), c.clock);
    EXPECT_EQ(form_->MIDIInput1->ProductName(), c.clock);
    EXPECT_EQ(form_->MidiInput2->ProductName(), c.data1);
    EXPECT_EQ(form_->MidiOutput1->ProductName(), c.output);
    EXPECT_TRUE(form_->MIDIInput1->PortIsOpen() && form_->MidiInput2->PortIsOpen() &&
                form_->MidiOutput1->PortIsOpen());
    ASSERT_TRUE(Close());
    const std::string written = dir_->Read();
    for (const std::string& line : c.written)
      EXPECT_NE(written.find(line), std::string::npos) << line << " in\n" << written;
  }
}

TEST_F(PortsTest, ADeviceWhoseNameIsNotUtf8OpensAndIsFoundByNameNextTime) {
  // A Latin-1 name, as an old USB interface or an ALSA client may give: it goes through the
  // list and the settings as its bytes, so the port finds its device, now and at the next start.
  const std::string latin1 = "Caf\xE9 In";
  backend_->AddInput("Keyboard");
  backend_->AddInput(latin1);
  backend_->AddOutput(testsupport::kBeatOutName);
  Start("[MIDI]\nINPUT=1\nOUTPUT=0\n");
  EXPECT_TRUE(errors_->messages.empty()) << errors_->messages.front();
  EXPECT_TRUE(form_->MIDIInput1->PortIsOpen());
  EXPECT_EQ(form_->MIDIInput1->ProductName(), latin1);
  ASSERT_TRUE(Close());
  const std::string saved = dir_->Read();
  EXPECT_NE(saved.find("INPUT_NAME=" + latin1 + "\n"), std::string::npos) << saved;

  // Next start, another device listed before it: found by its name.
  backend_ = std::make_shared<plat::VirtualMidiBackend>();
  recorder_ = std::make_shared<RecordingBackend>(backend_);
  plat::SetMidiBackend(recorder_);
  backend_->AddInput("Keyboard");
  backend_->AddInput("Pad");
  backend_->AddInput(latin1);
  backend_->AddOutput(testsupport::kBeatOutName);
  Start(saved);
  EXPECT_TRUE(errors_->messages.empty()) << errors_->messages.front();
  EXPECT_EQ(form_->cmbInput->ItemIndex(), 2);
  EXPECT_EQ(form_->MIDIInput1->ProductName(), latin1);
  EXPECT_TRUE(form_->MIDIInput1->PortIsOpen());
}

TEST_F(PortsTest, ADevicePluggedInOrOutWhileRunningShowsInTheListsAtOnce) {
  AddFormDevices();
  Start(std::string(testsupport::kFormPortSettings));
  ASSERT_TRUE(testsupport::FormPortsOpen(*form_));
  recorder_->ClearLog();
  const auto entries = [](const plat::TComboBox* list) {
    std::vector<std::string> names;
    for (int i = 0; i < list->Items().Count(); ++i) names.push_back(list->Items().Strings(i));
    return names;
  };
  const auto deliver = [] { plat::DispatchPostedMessages(); };

  // Plugged in: listed at once, in the system's order; every choice stays on its device.
  const plat::VirtualDeviceKey pad = backend_->AddInput("Pad");
  const plat::VirtualDeviceKey synth = backend_->AddOutput("Synth");
  deliver();
  const std::vector<std::string> inputs = {"Clock In", "Data In 1", "Data In 2", "Pad"};
  EXPECT_EQ(entries(form_->cmbInput), inputs);
  EXPECT_EQ(entries(form_->cmbInput2), inputs);
  EXPECT_EQ(entries(form_->cmbOutput), (std::vector<std::string>{"Beat Out", "Synth"}));
  EXPECT_EQ(form_->cmbInput->Text(), testsupport::kClockInName);
  EXPECT_EQ(form_->cmbInput1->Text(), testsupport::kDataIn1Name);
  EXPECT_EQ(form_->cmbInput2->ItemIndex(), -1) << "data input 2 is off";
  EXPECT_EQ(form_->cmbOutput->Text(), testsupport::kBeatOutName);

  // A device before the chosen ones goes: each list keeps its device by name, at its new
  // place; the gone one is no longer listed.
  backend_->RemoveDevice(devices_.clockIn);
  deliver();
  EXPECT_EQ(entries(form_->cmbInput1), (std::vector<std::string>{"Data In 1", "Data In 2", "Pad"}));
  EXPECT_EQ(form_->cmbInput1->ItemIndex(), 0);
  EXPECT_EQ(form_->cmbInput1->Text(), testsupport::kDataIn1Name);
  // The clock input's device went: no other device takes its place in the list, and its name
  // is kept to find it again.
  EXPECT_EQ(form_->cmbInput->ItemIndex(), -1);
  backend_->AddInput(testsupport::kClockInName);
  deliver();
  EXPECT_EQ(form_->cmbInput->Text(), testsupport::kClockInName);

  // Nothing of this opened or closed a port, and no handler ran but the lists' refill.
  EXPECT_TRUE(recorder_->Log().empty()) << recorder_->Log().front();
  EXPECT_TRUE(form_->MidiInput2->PortIsOpen() && form_->MidiOutput1->PortIsOpen());
  backend_->RemoveDevice(pad);
  backend_->RemoveDevice(synth);
  deliver();
  EXPECT_EQ(entries(form_->cmbOutput), (std::vector<std::string>{"Beat Out"}));
  errors_->messages.clear();  // the clock input's loss was told; not what this case is about
}

// The MIDI server stops, and every open port's device with it: the user is told once, in one
// box with the server's words and on the terminal, not once per port, and the lists keep their
// choices. The server back, told once more; the lists are read again, each on its device.
TEST_F(PortsTest, AServerThatStopsIsToldOnceForEveryPortAndItsReturnOnce) {
  AddFormDevices();
  Start(std::string(testsupport::kFormPortSettings));
  ASSERT_TRUE(testsupport::FormPortsOpen(*form_));
  recorder_->ClearLog();
  const auto deliver = [this] {
    backend_->Flush();
    plat::DispatchPostedMessages();
  };

  testing::internal::CaptureStderr();
  for (const plat::VirtualDeviceKey key :
       {devices_.clockIn, devices_.dataIn1, devices_.dataIn2, devices_.out}) {
    backend_->RemoveDevice(key, /*withServer=*/true);
  }
  backend_->TellWatcher(plat::MIDI_SERVER_STOPPED);
  deliver();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string("Brasquel: ") + kServerStoppedText + "\n");
  EXPECT_EQ(errors_->messages, std::vector<std::string>{kServerStoppedText});
  EXPECT_EQ(form_->cmbInput->Text(), testsupport::kClockInName) << "the lists keep their choices";
  EXPECT_EQ(form_->cmbOutput->Text(), testsupport::kBeatOutName);
  EXPECT_TRUE(recorder_->Log().empty()) << "no port opened or closed: " << recorder_->Log().front();

  // Back, the devices in another order: each list finds its device by name.
  backend_->AddOutput(testsupport::kBeatOutName);
  backend_->AddInput(testsupport::kDataIn1Name);
  backend_->AddInput(testsupport::kClockInName);
  testing::internal::CaptureStderr();
  backend_->TellWatcher(plat::MIDI_SERVER_BACK);
  deliver();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string("Brasquel: ") + kServerBackText + "\n");
  EXPECT_EQ(errors_->messages, (std::vector<std::string>{kServerStoppedText, kServerBackText}));
  EXPECT_EQ(form_->cmbInput->ItemIndex(), 1);
  EXPECT_EQ(form_->cmbInput->Text(), testsupport::kClockInName);
  EXPECT_EQ(form_->cmbInput1->Text(), testsupport::kDataIn1Name);
  EXPECT_EQ(form_->cmbOutput->Text(), testsupport::kBeatOutName);
  errors_->messages.clear();
}

// "MIDI reconnect!" while no server answers closes the ports and can open none; when the server
// is back they open, as the reconnect was meant to, with no second click.
TEST_F(PortsTest, AReconnectWhileTheServerWasGoneOpensThePortsWhenItIsBack) {
  AddFormDevices();
  Start(std::string(testsupport::kFormPortSettings));
  ASSERT_TRUE(testsupport::FormPortsOpen(*form_));
  const auto deliver = [this] {
    backend_->Flush();
    plat::DispatchPostedMessages();
  };
  testing::internal::CaptureStderr();
  for (const plat::VirtualDeviceKey key :
       {devices_.clockIn, devices_.dataIn1, devices_.dataIn2, devices_.out}) {
    backend_->RemoveDevice(key, /*withServer=*/true);
  }
  backend_->TellWatcher(plat::MIDI_SERVER_STOPPED);
  deliver();
  form_->Button2->Click();
  EXPECT_FALSE(form_->ActivePortsOpen()) << "nothing to open without a server";
  const auto clockIn = backend_->AddInput(testsupport::kClockInName);
  const auto dataIn1 = backend_->AddInput(testsupport::kDataIn1Name);
  const auto dataIn2 = backend_->AddInput(testsupport::kDataIn2Name);
  const auto out = backend_->AddOutput(testsupport::kBeatOutName);
  backend_->TellWatcher(plat::MIDI_SERVER_BACK);
  deliver();
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(form_->ActivePortsOpen());
  for (const auto key : {clockIn, dataIn1, out}) EXPECT_TRUE(backend_->IsOpen(key));
  EXPECT_FALSE(backend_->IsOpen(dataIn2)) << "data input 2 is off in these settings";
  errors_->messages.clear();
}

TEST_F(PortsTest, TwoDevicesOfOneNameOpenTheFirst) {
  backend_->AddInput("Twin");
  backend_->AddInput("Twin");
  backend_->AddOutput(testsupport::kBeatOutName);
  Start("[MIDI]\nINPUT=1\nOUTPUT=0\n");
  EXPECT_EQ(form_->cmbInput->ItemIndex(), 1);
  EXPECT_EQ(form_->MIDIInput1->DeviceID(), 0u);
  EXPECT_EQ(recorder_->Log(), (std::vector<std::string>{"in 0", "out 0"}));
}

TEST_F(PortsTest, APickInAListReopensEveryActivePort) {
  AddFormDevices();
  backend_->AddOutput("Synth");
  struct Case {
    const char* name;
    plat::TComboBox* TForm1::*list;
    int entry;
    std::vector<std::string> log;
    std::int32_t clock, data1, data2;
  };
  // Start: clock on 0, data input 1 on 1, data input 2 off, output on 0.
  const Case cases[] = {
      {"clock input",
       &TForm1::cmbInput,
       2,
       {"-in 0", "-in 1", "-out 0", "in 2", "in 1", "out 0"},
       2,
       1,
       -1},
      {"data input 1",
       &TForm1::cmbInput1,
       2,
       {"-in 0", "-in 1", "-out 0", "in 0", "in 2", "out 0"},
       0,
       2,
       -1},
      {"data input 2 switched on",
       &TForm1::cmbInput2,
       1,
       {"-in 0", "-in 1", "-out 0", "in 0", "in 1", "in 1", "out 0"},
       0,
       1,
       1},
      {"output",
       &TForm1::cmbOutput,
       1,
       {"-in 0", "-in 1", "-out 0", "in 0", "in 1", "out 1"},
       0,
       1,
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(std::string(testsupport::kFormPortSettings));
    recorder_->ClearLog();
    Pick(form_.get()->*c.list, c.entry);
    EXPECT_EQ(recorder_->Log(), c.log);
    EXPECT_EQ(ClockInputIndex, c.clock);
    EXPECT_EQ(DataInput1Index, c.data1);
    EXPECT_EQ(DataInput2Index, c.data2);
    EXPECT_EQ(OutputIndex, 0) << "a pick in the output list changes no global";
    EXPECT_TRUE(errors_->messages.empty());
    EXPECT_FALSE(plat::Application().BusyCursor());
  }
}

TEST_F(PortsTest, AFailedPickBringsTheCursorBackAndOpensNothingLater) {
  AddFormDevices();
  Start(std::string(testsupport::kFormPortSettings));
  backend_->RemoveDevice(devices_.dataIn2);  // still listed, gone from the system
  recorder_->ClearLog();
  Pick(form_->cmbInput, 2);
  ASSERT_EQ(errors_->messages.size(), 1u);
  EXPECT_FALSE(AnyPortOpen());
  EXPECT_EQ(recorder_->Log(), (std::vector<std::string>{"-in 0", "-in 1", "-out 0"}));
  EXPECT_FALSE(plat::Application().BusyCursor());
}

TEST_F(PortsTest, ReconnectClosesAllThenOpensClockOutputAndDataInputs) {
  AddFormDevices();
  Start("[MIDI]\nINPUT=0\nINPUT1_NOTE=1\nINPUT2_NOTE=2\nOUTPUT=0\n");
  recorder_->ClearLog();
  form_->Button2->Click();
  EXPECT_EQ(recorder_->Log(), (std::vector<std::string>{"-in 0", "-in 1", "-in 2", "-out 0", "in 0",
                                                        "out 0", "in 1", "in 2"}));
  EXPECT_TRUE(errors_->messages.empty());
  EXPECT_TRUE(form_->MidiInput3->PortIsOpen());
  EXPECT_EQ(form_->cmbInput->Items().Count(), 3) << "the lists are not refilled";
}

// "MIDI reconnect!" fills the lists again: a device plugged in after start shows, one unplugged
// goes, and each list keeps its device by name though its position moved. A chosen device that
// has gone leaves its list without a selection, so its port reports it missing instead of
// opening another device, and its name stays saved until it is back.
TEST_F(PortsTest, ReconnectRefillsTheListsKeepingEachDeviceByName) {
  const plat::VirtualDeviceKey old = backend_->AddInput("Old Keyboard");
  AddFormDevices();
  Start("[MIDI]\nINPUT=1\nINPUT1_NOTE=2\nOUTPUT=0\n");
  ASSERT_TRUE(testsupport::FormPortsOpen(*form_));
  backend_->RemoveDevice(old);
  backend_->AddInput("Late Keyboard");
  backend_->AddOutput("Late Synth");

  form_->Button2->Click();
  EXPECT_TRUE(errors_->messages.empty()) << errors_->messages.front();
  const std::vector<std::string> inputs = {"Clock In", "Data In 1", "Data In 2", "Late Keyboard"};
  for (plat::TComboBox* list : {form_->cmbInput, form_->cmbInput1, form_->cmbInput2}) {
    ASSERT_EQ(list->Items().Count(), 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(list->Items().Strings(i), inputs[i]);
  }
  ASSERT_EQ(form_->cmbOutput->Items().Count(), 2);
  EXPECT_EQ(form_->cmbOutput->Items().Strings(1), "Late Synth");
  EXPECT_EQ(form_->cmbInput->ItemIndex(), 0);
  EXPECT_EQ(form_->cmbInput1->ItemIndex(), 1);
  EXPECT_EQ(form_->cmbInput2->ItemIndex(), -1) << "data input 2 is off and stays off";
  EXPECT_TRUE(testsupport::FormPortsOpen(*form_));

  // The clock input's device goes: after the reconnect its list has no selection, its port
  // says so, and nothing else is opened in its place.
  backend_->RemoveDevice(devices_.clockIn);
  form_->Button2->Click();
  EXPECT_EQ(errors_->messages.size(), 1u);
  EXPECT_EQ(form_->cmbInput->ItemIndex(), -1);
  EXPECT_EQ(form_->cmbInput1->Text(), testsupport::kDataIn1Name);
  EXPECT_FALSE(AnyPortOpen());
  // Plugged in again (at the end now), the next reconnect finds it by its name.
  devices_.clockIn = backend_->AddInput(testsupport::kClockInName);
  errors_->messages.clear();
  form_->Button2->Click();
  EXPECT_TRUE(errors_->messages.empty()) << errors_->messages.front();
  EXPECT_EQ(form_->cmbInput->ItemIndex(), 3);
  EXPECT_TRUE(testsupport::FormPortsOpen(*form_));
  ASSERT_TRUE(Close());
  const std::string written = dir_->Read();
  for (const char* line : {"INPUT=3\n", "INPUT_NAME=Clock In\n", "INPUT1_NOTE=0\n",
                           "INPUT1_NOTE_NAME=Data In 1\n", "OUTPUT=0\n"}) {
    EXPECT_NE(written.find(line), std::string::npos) << line << " in\n" << written;
  }
}

}  // namespace

namespace {

// The output's refusal is its result, not an error: nothing is shown and the data inputs that
// the reconnect opens after it still open.
TEST_F(PortsTest, AnOutputThatRefusesStaysClosedWithoutAMessage) {
  AddFormDevices();
  Start(std::string(testsupport::kFormPortSettings));
  backend_->FailOn(plat::VirtualOp::OutOpen, plat::MMSYSERR_ALLOCATED);
  recorder_->ClearLog();
  form_->Button2->Click();
  EXPECT_TRUE(errors_->messages.empty());
  EXPECT_FALSE(form_->MidiOutput1->PortIsOpen());
  EXPECT_EQ(recorder_->Log(),
            (std::vector<std::string>{"-in 0", "-in 1", "-out 0", "in 0", "in 1"}));
  EXPECT_TRUE(form_->MidiInput2->PortIsOpen());
}

}  // namespace
