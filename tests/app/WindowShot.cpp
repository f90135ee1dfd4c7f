// SPDX-License-Identifier: GPL-2.0-or-later
// Draws the main window to a PNG, as a user sees it after start-up on four named devices with
// every port open, a few lines in the log and five seconds of a clock at 120 BPM behind it:
// each clock moved by up to 0.4 ms, one 1.5 ms late and one lost, so that the clock's health
// has something to show. The log was paused before the clock came, with "Show Clock!" on, so
// it says how many lines came meanwhile. Not a test: for the README's pictures.
//   QT_QPA_PLATFORM=xcb DISPLAY=:99 build/tests/window_shot OUT.png [WIDTH HEIGHT]
// Without a size the window keeps its design size (client 1024 x 675 below the menu bar);
// with one, the window is resized to it, as the saved geometry does.
#include <QApplication>
#include <QPixmap>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/MainForm.h"
#include "app/midiglobal.h"
#include "platform/Application.h"
#include "platform/MessageWindow.h"
#include "support/FormPorts.h"
#include "testing/VirtualMidi.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: %s OUT.png [WIDTH HEIGHT]\n", argv[0]);
    return 2;
  }
  // Absolute: start-up runs in a directory of its own.
  const std::string out = std::filesystem::absolute(argv[1]).string();
  QApplication qtApp(argc, argv);
  plat::Application().SetTitle("Brasquel");
  std::string firstError;
  plat::Application().SetErrorDisplay([&](const std::string& message) {
    if (firstError.empty()) firstError = message;
  });
  plat::MessagePump pump;
  auto backend = std::make_shared<plat::VirtualMidiBackend>();
  const testsupport::FormDevices devices = testsupport::AddFormDevices(*backend);
  const auto previous = plat::SetMidiBackend(backend);
  {
    const testsupport::StartUpDir dir("[MIDI]\nINPUT=0\nINPUT1_NOTE=1\nINPUT2_NOTE=2\nOUTPUT=0\n");
    TForm1 form;
    Form1 = &form;
    form.Timer2->SetEnabled(false);  // the geometry asked for here, not the saved one
    form.Timer1->SetEnabled(false);  // the tempo display as set below
    form.Core().CancelPendingNote();
    form.Window().show();
    form.Timer2->SetEnabled(false);
    if (argc == 4) form.Window().resize(std::atoi(argv[2]), std::atoi(argv[3]));
    QApplication::processEvents();

    form.CheckBox4->SetChecked(true);
    const std::uint8_t lines[][3] = {
        {0x90, 0x3C, 0x64}, {0x80, 0x3C, 0x00}, {0xB0, 0x07, 0x5A}, {0xC0, 0x05, 0x00},
        {0xE0, 0x00, 0x40}, {0xFA, 0x00, 0x00}, {0xFC, 0x00, 0x00},
    };
    std::uint32_t time = 1200;
    for (const auto& line : lines) {
      TMyMidiEvent event;
      event.Message = line[0];
      event.Data1 = line[1];
      event.Data2 = line[2];
      event.Timestamp = time += 250;
      form.LogMessage(event);
    }
    form.SetLogPaused(true);
    // A pedal learned as RESYNC's trigger, shown beside it.
    form.SetResyncTrigger({0xB0, 0x40}, false);
    form.CheckBox1->SetChecked(true);
    // The clock, fed where the driver would deliver it, each at its moment.
    using std::chrono::microseconds;
    const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    std::uint32_t noise = 12345;
    for (int i = 0; i < 240; ++i) {
      noise = noise * 1103515245u + 12345u;
      const auto moved = static_cast<int>((noise >> 16) % 801) - 400;  // -400 .. 400 us
      if (i == 200) continue;                                          // lost
      const int late = i == 170 ? 1500 : moved;
      backend->FeedShortAt(devices.clockIn, 0xF8, start + microseconds(i * 20833 + late));
    }
    backend->Flush();
    while (plat::PostedMessageCount() > 0) plat::DispatchPostedMessages();
    form.RefreshTimerTimer(nullptr);
    form.Label2->SetCaption("BPM:120");
    QApplication::processEvents();
    if (!firstError.empty()) {
      std::fprintf(stderr, "start-up reported: %s\n", firstError.c_str());
      return 1;
    }
    if (!form.Window().grab().save(QString::fromStdString(out))) {
      std::fprintf(stderr, "cannot save %s\n", out.c_str());
      return 1;
    }
    Form1 = nullptr;
  }
  plat::SetMidiBackend(previous);
  return 0;
}
