// SPDX-License-Identifier: GPL-2.0-or-later
// Collects what reaches the application's error display (what the user would see in a message
// box) for one scope, instead of showing it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/Application.h"

namespace testsupport {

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
