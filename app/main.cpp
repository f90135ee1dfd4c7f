// Program entry: the application's title, the system's MIDI, the main window, the message loop.
#include <QApplication>
#include <memory>

#include "app/MainForm.h"
#include "platform/Application.h"
#include "platform/MessageWindow.h"
#include "platform/MidiService.h"
#if defined(BRASQUEL_HAVE_RTMIDI)
#include "platform/backends/rtmidi/SystemMidiBackend.h"
#endif

int main(int argc, char** argv) {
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
  form.reset();
  // The backend's own threads and JACK client end here, while Qt still runs, rather than among
  // the static destructors in no known order.
  plat::SetMidiBackend(nullptr);
  return result;
}
