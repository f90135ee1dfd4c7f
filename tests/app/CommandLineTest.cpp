// SPDX-License-Identifier: GPL-2.0-or-later
#include "app/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Action = TCommandLine::TAction;

// Checks how an argument list becomes one action and one exact message, and what the usage and
// version texts must contain. Each row goes through ParseCommandLine in a single parameterized
// test. The row's name becomes the end of that test's name, so it has to be unique and made of
// letters, digits or underscores, as GoogleTest requires.
struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  Action action;
  const char* message;  // for Error, exactly
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, ActionAndMessage) {
  const ParseCase& c = GetParam();
  const TCommandLine line = ParseCommandLine(c.args);
  EXPECT_EQ(line.Action, c.action);
  // The whole text is compared, so a row that runs, helps or shows the version also proves that no
  // message was left behind.
  EXPECT_EQ(line.Message, c.message);
}

// Rows give the program's name first, as argv does; the empty list shows that parsing copes
// without even that.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTest,
    ::testing::Values(
        ParseCase{"NoOptionRuns", {"brasquel"}, Action::Run, ""},
        ParseCase{"NoArgumentsAtAllRuns", {}, Action::Run, ""},
        ParseCase{"LongHelp", {"brasquel", "--help"}, Action::Help, ""},
        ParseCase{"ShortHelp", {"brasquel", "-h"}, Action::Help, ""},
        ParseCase{"Version", {"brasquel", "--version"}, Action::Version, ""},
        // The first option decides; what follows it is not read.
        ParseCase{"HelpBeforeABadOption", {"brasquel", "--help", "--bogus"}, Action::Help, ""},
        ParseCase{"UnknownOption",
                  {"brasquel", "--bogus"},
                  Action::Error,
                  "brasquel: unknown option '--bogus' (brasquel --help lists the options)"},
        ParseCase{"BadOptionBeforeHelp",
                  {"brasquel", "-x", "--help"},
                  Action::Error,
                  "brasquel: unknown option '-x' (brasquel --help lists the options)"},
        // The window system's own options are not the program's: they are refused too.
        ParseCase{"QtOption",
                  {"brasquel", "-platform", "offscreen"},
                  Action::Error,
                  "brasquel: unknown option '-platform' (brasquel --help lists the options)"},
        ParseCase{"PlainArgument",
                  {"brasquel", "song.mid"},
                  Action::Error,
                  "brasquel: unexpected argument 'song.mid' (brasquel --help lists the options)"},
        ParseCase{"EmptyArgument",
                  {"brasquel", ""},
                  Action::Error,
                  "brasquel: unexpected argument '' (brasquel --help lists the options)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLineTest, UsageNamesTheOptionsAndTheSettingsFile) {
  const std::string usage = UsageText("/home/ana/gigs/tonvik.ini");
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(usage.rfind("Usage: brasquel", 0), 0u) << usage;
  EXPECT_NE(usage.find("--help"), std::string::npos);
  EXPECT_NE(usage.find("--version"), std::string::npos);
  // The newline is part of the search: the path has to end its line, with nothing after it.
  EXPECT_NE(usage.find("/home/ana/gigs/tonvik.ini\n"), std::string::npos);
}

TEST(CommandLineTest, VersionIsTheProjectsVersion) {
  EXPECT_EQ(VersionText(), std::string("brasquel ") + BRASQUEL_TEST_VERSION);
}

}  // namespace
