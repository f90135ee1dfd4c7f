// SPDX-License-Identifier: GPL-2.0-or-later
// Ableton Link's settings where Link may not go on (this suite runs in the machine's own
// network namespace): a file that turns Link on gets a box saying why it stays off, and keeps
// its word on close; a file without [LINK] is written without it; a damaged value keeps the
// built-in one. The window's Link in a session is tested in test_app_link, in a namespace.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "StartUpFixture.h"
#include "support/FileBytes.h"

namespace {

using apptest::StartUpTest;

using LinkSettingsTest = StartUpTest;

TEST_F(LinkSettingsTest, LinkRefusedHereSaysWhyStaysOffAndKeepsTheFilesWord) {
  AddFormDevices();
  Start(std::string(testsupport::kFormPortSettings) +
        "[LINK]\nENABLED=1\nLEAD=1\nQUANTUM=3\nSTARTSTOP=1\n");
  ASSERT_EQ(errors_->messages.size(), 1u);
  EXPECT_NE(errors_->messages[0].find("Link stays off"), std::string::npos) << errors_->messages[0];
  EXPECT_EQ(form_->LinkSession(), nullptr);
  EXPECT_FALSE(form_->LinkSwitch->Checked());
  EXPECT_TRUE(form_->LeadSwitch->Checked());
  EXPECT_TRUE(form_->Core().Link().Lead());
  EXPECT_EQ(form_->Core().Link().Quantum(), 3);
  EXPECT_TRUE(form_->Core().Link().StartStopSync());
  EXPECT_TRUE(testsupport::FormPortsOpen(*form_)) << "start-up went on after the box";
  // Clicked on again, it says so again, and the switch goes back.
  form_->LinkSwitch->SetChecked(true);
  EXPECT_EQ(errors_->messages.size(), 2u);
  EXPECT_FALSE(form_->LinkSwitch->Checked());
  ASSERT_TRUE(Close());
  const std::string saved = testsupport::ReadFileBytes(dir_->SettingsFile());
  EXPECT_NE(saved.find("[LINK]\nENABLED=1\nLEAD=1\nQUANTUM=3\nSTARTSTOP=1\n"), std::string::npos)
      << saved;
}

TEST_F(LinkSettingsTest, AFileWithoutLinkIsWrittenWithoutIt) {
  AddFormDevices();
  Start(std::string(testsupport::kFormPortSettings));
  ASSERT_TRUE(Close());
  const std::string saved = testsupport::ReadFileBytes(dir_->SettingsFile());
  EXPECT_EQ(saved.find("LINK"), std::string::npos) << saved;
  EXPECT_TRUE(errors_->messages.empty());
}

TEST_F(LinkSettingsTest, ChangedInThisRunTheLinkSettingsAreWritten) {
  AddFormDevices();
  Start(std::string(testsupport::kFormPortSettings));
  form_->LeadSwitch->SetChecked(true);
  ASSERT_TRUE(Close());
  const std::string saved = testsupport::ReadFileBytes(dir_->SettingsFile());
  EXPECT_NE(saved.find("[LINK]\nENABLED=0\nLEAD=1\nQUANTUM=4\nSTARTSTOP=0\n"), std::string::npos)
      << saved;
}

TEST_F(LinkSettingsTest, DamagedValuesKeepTheBuiltInOnes) {
  const struct Row {
    const char* name;
    const char* section;
    std::int32_t quantum;
    bool lead, startStop;
  } rows[] = {
      {"a quantum of 0", "QUANTUM=0\n", 4, false, false},
      {"a quantum past the longest bar", "QUANTUM=65\n", 4, false, false},
      {"a quantum that is no number", "QUANTUM=four\n", 4, false, false},
      {"the longest bar", "QUANTUM=64\n", 64, false, false},
      {"switches that are neither 0 nor 1", "LEAD=yes\nSTARTSTOP=2\n", 4, false, false},
      {"empty values", "LEAD=\nQUANTUM=\nSTARTSTOP=\n", 4, false, false},
  };
  AddFormDevices();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Start(std::string(testsupport::kFormPortSettings) + "[LINK]\n" + row.section);
    EXPECT_EQ(form_->Core().Link().Quantum(), row.quantum);
    EXPECT_EQ(form_->LinkQuantum(), row.quantum);
    EXPECT_EQ(form_->LeadSwitch->Checked(), row.lead);
    EXPECT_EQ(form_->LinkStartStopSync(), row.startStop);
    EXPECT_EQ(form_->LinkSession(), nullptr);
    EXPECT_TRUE(errors_->messages.empty());
  }
}

}  // namespace
