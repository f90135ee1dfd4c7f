// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/Scheduling.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

#include <cstdint>
#include <thread>

#include "platform/SchedAttr.h"

namespace plat {
namespace {

// Each request is for the calling thread only: another thread keeps its slice and its slack.
TEST(SchedulingTest, PromptWakeupsAreTheCallingThreadsOnly) {
  const SchedAttr before = ThreadSchedAttr();
  const int slackBefore = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  bool granted = false;
  int slack = -1;
  SchedAttr after{};
  std::thread([&] {
    granted = RequestPromptWakeups();
    slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    after = ThreadSchedAttr();
  }).join();

  EXPECT_EQ(slack, 1);
  EXPECT_EQ(after.policy, static_cast<std::uint32_t>(SCHED_OTHER));
  if (granted) {
    EXPECT_EQ(after.runtime, 100'000u);
  }
  EXPECT_EQ(ThreadSchedAttr().runtime, before.runtime);
  EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), slackBefore);
}

// Granted, the MIDI thread runs round-robin below the audio server's threads; refused, it carries
// on as a normal thread with the prompt wake-ups.
TEST(SchedulingTest, MidiThreadGetsALowRealTimePriorityOrCarriesOn) {
  bool granted = false;
  int policy = -1;
  sched_param param{};
  int slack = -1;
  std::thread([&] {
    granted = RequestMidiThreadPriority();
    pthread_getschedparam(pthread_self(), &policy, &param);
    slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  }).join();

  if (granted) {
    EXPECT_EQ(policy, SCHED_RR);
    EXPECT_GT(param.sched_priority, 0);
    EXPECT_LT(param.sched_priority, 70);
    EXPECT_EQ(slack, 0);  // the kernel gives real-time threads no slack at all
  } else {
    EXPECT_EQ(policy, SCHED_OTHER);
    EXPECT_EQ(slack, 1);
  }
}

}  // namespace
}  // namespace plat
