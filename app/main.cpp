// SPDX-License-Identifier: GPL-2.0-or-later
// Program entry: the application's title, the system's MIDI, the main window, the message loop.
#include <QApplication>
#include <QLatin1String>
#include <QString>
#include <QtGlobal>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/MainForm.h"
#include "platform/Application.h"
#include "platform/MessageWindow.h"
#include "platform/MidiService.h"
#include "platform/SharedMemory.h"
#include "platform/Signals.h"
#include "platform/SysUtils.h"
#include "platform/backends/common/SystemMidiBackend.h"

namespace {

// Qt's notices that say nothing to the user of this program stay off the terminal; everything
// else goes on to Qt's own handler.
void QuietQtMessages() {
  static const QtMessageHandler qtHandler = qInstallMessageHandler(nullptr);
  qInstallMessageHandler(
      [](QtMsgType type, const QMessageLogContext& context, const QString& text) {
        // Qt falls back to a private runtime directory by itself (a session without a login
        // manager, such as a plain root shell or Xvfb).
        if (text.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set"))) return;
        if (qtHandler != nullptr) qtHandler(type, context, text);
      });
}

}  // namespace

int main(int argc, char** argv) {
  // The command line first: it needs no display, and a mistyped option opens no window and no
  // port.
  const TCommandLine line = ParseCommandLine(std::vector<std::string>(argv, argv + argc));
  switch (line.Action) {
    case TCommandLine::TAction::Help: {
      const std::string dir = plat::GetCurrentDir();
      std::fputs(UsageText((dir.empty() ? std::string(".") : dir) + "/tonvik.ini").c_str(), stdout);
      return 0;
    }
    case TCommandLine::TAction::Version:
      std::printf("%s\n", VersionText().c_str());
      return 0;
    case TCommandLine::TAction::Error:
      std::fprintf(stderr, "%s\n", line.Message.c_str());
      return 2;
    case TCommandLine::TAction::Run:
      break;
  }
  // Without a display the window system would abort the program.
  if (const std::string missing = MissingDisplay(); !missing.empty()) {
    std::fprintf(stderr, "%s\n", missing.c_str());
    return 1;
  }
  QuietQtMessages();
  QApplication qtApp(argc, argv);
  plat::TApplication& app = plat::Application();
  app.SetTitle("Brasquel");
  // Posted messages from the MIDI driver's thread reach the ports through the event loop.
  plat::MessagePump pump;
  // A logout, a service manager's stop, Ctrl+C or a closed terminal end the program the way the
  // window's close does: settings written, ports closed, exit status 0; but nothing waits for a
  // click, and what went wrong goes to stderr with status 1. Taken from here on, so that a
  // signal while the MIDI client and the ports come up waits for the event loop instead of
  // ending the program with a JACK client that never said goodbye.
  std::unique_ptr<TForm1> form;
  const plat::TTerminationSignals signals([&form](int) { form->CloseOnSignal(); });
  // The system's MIDI, chosen once, before any port counts devices: a running JACK server,
  // else the ALSA sequencer, else no devices at all (the null backend). Nothing is printed.
  plat::SetMidiBackend(plat::MakeSystemMidiBackend());
  form = std::make_unique<TForm1>();
  Form1 = form.get();
  form->Window().show();
  const int result = app.Run();
  // FormDestroy runs here, on either way out (closed window or File > Exit).
  form.reset();
  // Input the backend dropped before it reached the ports never showed in a box: the terminal
  // is the place left to say it (and the soak run reads it there).
  if (const std::string dropped = plat::CurrentMidiBackend().DropReport(); !dropped.empty()) {
    std::fprintf(stderr, "Brasquel: %s\n", dropped.c_str());
  }
  // The backend's own threads and JACK client end here, while Qt still runs, rather than among
  // the static destructors in no known order.
  plat::SetMidiBackend(nullptr);
  // Every block the ports lent to the driver has come back by now: one still live is a leak
  // of a port, worth a line on the terminal (the only place left to say it).
  if (const std::size_t live = plat::LiveGlobalBlocks(); live != 0) {
    std::fprintf(stderr, "Brasquel: %zu shared-memory blocks still live at exit\n", live);
  }
  return result;
}
