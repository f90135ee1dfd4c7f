// SPDX-License-Identifier: GPL-2.0-or-later
// The learned RESYNC trigger as the window and the settings file say it: "B0 40" in the file
// ([RESYNC] TRIGGER, status and first data byte in hexadecimal), "CC 64 on channel 1" to a
// person.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct TTriggerSetting {
  std::uint8_t status = 0;  // a Note On or a control change, with its channel
  std::uint8_t data1 = 0;   // the note or the controller
  bool operator==(const TTriggerSetting&) const = default;
};

// The file's text: "B0 40".
std::string TriggerSettingText(const TTriggerSetting& trigger);
// The file's text read back: two hexadecimal bytes, blanks around and between; a Note On or a
// control change status and a data byte. Nothing for anything else.
std::optional<TTriggerSetting> ParseTriggerSetting(const std::string& text);
// For a person: "Note 36 on channel 10", "CC 64 on channel 1".
std::string TriggerDescription(const TTriggerSetting& trigger);
