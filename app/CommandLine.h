// SPDX-License-Identifier: GPL-2.0-or-later
// The program's command line, read before the window system is touched, so that --help and
// --version work without a display and a mistyped option never opens the window and its ports.
#pragma once

#include <string>
#include <vector>

struct TCommandLine {
  enum class TAction {
    Run,      // no option: the program as always
    Help,     // --help, -h: usage on stdout, exit 0
    Version,  // --version: the version on stdout, exit 0
    Error,    // anything else: Message on stderr, exit 2
  };
  TAction Action = TAction::Run;
  // For Error: one line, without its newline.
  std::string Message;
};

// argv[0] is the program's name and is skipped.
TCommandLine ParseCommandLine(const std::vector<std::string>& args);

// The text of --help; settingsFile is where the settings file would be read and written.
std::string UsageText(const std::string& settingsFile);
// "brasquel VERSION", the project's version.
std::string VersionText();

// Why the window cannot be shown (no display to open it on), or empty. Asked before the
// window system starts, which otherwise aborts the program.
std::string MissingDisplay();
