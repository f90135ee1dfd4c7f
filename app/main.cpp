// Program entry. Until the main window is built, this shows a placeholder window.
#include <QApplication>
#include <QLabel>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Brasquel");
  QLabel placeholder("Brasquel: the main window is not built yet.");
  placeholder.setWindowTitle("Brasquel");
  placeholder.resize(480, 120);
  placeholder.show();
  return QApplication::exec();
}
