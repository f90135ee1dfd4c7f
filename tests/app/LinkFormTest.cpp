// SPDX-License-Identifier: GPL-2.0-or-later
// The window in a Link session, against a Link peer of the test's own, all in the network
// namespace link-netns.sh makes (only loopback up): the "Link" switch joins and leaves the
// session, the label shows the peers (and that the clock leads); with "Stand alone !" the beat
// note falls on the session's beats, the tempo label shows the session's tempo and a tap sets
// it; [LINK] is written back on close.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPoint>
#include <QWidget>
#include <ableton/Link.hpp>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "StartUpFixture.h"
#include "platform/Kernel.h"
#include "support/FileBytes.h"
#include "support/LinkNetwork.h"

namespace {

using apptest::StartUpTest;
using std::chrono::microseconds;

class LinkFormTest : public StartUpTest {
 protected:
  void SetUp() override {
    StartUpTest::SetUp();
    BRASQUEL_TURN_LINK_ON(peer_);
    AddFormDevices();
    // Link settles two sessions that meet by their age, and by chance when they were founded
    // within half a second of each other: the window joins a session that has run for a while,
    // as a musician's has, and keeps its tempo.
    const auto old = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    testsupport::WaitUntil([&] { return std::chrono::steady_clock::now() >= old; });
  }
  void TearDown() override {
    peer_.enable(false);
    StartUpTest::TearDown();
  }
  // The window's refresh, until the label says `text`.
  bool LabelSays(const std::string& text) {
    return testsupport::WaitFor(
        [&] {
          plat::TriggerForTest(*form_->RefreshTimer);
          return form_->LinkLabel->Caption() == text && form_->LinkLabel->Widget()->isVisible();
        },
        std::chrono::seconds(10));
  }
  // The steady clock's time on Link's.
  static std::int64_t LinkMicrosOf(std::chrono::steady_clock::time_point when) {
    const std::int64_t steady =
        std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    return (steady + plat::RawMinusSteadyNs()) / 1000;
  }

  ableton::Link peer_{150.0};
};

TEST_F(LinkFormTest, TheSwitchJoinsAndLeavesTheSessionAndTheLabelShowsThePeers) {
  Start(std::string(testsupport::kFormPortSettings));
  form_->Window().show();
  EXPECT_FALSE(form_->LinkLabel->Widget()->isVisible());
  form_->LinkSwitch->SetChecked(true);
  ASSERT_NE(form_->LinkSession(), nullptr);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return peer_.numPeers() == 1; })) << peer_.numPeers();
  EXPECT_TRUE(LabelSays("Link: 1 peer"));
  form_->LeadSwitch->SetChecked(true);
  EXPECT_TRUE(LabelSays("Link: leading, 1 peer"));
  // In the menu bar's corner each has the width its text asks for, as the label comes and at
  // other sizes: the label squeezes nothing beside it, and is not cut itself.
  const auto expectWhole = [&](const char* when) {
    const int width = form_->Window().width();
    for (plat::TControl* control : {static_cast<plat::TControl*>(form_->LinkSwitch),
                                    static_cast<plat::TControl*>(form_->LeadSwitch),
                                    static_cast<plat::TControl*>(form_->LinkLabel)}) {
      const QWidget* w = control->Widget();
      const std::string name = w->objectName().toStdString() + " " + when;
      EXPECT_GE(w->width(), w->sizeHint().width()) << name;
      EXPECT_GE(w->mapTo(&form_->Window(), QPoint(0, 0)).x(), 0) << name;
      EXPECT_LE(w->mapTo(&form_->Window(), QPoint(w->width(), 0)).x(), width) << name;
    }
  };
  QCoreApplication::processEvents();
  expectWhole("as the label came");
  for (const int width : {700, 1024}) {
    form_->Window().resize(width, 700);
    QCoreApplication::processEvents();
    expectWhole(width == 700 ? "at 700" : "at 1024");
  }
  form_->LinkSwitch->SetChecked(false);
  EXPECT_EQ(form_->LinkSession(), nullptr);
  EXPECT_FALSE(form_->LinkLabel->Widget()->isVisible());
  EXPECT_TRUE(testsupport::WaitUntil([&] { return peer_.numPeers() == 0; })) << peer_.numPeers();
  EXPECT_TRUE(errors_->messages.empty());
  ASSERT_TRUE(Close());
  EXPECT_NE(testsupport::ReadFileBytes(dir_->SettingsFile()).find("[LINK]\nENABLED=0\nLEAD=1\n"),
            std::string::npos);
}

// Stand alone with Link on: the notes are the session's beats (the peer's, at its tempo), one a
// beat, the tempo label shows the session's tempo, and two taps 500 ms apart make it 120.
TEST_F(LinkFormTest, StandAloneTheNotesFallOnTheSessionsBeatsAndATapIsItsTempo) {
  Start(std::string(testsupport::kFormPortSettings) + "[LINK]\nENABLED=1\n");
  ASSERT_NE(form_->LinkSession(), nullptr)
      << (errors_->messages.empty() ? "" : errors_->messages[0]);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return peer_.numPeers() == 1; }));
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return std::abs(form_->LinkSession()->Tempo() - 150.0) < 1e-6; }));
  form_->CheckBox3->SetChecked(true);
  ASSERT_TRUE(form_->Core().FollowingLink());
  const std::size_t before = backend_->Sent(devices_.out).size();
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return backend_->Sent(devices_.out).size() >= before + 6; }, std::chrono::seconds(5)));
  const std::vector<plat::VirtualSent> sent = backend_->Sent(devices_.out);
  const auto session = peer_.captureAppSessionState();
  double last = -1.0;
  for (std::size_t i = before; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    const double beat = session.beatAtTime(microseconds(LinkMicrosOf(sent[i].when)), 4.0);
    // Sent on the clock thread at its due time: on the beat to within the thread's wake-up.
    EXPECT_NEAR(beat, std::round(beat), 0.0125) << "3 ms at 150 BPM";
    if (last >= 0.0) {
      EXPECT_EQ(std::round(beat) - last, 1.0) << "one note a beat";
    }
    last = std::round(beat);
  }
  plat::TriggerForTest(*form_->RefreshTimer);
  EXPECT_EQ(form_->Label2->Caption(), "BPM:150");

  std::uint32_t ticks = 100'000;
  plat::SetTickCountSource([&] { return ticks; });
  form_->Button1->Click();
  ticks += 500;
  form_->Button1->Click();
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    return std::abs(peer_.captureAppSessionState().tempo() - 120.0) < 1e-6;
  })) << peer_.captureAppSessionState().tempo();
  EXPECT_TRUE(testsupport::WaitFor([&] {
    plat::TriggerForTest(*form_->RefreshTimer);
    return form_->Label2->Caption() == "BPM:120";
  }));
  plat::SetTickCountSource({});
  EXPECT_TRUE(errors_->messages.empty());
}

}  // namespace
