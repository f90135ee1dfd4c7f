// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "platform/MessageWindow.h"
#include "support/AllocationCounter.h"
#include "support/QtTestApp.h"

namespace {

using namespace std::chrono_literals;

// Checks the queue of posted window messages: posting only stores a message, and a later dispatch
// on the test's thread calls the window's procedure. The queue is shared by the whole process, so
// the fixture empties it before and after each test. The tests cover order, destroyed windows, a
// full queue, waiting, throwing procedures, several posting threads and allocation. A procedure
// here writes into locals of its test, so no message may reach it after the test body has ended.
void DrainEverything() {
  while (plat::PostedMessageCount() > 0) plat::DispatchPostedMessages();
}

struct Recorded {
  std::uint32_t msg;
  plat::WPARAM w;
  plat::LPARAM l;
};

class PostMessageTest : public ::testing::Test {
 protected:
  void SetUp() override { DrainEverything(); }
  void TearDown() override {
    // Windows first: their procedures point into the finished test's locals.
    for (plat::HWND w : windows_) plat::DestroyMessageWindow(w);
    DrainEverything();
  }
  // The procedure keeps a reference to the caller's vector, not a copy. The window is noted in
  // windows_, so TearDown destroys it before draining and nothing is written into a vector that is
  // gone.
  plat::HWND MakeWindow(std::vector<Recorded>& into) {
    const plat::HWND w = plat::CreateMessageWindow(
        [&into](std::uint32_t m, plat::WPARAM wp, plat::LPARAM lp) -> plat::LRESULT {
          into.push_back({m, wp, lp});
          return 0;
        });
    windows_.push_back(w);
    return w;
  }
  std::vector<plat::HWND> windows_;
};

TEST_F(PostMessageTest, DeliversOnDispatchInOrderWithParameters) {
  std::vector<Recorded> got;
  const plat::HWND w = MakeWindow(got);
  ASSERT_TRUE(plat::PostMessage(w, 963, 0, 0));
  ASSERT_TRUE(plat::PostMessage(w, 969, 0, 0x1234));
  EXPECT_TRUE(got.empty()) << "posting must not call the procedure";
  // The return value is the number of messages taken from the queue in this call.
  EXPECT_EQ(plat::DispatchPostedMessages(), 2u);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].msg, 963u);
  EXPECT_EQ(got[1].msg, 969u);
  EXPECT_EQ(got[1].l, 0x1234);
}

TEST_F(PostMessageTest, MessagesForADestroyedWindowAreDiscarded) {
  std::vector<Recorded> gone, kept;
  const plat::HWND a = MakeWindow(gone);
  const plat::HWND b = MakeWindow(kept);
  plat::PostMessage(a, 1, 0, 0);
  plat::PostMessage(b, 2, 0, 0);
  // Message 1 is already queued for this window. Dispatch must drop it and still go on to the
  // other window's message behind it.
  plat::DestroyMessageWindow(a);
  plat::DispatchPostedMessages();
  EXPECT_TRUE(gone.empty());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_FALSE(plat::PostMessage(0, 1, 0, 0)) << "window 0 is no window";
}

TEST_F(PostMessageTest, FullQueueRefusesUntilDrained) {
  std::vector<Recorded> got;
  const plat::HWND w = MakeWindow(got);
  // Each message carries its index as parameter, so the check after the drain also proves that
  // none was lost or moved.
  for (std::size_t i = 0; i < plat::kPostedMessageQuota; ++i)
    ASSERT_TRUE(plat::PostMessage(w, 1, i, 0)) << "refused at " << i;
  EXPECT_FALSE(plat::PostMessage(w, 1, 0, 0));
  EXPECT_EQ(plat::PostedMessageCount(), plat::kPostedMessageQuota);
  plat::DispatchPostedMessages();
  ASSERT_EQ(got.size(), plat::kPostedMessageQuota);
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].w, i);
  EXPECT_TRUE(plat::PostMessage(w, 1, 0, 0)) << "room again after the drain";
}

TEST_F(PostMessageTest, WaitWakesForAPostFromAnotherThread) {
  std::vector<Recorded> got;
  const plat::HWND w = MakeWindow(got);
  // With an empty queue and no time to wait, the answer is false at once.
  EXPECT_FALSE(plat::WaitForPostedMessage(0ms));
  std::thread poster([w] { plat::PostMessage(w, 7, 0, 0); });
  // The post may come before or after the wait begins, and both must give true. The five seconds
  // are only an upper bound for a slow machine.
  EXPECT_TRUE(plat::WaitForPostedMessage(5s));
  poster.join();
  plat::DispatchPostedMessages();
  ASSERT_EQ(got.size(), 1u);
}

