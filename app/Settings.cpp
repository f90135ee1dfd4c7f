// SPDX-License-Identifier: GPL-2.0-or-later
// The settings file: read once at start-up when it exists, written once when the window
// closes. Fourteen keys in four sections, numbers as plain decimal, and beside each device's
// position its name; the learned trigger and Ableton Link's four (app/LinkControls.cpp) where the
// file has them or this run set them.
#include <QWidget>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/MainForm.h"
#include "app/midiglobal.h"
#include "platform/ProfileStrings.h"
#include "platform/SysUtils.h"

namespace {

// At most 19 characters of a value are read; a longer one is parsed as cut.
constexpr std::uint32_t kValueBufferSize = 20;
// A device's name is read whole: a system's port names run to a few hundred characters.
constexpr std::uint32_t kNameBufferSize = 1024;

// The key's text, or nothing when the key is there with an empty value (which leaves its
// target as it is). A missing key gives its default text.
std::optional<std::string> ReadText(const std::string& fileName, const char* section,
                                    const char* key, const char* deflt,
                                    std::uint32_t size = kValueBufferSize) {
  std::vector<char> buffer(size);
  const std::uint32_t count =
      plat::GetPrivateProfileStringA(section, key, deflt, buffer.data(), size, fileName.c_str());
  if (count == 0) return std::nullopt;
  return std::string(buffer.data(), count);
}

// The device name saved beside a position key; empty when none is saved (an older file).
std::string ReadName(const std::string& fileName, const char* key) {
  return ReadText(fileName, "MIDI", key, "", kNameBufferSize).value_or(std::string());
}

// The key as a number: the fallback for text that is no int32 number; nothing when empty.
std::optional<std::int32_t> ReadNumber(const std::string& fileName, const char* section,
                                       const char* key, const char* deflt, std::int32_t fallback) {
  const std::optional<std::string> text = ReadText(fileName, section, key, deflt);
  if (!text) return std::nullopt;
  return plat::StrToIntDef(*text, fallback);
}

}  // namespace

void TForm1::ReadSettings(const std::string& fileName) {
  auto number = [&](const char* section, const char* key, const char* deflt, std::int32_t fallback,
                    auto store) {
    if (const auto value = ReadNumber(fileName, section, key, deflt, fallback)) store(*value);
  };
  number("POSITION", "POS_LEFT", "090", 90, [](std::int32_t v) { WindowLeft = v; });
  number("POSITION", "POS_TOP", "030", 30, [](std::int32_t v) { WindowTop = v; });
  number("SIZE", "WIDTH", "820", 820, [](std::int32_t v) { WindowWidth = v; });
  number("SIZE", "HEIGHT", "620", 620, [](std::int32_t v) { WindowHeight = v; });
  if (const auto text = ReadText(fileName, "SIZE", "MINIMIZED", "INACTIVE")) {
    StartMinimized = *text == "ACTIVE" ? 1 : 0;
    CheckBox2->SetChecked(StartMinimized == 1);
  }
  // The spin edits and the scroll bar keep their values within their own bounds; each change
  // goes on to the beat core.
  number("NOTE", "PITCH", "064", 64, [this](std::int32_t v) { Pitch->SetValue(v); });
  number("NOTE", "BANK", "000", 0, [this](std::int32_t v) { Bank->SetValue(v); });
  number("NOTE", "VELOCITY", "127", 127, [this](std::int32_t v) { Velocity->SetValue(v); });
  number("NOTE", "DELAY", "000", 0, [this](std::int32_t v) { ScrollBar1->SetPosition(v); });
  number("MIDI", "INPUT", "000", 0, [](std::int32_t v) { ClockInputIndex = v; });
  // A data input whose key is missing is off.
  DataInput1Index = -1;
  number("MIDI", "INPUT1_NOTE", "-001", -1, [](std::int32_t v) { DataInput1Index = v; });
  DataInput2Index = -1;
  number("MIDI", "INPUT2_NOTE", "-001", -1, [](std::int32_t v) { DataInput2Index = v; });
  number("MIDI", "OUTPUT", "000", 0, [](std::int32_t v) { OutputIndex = v; });
  ClockInputName = ReadName(fileName, "INPUT_NAME");
  DataInput1Name = ReadName(fileName, "INPUT1_NOTE_NAME");
  DataInput2Name = ReadName(fileName, "INPUT2_NOTE_NAME");
  OutputName = ReadName(fileName, "OUTPUT_NAME");
  number("NOTE", "DIVIDER", "003", 3, [](std::int32_t v) { DividerCode = v; });
  // The learned RESYNC trigger, where one was saved. A value that says no trigger is read as
  // none and stays in the file as it is, unless this run learns or forgets one.
  if (const auto text = ReadText(fileName, "RESYNC", "TRIGGER", "")) {
    if (const auto trigger = ParseTriggerSetting(*text)) SetResyncTrigger(*trigger, false);
  }

  // Another code selects no button: the design's "1" stays, and the code is saved as read.
  plat::TRadioButton* const buttons[] = {RadioButton1, RadioButton2, RadioButton3, RadioButton4,
                                         RadioButton5};
  if (DividerCode >= 1 && DividerCode <= 5) buttons[DividerCode - 1]->SetChecked(true);
  FCore->SetDividerCode(DividerCode);
  FCore->SetNote(Bank->Value(), Pitch->Value(), Velocity->Value());
  // Last: with Link on, the session is joined at once, with the settings above in place.
  ReadLinkSettings(fileName);
}

