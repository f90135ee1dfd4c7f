// SPDX-License-Identifier: GPL-2.0-or-later
// Reading LinkHut's status line, as its screen shows it (LinkHutPeer.h).
#include <gtest/gtest.h>

#include "support/LinkHutPeer.h"

namespace testsupport {
namespace {

// Runs a table of whole lines through ParseLinkHutStatus and checks its return value first, then,
// for accepted lines, the fields it filled in. The refused rows are the headings, a line that ends
// after the tempo and a peer count with a letter stuck to it.
TEST(LinkHutStatusTest, ReadsEveryFieldAndRefusesWhatIsNotAStatusLine) {
  struct Row {
    const char* name;
    const char* line;
    bool parsed;
    LinkHutPeer::Status status;
  };
  const Row rows[] = {
      {"the first line, tempo to six places",
       "no      | 0         | 4       | no  [stopped]   | 120.000000 | 0.07    | XOOO   ",
       true,
       {false, 0, 4, false, false, 120.0, 0.07}},
      {"on, a peer, playing with sync",
       "yes     | 1         | 3       | yes [playing]   | 97.50  | 1234.56    | XXXO   ",
       true,
       {true, 1, 3, true, true, 97.5, 1234.56}},
      {"the column headings",
       "enabled | num peers | quantum | start stop sync | tempo   | beats   | metro",
       false,
       {}},
      {"half written", "yes     | 1         | 4       | no  [stopped]   | 121.0", false, {}},
      {"a number cut",
       "yes     | 1x        | 4       | no  [stopped]   | 121.00 | 6.9 | X",
       false,
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LinkHutPeer::Status status;
    // An ASSERT, since the fields tell nothing once the verdict is wrong; it ends the whole test,
    // so the rows after a mismatch do not run.
    ASSERT_EQ(ParseLinkHutStatus(row.line, status), row.parsed);
    // What a refused line leaves in status is not checked; the {} in those rows only fills the
    // column.
    if (!row.parsed) continue;
    EXPECT_EQ(status.enabled, row.status.enabled);
    EXPECT_EQ(status.peers, row.status.peers);
    EXPECT_EQ(status.quantum, row.status.quantum);
    EXPECT_EQ(status.startStopSync, row.status.startStopSync);
    EXPECT_EQ(status.playing, row.status.playing);
    EXPECT_DOUBLE_EQ(status.tempo, row.status.tempo);
    EXPECT_DOUBLE_EQ(status.beats, row.status.beats);
  }
}

}  // namespace
}  // namespace testsupport