TEST_F(PostMessageTest, ThrowingProcedureEndsAtTheErrorDisplayAndTheRestIsDelivered) {
  testsupport::EnsureQtApp();
  testsupport::ErrorCollector errors;
  int calls = 0;
  const plat::HWND w = plat::CreateMessageWindow(
      [&calls](std::uint32_t m, plat::WPARAM, plat::LPARAM) -> plat::LRESULT {
        ++calls;
        if (m == 1) throw std::runtime_error("boom");
        return 0;
      });
  // This window is not made by MakeWindow, so it must be added by hand for TearDown to destroy it.
  windows_.push_back(w);
  plat::PostMessage(w, 1, 0, 0);
  plat::PostMessage(w, 2, 0, 0);
  // The message whose procedure threw counts as dispatched too, and the second one is not held
  // back by it.
  EXPECT_EQ(plat::DispatchPostedMessages(), 2u);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(errors.messages, (std::vector<std::string>{"boom"}));
}

// Four threads post at once while the GUI thread drains: every message arrives exactly once and
// in order per thread; a refused post (full queue) is retried by its thread and still arrives
// once. That a post is refused only when the queue is full is shown by
// FullQueueRefusesUntilDrained.
TEST_F(PostMessageTest, FourPostersExactlyOnceInOrderPerThread) {
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer slows the run a great deal, so fewer messages are sent under it.
  constexpr std::size_t kPerThread = 20000;
#else
  constexpr std::size_t kPerThread = 200000;
#endif
  constexpr int kThreads = 4;
  // Indexed by message number, which is the number of the posting thread. These are plain
  // variables because the procedure runs only where messages are dispatched, on this thread.
  std::vector<std::size_t> nextExpected(kThreads, 0);
  std::size_t received = 0;
  bool orderBroken = false;
  const plat::HWND w = plat::CreateMessageWindow(
      [&](std::uint32_t m, plat::WPARAM seq, plat::LPARAM) -> plat::LRESULT {
        // A lost, doubled or swapped message shows up here: after 0 and 1 the thread's next must
        // be 2, so 1 or 3 sets the flag.
        if (seq != nextExpected[m]) orderBroken = true;
        nextExpected[m] = seq + 1;
        ++received;
        return 0;
      });
  windows_.push_back(w);

  std::atomic<std::size_t> refusals{0};
  std::atomic<int> done{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (std::size_t i = 0; i < kPerThread; ++i) {
        // The same index is tried again until it is accepted, so a refusal cannot leave a gap;
        // yielding gives the draining thread a chance to make room.
        while (!plat::PostMessage(w, static_cast<std::uint32_t>(t), i, 0)) {
          refusals.fetch_add(1, std::memory_order_relaxed);
          std::this_thread::yield();
        }
      }
      done.fetch_add(1);
    });
  }
  const std::size_t total = kPerThread * kThreads;
  // If a message were lost, the count would never reach the total; the deadline ends the loop so
  // that the checks below can fail.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (received < total && std::chrono::steady_clock::now() < deadline) {
    if (plat::WaitForPostedMessage(100ms)) plat::DispatchPostedMessages();
  }
  for (auto& p : posters) p.join();
  // With all posters joined nothing new can arrive, so this takes whatever the loop left in the
  // queue.
  DrainEverything();
  EXPECT_EQ(received, total);
  EXPECT_FALSE(orderBroken);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(nextExpected[t], kPerThread);
}

TEST_F(PostMessageTest, PostAllocatesNothing) {
  std::vector<Recorded> got;
  got.reserve(1000);
  const plat::HWND w = MakeWindow(got);
  plat::PostMessage(w, 1, 0, 0);  // first use outside the counted region
  plat::DispatchPostedMessages();
  std::size_t allocations = 0;
  // The counter sees the allocations of its own thread. Posting from a separate thread keeps those
  // of the test framework and of starting the thread out of the count.
  std::thread poster([&] {
    const testsupport::ThreadAllocationCounter counter;
    for (int i = 0; i < 500; ++i) plat::PostMessage(w, 1, static_cast<plat::WPARAM>(i), 0);
    allocations = counter.Count();
  });
  poster.join();
  EXPECT_EQ(allocations, 0u);
  // The counter itself works: a vector growing on a counted thread is seen.
  std::thread control([&] {
    const testsupport::ThreadAllocationCounter counter;
    std::vector<int> v(16);
    allocations = counter.Count();
  });
  control.join();
  EXPECT_GT(allocations, 0u);
}

}  // namespace
