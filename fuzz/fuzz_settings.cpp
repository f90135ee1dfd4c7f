// SPDX-License-Identifier: GPL-2.0-or-later
// The window's settings reader: random files in place of tonvik.ini. The window starts once on
// the virtual backend (offscreen); each file is then read into it as start-up reads it.
// Checked: every value read is the one the settings rules give for the file (read here through
// the profile strings, with a number parser of this file's own): the number, its fallback when
// the text is no 32-bit number, the built-in value for an empty one, clamped where the control
// clamps; and nothing is reported.
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "app/MainForm.h"
#include "app/midiglobal.h"
#include "platform/Application.h"
#include "platform/MessageWindow.h"
#include "platform/ProfileStrings.h"
#include "testing/VirtualMidi.h"

namespace {

[[noreturn]] void Fail(const char* what, long long got, long long expected) {
  std::fprintf(stderr, "settings: %s is %lld, expected %lld\n", what, got, expected);
  std::abort();
}

void Expect(const char* what, long long got, long long expected) {
  if (got != expected) Fail(what, got, expected);
}

struct Setup {
  int argc = 1;
  char name[16] = "fuzz_settings";
  char* argv[2] = {name, nullptr};
  std::unique_ptr<QApplication> app;
  std::shared_ptr<plat::VirtualMidiBackend> backend = std::make_shared<plat::VirtualMidiBackend>();
  std::string dir;

  Setup() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    app = std::make_unique<QApplication>(argc, argv);
    backend->AddInput("Clock In");
    backend->AddInput("Data In 1");
    backend->AddInput("Data In 2");
    backend->AddOutput("Beat Out");
    plat::SetMidiBackend(backend);
    // An error box would wait for a click; every message is a failure here, but the one that
    // says a file's Link stays off: Link goes on only in a loopback-only network namespace in a
    // program that links the testing library (testing/LinkGuard.cpp), and a fuzzer runs where
    // the machine's network is.
    plat::Application().SetErrorDisplay([](const std::string& message) {
      if (message.rfind("Link stays off:", 0) == 0) return;
      std::fprintf(stderr, "settings: start-up reported \"%s\"\n", message.c_str());
      std::abort();
    });
    dir = (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/fuzz-set-XXXXXX");
    if (::mkdtemp(dir.data()) == nullptr || ::chdir(dir.c_str()) != 0) std::abort();
    static std::string removed;
    removed = dir;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(removed, ignored);
    });
  }
};

Setup& TheSetup() {
  static Setup* setup = new Setup;  // lives to the end: Qt's globals go first at exit
  return *setup;
}

// Leading blanks, a sign, decimal digits or "$" / "0x" / "0X" and hex digits; nothing else,
// and within the 32-bit range.
std::optional<std::int32_t> ParseNumber(const std::string& text) {
  std::size_t i = text.find_first_not_of(" \t");
  if (i == std::string::npos) return std::nullopt;
  bool negative = false;
  if (text[i] == '-' || text[i] == '+') negative = text[i++] == '-';
  int base = 10;
  if (text.compare(i, 1, "$") == 0) {
    base = 16;
    i += 1;
  } else if (text.compare(i, 2, "0x") == 0 || text.compare(i, 2, "0X") == 0) {
    base = 16;
    i += 2;
  }
  if (i >= text.size()) return std::nullopt;
  long long value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value * base + digit;
    if (value > 2147483648LL) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > 2147483647LL || value < -2147483648LL) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// What the settings rules make of a key: nothing for an empty value (the target keeps its
// value), else the number or the fallback.
std::optional<std::int32_t> Expected(const char* section, const char* key, const char* deflt,
                                     std::int32_t fallback) {
  char buffer[20];
  const std::uint32_t count =
      plat::GetPrivateProfileStringA(section, key, deflt, buffer, sizeof buffer, "tonvik.ini");
  if (count == 0) return std::nullopt;
  return ParseNumber(std::string(buffer, count)).value_or(fallback);
}

