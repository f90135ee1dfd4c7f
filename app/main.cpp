// Program entry: the application's title, the main window, the message loop.
#include <QApplication>
#include <memory>

#include "app/MainForm.h"
#include "platform/Application.h"
#include "platform/MessageWindow.h"

int main(int argc, char** argv) {
  QApplication qtApp(argc, argv);
  plat::TApplication& app = plat::Application();
  app.SetTitle("Brasquel");
  // Posted messages from the MIDI driver's thread reach the ports through the event loop.
  plat::MessagePump pump;
  // The MIDI backend is chosen here, before the window's ports ask for devices.

  auto form = std::make_unique<TForm1>();
  Form1 = form.get();
  form->Window().show();
  const int result = app.Run();
  // FormDestroy runs here, on either way out (closed window or File > Exit).
  form.reset();
  return result;
}
