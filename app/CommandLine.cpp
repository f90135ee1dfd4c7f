// SPDX-License-Identifier: GPL-2.0-or-later
#include "app/CommandLine.h"

#include <cstdlib>

#ifndef BRASQUEL_VERSION
#error "BRASQUEL_VERSION comes from the project's version in CMakeLists.txt"
#endif

// Turns the arguments into one action and builds the texts that go with it; nothing here prints or
// exits. The first argument after the program's name decides, since every branch of the loop
// returns: "--help --foo" gives Help, "--foo --help" gives Error. With no such argument, or an
// empty vector, the default Run stands.
TCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  TCommandLine line;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      line.Action = TCommandLine::TAction::Help;
      return line;
    }
    if (arg == "--version") {
      line.Action = TCommandLine::TAction::Version;
      return line;
    }
    line.Action = TCommandLine::TAction::Error;
    // A leading dash picks the wording: "-x" is an unknown option, while "x" and an empty argument
    // are unexpected arguments.
    line.Message = (!arg.empty() && arg[0] == '-' ? "brasquel: unknown option '" + arg + "'"
                                                  : "brasquel: unexpected argument '" + arg + "'") +
                   " (brasquel --help lists the options)";
    return line;
  }
  return line;
}

std::string UsageText(const std::string& settingsFile) {
  return "Usage: brasquel [--help | --version]\n"
         "\n"
         "Brasquel counts the MIDI timing clock that arrives on one input and, once per beat,\n"
         "sends one Note On (the beat note) to one output: a divider, MIDI Start, a delay of up\n"
         "to 400 ms, RESYNC (a button, or the Print Screen key from any application under X11)\n"
         "and a tempo display. Without a clock it is a tap-tempo metronome. Two data inputs are\n"
         "merged into the output, and an event log shows what arrives.\n"
         "\n"
         "It talks to a running JACK server, else to the ALSA sequencer.\n"
         "\n"
         "Options:\n"
         "  -h, --help     show this text and exit\n"
         "      --version  show the version and exit\n"
         "\n"
         "Settings are read at start-up from tonvik.ini in the working directory and written\n"
         "there when the window is closed; here that is\n"
         "  " +
         settingsFile + "\n";
}

std::string VersionText() {
  // The std::string comes first because + cannot join two string literals.
  return std::string("brasquel ") + BRASQUEL_VERSION;
}

std::string MissingDisplay() {
  // A variable that is set but empty counts as not set.
  const auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  // A platform named on purpose (offscreen, say) needs no display.
  if (set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY")) return {};
  return "brasquel: no display to show the window on (neither DISPLAY nor WAYLAND_DISPLAY is "
         "set); start it from a desktop session";
}
