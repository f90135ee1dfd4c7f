// SPDX-License-Identifier: GPL-2.0-or-later
// Test support for suites that need Qt: one QApplication per test binary on the offscreen
// platform, and waiting on the event loop for a condition. The messages that reach the
// application's error display are collected by support/ErrorCollector.h, included here.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QByteArray>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/ErrorCollector.h"
#include "support/Wait.h"

namespace testsupport {

// Owns the test binary's QApplication. It is destroyed when the test run ends, before main
// returns: a QApplication left to static destruction outlives Qt's own globals and crashes.
class QtAppEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { app_.reset(); }

  QApplication& App() {
    if (!app_) app_ = std::make_unique<QApplication>(argc_, argv_);
    return *app_;
  }

 private:
  int argc_ = 1;
  char name_[16] = "brasquel-tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

// Makes the QApplication on first use (on the offscreen platform unless QT_QPA_PLATFORM says
// otherwise); it lives until the end of the test run.
inline QApplication& EnsureQtApp() {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // GoogleTest takes ownership of the environment and tears it down after the last test, also
  // when it was added while the tests were running.
  static QtAppEnvironment* const environment = static_cast<QtAppEnvironment*>(
      ::testing::AddGlobalTestEnvironment(std::make_unique<QtAppEnvironment>().release()));
  return environment->App();
}

// Runs the GUI thread's event loop until the condition holds or the timeout passes; returns
// the condition's last value. Timers, posted messages and signals are delivered meanwhile: the
// wait of support/Wait.h with a millisecond of the event loop between two checks.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  EnsureQtApp();
  return PollUntil(condition, timeout, [] {
    QEventLoop loop;
    QTimer::singleShot(1, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
  });
}

}  // namespace testsupport
