// Program entry: the application's title, the system's MIDI, the main window, the message loop.
#include <QApplication>
#include <QLatin1String>
#include <QString>
#include <QtGlobal>
#include <cstddef>
#include <cstdio>
#include <memory>

#include "app/MainForm.h"
#include "platform/Application.h"
#include "platform/MessageWindow.h"
#include "platform/MidiService.h"
#include "platform/SharedMemory.h"
#if defined(BRASQUEL_HAVE_RTMIDI)
#include "platform/backends/rtmidi/SystemMidiBackend.h"
#endif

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
  QuietQtMessages();
  QApplication qtApp(argc, argv);
  plat::TApplication& app = plat::Application();
  app.SetTitle("Brasquel");
  // Posted messages from the MIDI driver's thread reach the ports through the event loop.
  plat::MessagePump pump;
#if defined(BRASQUEL_HAVE_RTMIDI)
  // The system's MIDI, chosen once, before any port counts devices: a running JACK server,
  // else the ALSA sequencer, else no devices at all (the null backend). Nothing is printed.
  plat::SetMidiBackend(plat::MakeSystemMidiBackend());
#endif
  auto form = std::make_unique<TForm1>();
  Form1 = form.get();
  form->Window().show();
  const int result = app.Run();
  // FormDestroy runs here, on either way out (closed window or File > Exit).
  form.reset();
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
