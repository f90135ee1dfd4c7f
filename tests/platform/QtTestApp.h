// Test support for suites that need Qt: one QApplication per test binary on the offscreen
// platform, waiting on the event loop for a condition, and collecting the messages that reach
// the application's error display.
#pragma once

#include <QApplication>
#include <QByteArray>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/Application.h"

namespace testsupport {

// Makes the QApplication on first use; it lives until the test binary exits.
inline QApplication& EnsureQtApp() {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "brasquel-tests";
  static char* argv[] = {name, nullptr};
  static QApplication app(argc, argv);
  return app;
}

// Runs the GUI thread's event loop until the condition holds or the timeout passes; returns
// the condition's last value. Timers, posted messages and signals are delivered meanwhile.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  EnsureQtApp();
  if (condition()) return true;
  QEventLoop loop;
  QTimer poll;
  poll.setTimerType(Qt::PreciseTimer);
  poll.setInterval(1);
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (condition()) loop.quit();
  });
  QObject::connect(&deadline, &QTimer::timeout, &loop, [&] { loop.quit(); });
  poll.start();
  deadline.start(static_cast<int>(timeout.count()));
  loop.exec();
  return condition();
}

// Replaces the application's error display for its lifetime and keeps every message shown.
class ErrorCollector {
 public:
  ErrorCollector()
      : previous_(plat::Application().SetErrorDisplay(
            [this](const std::string& message) { messages.push_back(message); })) {}
  ~ErrorCollector() { plat::Application().SetErrorDisplay(std::move(previous_)); }
  ErrorCollector(const ErrorCollector&) = delete;
  ErrorCollector& operator=(const ErrorCollector&) = delete;

  std::vector<std::string> messages;

 private:
  plat::TErrorDisplay previous_;
};

}  // namespace testsupport
