// SPDX-License-Identifier: GPL-2.0-or-later
#include "app/ResyncLearn.h"

#include <QAction>

#include <cctype>
#include <cstdio>

#include "app/MainForm.h"
#include "platform/MidiBytes.h"

namespace {

// The low four bits carry the channel, so masking them off lets a trigger sit on any channel: 0x99
// gives 0x90, a Note On.
bool Triggerable(std::uint8_t status) {
  const std::uint8_t kind = status & 0xF0;
  return kind == plat::kStatusNoteOn || kind == plat::kStatusControlChange;
}

// One hexadecimal byte of exactly two digits at `at`, skipping blanks before it.
std::optional<std::uint8_t> HexByte(const std::string& text, std::size_t& at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  // Both digits must be there before either is read, so a lone "B" at the end of the text gives
  // nothing.
  if (at + 2 > text.size()) return std::nullopt;
  unsigned value = 0;
  for (int i = 0; i < 2; ++i) {
    const char c = text[at++];
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    // For "B0" the value goes from 11 to 11 * 16 + 0 = 176.
    value = value * 16 +
            static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                      ? c - '0'
                                      : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10);
  }
  return static_cast<std::uint8_t>(value);
}

}  // namespace

std::string TriggerSettingText(const TTriggerSetting& trigger) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X %02X", trigger.status, trigger.data1);
  return text;
}

std::optional<TTriggerSetting> ParseTriggerSetting(const std::string& text) {
  std::size_t at = 0;
  const auto status = HexByte(text, at);
  // HexByte would accept a second byte with no blank before it, so the gap is required here:
  // "B040" is refused.
  if (!status || at >= text.size() || (text[at] != ' ' && text[at] != '\t')) return std::nullopt;
  const auto data1 = HexByte(text, at);
  if (!data1) return std::nullopt;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  if (at != text.size() || !Triggerable(*status) || plat::IsStatus(*data1)) return std::nullopt;
  return TTriggerSetting{*status, *data1};
}

std::string TriggerDescription(const TTriggerSetting& trigger) {
  // The low four bits count channels from 0, people from 1: status 0x99 reads as channel 10.
  const int channel = (trigger.status & 0x0F) + 1;
  const bool note = (trigger.status & 0xF0) == plat::kStatusNoteOn;
  return std::string(note ? "Note " : "CC ") + std::to_string(trigger.data1) + " on channel " +
         std::to_string(channel);
}

// ---- the window: learning the trigger ----------------------------------------------------------

void TForm1::SetResyncTrigger(const TTriggerSetting& trigger, bool changed) {
  // Status 0, as in a default TTriggerSetting, means no trigger.
  if (trigger.status == 0) {
    FTrigger.Clear();
  } else {
    FTrigger.Set(trigger.status, trigger.data1);
  }
  // Once set, the flag survives later calls with false, such as the one SetLearning makes right
  // after a trigger is learned.
  FTriggerChanged = FTriggerChanged || changed;
  UpdateResyncHint();
  // While learning, the label keeps its prompt; SetLearning(false) calls here again to write the
  // description.
  if (!FLearning) {
    lblTrigger->SetCaption(FTrigger.IsSet()
                               ? TriggerDescription({FTrigger.Status(), FTrigger.Data1()})
                               : std::string());
  }
  mnuForget->Action()->setEnabled(FTrigger.IsSet());
}

void TForm1::SetLearning(bool learning) {
  FLearning = learning;
  // Reads FLearning, so it must follow the assignment: learning needs the data inputs' events even
  // with the log switched off.
  UpdateDataDelivery();
  btnLearn->SetCaption(learning ? "Listening\xE2\x80\xA6" : "Learn");
  mnuLearn->Action()->setChecked(learning);
  FLearnEscape->setEnabled(learning);
  if (learning) {
    lblTrigger->SetCaption("Strike a pad or press a switch (Escape: stop)");
  } else {
    // Sets the trigger to what it already is, only to replace the prompt in the label and without
    // marking a change.
    SetResyncTrigger({FTrigger.Status(), FTrigger.Data1()}, false);
  }
}

void TForm1::btnLearnClick(plat::TObject* /*Sender*/) {
  SetLearning(!FLearning);
}

void TForm1::mnuForgetClick(plat::TObject* /*Sender*/) {
  // Ending the learning first lets the next call clear the label.
  SetLearning(false);
  SetResyncTrigger({}, true);
}

void TForm1::LearnStep(const TMyMidiEvent& Event) {
  if (!FLearning || Event.Message == plat::kStatusSysex) return;
  const plat::BYTE bytes[3] = {Event.Message, Event.Data1, Event.Data2};
  const std::size_t size = plat::ShortMessageLength(Event.Message);
  if (!TResyncTrigger::Learnable(bytes, size)) return;
  // The trigger is stored before learning ends, because SetLearning(false) reads it back for the
  // label.
  SetResyncTrigger({Event.Message, Event.Data1}, true);
  SetLearning(false);
}
