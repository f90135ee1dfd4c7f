// SPDX-License-Identifier: GPL-2.0-or-later
// What each benchmark program does first: reads its options, and sets Qt up on the offscreen
// platform, quiet about what that platform cannot do.
#pragma once

#include <QLatin1String>
#include <QString>
#include <QtGlobal>
#include <cstdlib>
#include <string_view>

namespace beatbench {

// The text after `prefix` (for example "--beats=") of the first argument that starts with it,
// or nullptr when no argument does.
inline const char* OptionValue(int argc, char** argv, std::string_view prefix) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).substr(0, prefix.size()) == prefix)
      return argv[i] + prefix.size();
  }
  return nullptr;
}

// The offscreen platform unless the caller chose one, and quiet about what it cannot do (it
// warns on every window geometry change, which would bury the results). Before the QApplication.
inline void PrepareQt() {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static const QtMessageHandler previous = qInstallMessageHandler(nullptr);
  qInstallMessageHandler(
      [](QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (text.contains(QLatin1String("does not support propagateSizeHints"))) return;
        if (previous != nullptr) previous(type, context, text);
      });
}

}  // namespace beatbench