long long Clamp(long long v, long long low, long long high) {
  return v < low ? low : v > high ? high : v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TheSetup();
  {
    std::ofstream out("tonvik.ini", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // The window starts once; each file is then read into it from the values start-up reads
  // it into: the built-in globals (start-up step 5) and the controls' design values.
  static TForm1* form = [] {
    ClockInputIndex = OutputIndex = DataInput1Index = DataInput2Index = 0;
    Form1 = new TForm1;  // kept to the end, like the QApplication
    Form1->Timer1->SetEnabled(false);
    Form1->Core().CancelPendingNote();
    return Form1;
  }();
  WindowLeft = 30;
  WindowTop = 30;
  WindowWidth = 700;
  WindowHeight = 700;
  StartMinimized = 0;
  DividerCode = 3;
  ClockInputIndex = OutputIndex = DataInput1Index = DataInput2Index = 0;
  form->CheckBox2->SetChecked(false);
  form->Pitch->SetValue(64);
  form->Bank->SetValue(0);
  form->Velocity->SetValue(127);
  form->ScrollBar1->SetPosition(0);
  // Moving the scroll bar gives the beat core the delay; a file that leaves it at 0 moves
  // nothing, and the core keeps what it had.
  form->Core().SetDelay(1000);
  form->RadioButton3->SetChecked(true);
  form->ReadSettings("tonvik.ini");

  const auto value = [](const char* section, const char* key, const char* deflt,
                        std::int32_t fallback, long long builtIn) -> long long {
    return Expected(section, key, deflt, fallback).value_or(builtIn);
  };
  Expect("WindowLeft", WindowLeft, value("POSITION", "POS_LEFT", "090", 90, 30));
  Expect("WindowTop", WindowTop, value("POSITION", "POS_TOP", "030", 30, 30));
  Expect("WindowWidth", WindowWidth, value("SIZE", "WIDTH", "820", 820, 700));
  Expect("WindowHeight", WindowHeight, value("SIZE", "HEIGHT", "620", 620, 700));
  char minimized[20];
  const std::uint32_t count = plat::GetPrivateProfileStringA(
      "SIZE", "MINIMIZED", "INACTIVE", minimized, sizeof minimized, "tonvik.ini");
  const bool active = std::string(minimized, count) == "ACTIVE";
  Expect("StartMinimized", StartMinimized, active ? 1 : 0);
  Expect("CheckBox2", form->CheckBox2->Checked(), active ? 1 : 0);
  Expect("Pitch", form->Pitch->Value(), Clamp(value("NOTE", "PITCH", "064", 64, 64), 0, 127));
  Expect("Bank", form->Bank->Value(), value("NOTE", "BANK", "000", 0, 0));
  Expect("Velocity", form->Velocity->Value(),
         Clamp(value("NOTE", "VELOCITY", "127", 127, 127), 0, 127));
  const long long delay = Clamp(value("NOTE", "DELAY", "000", 0, 0), 0, 400);
  Expect("ScrollBar1", form->ScrollBar1->Position(), delay);
  Expect("the beat core's delay", form->Core().Delay(), delay != 0 ? delay : 1000);
  Expect("ClockInputIndex", ClockInputIndex, value("MIDI", "INPUT", "000", 0, 0));
  Expect("DataInput1Index", DataInput1Index, value("MIDI", "INPUT1_NOTE", "-001", -1, -1));
  Expect("DataInput2Index", DataInput2Index, value("MIDI", "INPUT2_NOTE", "-001", -1, -1));
  Expect("OutputIndex", OutputIndex, value("MIDI", "OUTPUT", "000", 0, 0));
  const long long divider = value("NOTE", "DIVIDER", "003", 3, 3);
  Expect("DividerCode", DividerCode, divider);
  Expect("the beat core's divider", form->Core().DividerCode(), divider);
  // The beat note the core sends is what the three edits show.
  Expect("the beat core's note", form->Core().NoteMessage(),
         (0x90u | (static_cast<std::uint32_t>(form->Bank->Value()) & 0x0F)) |
             (static_cast<std::uint32_t>(form->Pitch->Value() & 0xFF) << 8) |
             (static_cast<std::uint32_t>(form->Velocity->Value() & 0xFF) << 16));
  plat::TRadioButton* const buttons[] = {form->RadioButton1, form->RadioButton2, form->RadioButton3,
                                         form->RadioButton4, form->RadioButton5};
  const long long selected = divider >= 1 && divider <= 5 ? divider : 3;
  for (int b = 1; b <= 5; ++b) Expect("radio button", buttons[b - 1]->Checked(), b == selected);

  while (plat::PostedMessageCount() > 0) plat::DispatchPostedMessages();
  return 0;
}