bool TForm1::WriteSettings(const std::string& fileName) {
  // Qt keeps a minimized window's normal position and size here, so a window closed while
  // minimized comes back at its normal place.
  const QWidget& window = *window_;
  // A list without a selection (its device was missing at start-up) keeps the saved position:
  // writing -1 would lose it, and switch a data input off for good.
  auto position = [](const plat::TComboBox& list, std::int32_t saved) {
    return std::to_string(list.ItemIndex() >= 0 ? list.ItemIndex() : saved);
  };
  // The device's name goes beside its position, so that the next start finds it wherever the
  // system lists it then; the same rule for a list without a selection.
  auto name = [](const plat::TComboBox& list, const std::string& saved) {
    return list.ItemIndex() >= 0 ? list.Text() : saved;
  };
  std::vector<plat::TProfileEntry> entries = {
      {"POSITION", "POS_LEFT", std::to_string(window.x())},
      {"POSITION", "POS_TOP", std::to_string(window.y())},
      {"SIZE", "WIDTH", std::to_string(window.width())},
      {"SIZE", "HEIGHT", std::to_string(window.height())},
      {"SIZE", "MINIMIZED", CheckBox2->Checked() ? "ACTIVE" : "INACTIVE"},
      {"NOTE", "PITCH", std::to_string(Pitch->Value())},
      {"NOTE", "BANK", std::to_string(Bank->Value())},
      {"NOTE", "VELOCITY", std::to_string(Velocity->Value())},
      {"NOTE", "DELAY", std::to_string(ScrollBar1->Position())},
      {"NOTE", "DIVIDER", std::to_string(DividerCode)},
      {"MIDI", "INPUT", position(*cmbInput, ClockInputIndex)},
  };
  // No name is known for a list that was never filled; a name that could not stand on one line
  // (no system names a port so, but one line break would refuse the whole write) is left out.
  // The position still says which device.
  auto addName = [&entries](const char* key, const std::string& text) {
    if (!text.empty() && text.find_first_of("\r\n") == std::string::npos) {
      entries.push_back({"MIDI", key, text});
    }
  };
  addName("INPUT_NAME", name(*cmbInput, ClockInputName));
  // An inactive data input's lines, if any, stay as they are.
  if (DataInput1Index >= 0) {
    entries.push_back({"MIDI", "INPUT1_NOTE", position(*cmbInput1, DataInput1Index)});
    addName("INPUT1_NOTE_NAME", name(*cmbInput1, DataInput1Name));
  }
  if (DataInput2Index >= 0) {
    entries.push_back({"MIDI", "INPUT2_NOTE", position(*cmbInput2, DataInput2Index)});
    addName("INPUT2_NOTE_NAME", name(*cmbInput2, DataInput2Name));
  }
  entries.push_back({"MIDI", "OUTPUT", position(*cmbOutput, OutputIndex)});
  addName("OUTPUT_NAME", name(*cmbOutput, OutputName));
  // Written only when this run learned or forgot one, so a file is left as it was without.
  if (FTriggerChanged) {
    entries.push_back({"RESYNC", "TRIGGER",
                       FTrigger.IsSet() ? TriggerSettingText({FTrigger.Status(), FTrigger.Data1()})
                                        : std::string()});
  }
  AddLinkSettings(entries);
  // One replace of the file for the whole close. A failure (read-only file or directory, a
  // full disk, a file we could not read) leaves the file as it was; errno says why.
  return plat::WritePrivateProfileStrings(entries, fileName.c_str());
}

std::string SettingsNotSavedText(const std::string& fileName, int error) {
  return "The settings could not be saved.\n\nFile: " + fileName +
         "\nReason: " + std::strerror(error) +
         "\n\nThe file keeps what it held before; the changes made since the start are lost.";
}
