// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/Components.h"

#include <gtest/gtest.h>

#include <QTimer>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/QtTestApp.h"
#include "testing/Seams.h"

namespace {

using plat::TComponent;
using plat::TTimer;
using testsupport::EnsureQtApp;
using testsupport::ErrorCollector;
using testsupport::WaitFor;

// Writes its name into a shared log when destroyed.
class Tracked : public TComponent {
 public:
  Tracked(TComponent* owner, std::string name, std::vector<std::string>* log)
      : TComponent(owner), log_(log) {
    SetName(std::move(name));
  }
  ~Tracked() override { log_->push_back(Name()); }

 private:
  std::vector<std::string>* log_;
};

TEST(ComponentOwnership, OwnerDestroysOwnedComponentsLastCreatedFirst) {
  std::vector<std::string> log;
  {
    TComponent owner(nullptr);
    Tracked* a = owner.Create<Tracked>("a", &log);
    owner.Create<Tracked>("b", &log);
    a->Create<Tracked>("a.child", &log);
    owner.Create<Tracked>("c", &log);
    EXPECT_EQ(owner.ComponentCount(), 3u);
    EXPECT_EQ(a->Owner(), &owner);
    EXPECT_EQ(owner.FindComponent("b"), owner.Components(1));
    EXPECT_EQ(owner.FindComponent("a.child"), nullptr);  // only direct components
    EXPECT_EQ(owner.FindComponent(""), nullptr);
    EXPECT_TRUE(log.empty());
  }
  // A component's own destructor body runs before its base destroys what it owns.
  EXPECT_EQ(log, (std::vector<std::string>{"c", "b", "a", "a.child"}));
}

TEST(ComponentOwnership, UnownedComponentIsListedButNeverDestroyedByTheOwner) {
  std::vector<std::string> log;
  auto owner = std::make_unique<TComponent>(nullptr);
  {
    Tracked local(owner.get(), "local", &log);
    EXPECT_EQ(owner->ComponentCount(), 1u);
    EXPECT_FALSE(owner->DestroyComponent(&local));  // not the owner's to destroy
    EXPECT_TRUE(log.empty());
  }
  EXPECT_EQ(log, std::vector<std::string>{"local"});
  EXPECT_EQ(owner->ComponentCount(), 0u);  // it left the list when destroyed

  // The owner going first leaves the component alive and ownerless.
  auto survivor = std::make_unique<Tracked>(owner.get(), "survivor", &log);
  owner.reset();
  EXPECT_EQ(survivor->Owner(), nullptr);
  survivor.reset();
  EXPECT_EQ(log, (std::vector<std::string>{"local", "survivor"}));
}

TEST(ComponentOwnership, DestroyComponentFreesOneOwnedComponentAtOnce) {
  std::vector<std::string> log;
  TComponent owner(nullptr);
  Tracked* a = owner.Create<Tracked>("a", &log);
  owner.Create<Tracked>("b", &log);
  EXPECT_TRUE(owner.DestroyComponent(a));
  EXPECT_EQ(log, std::vector<std::string>{"a"});
  EXPECT_EQ(owner.ComponentCount(), 1u);
  EXPECT_EQ(owner.FindComponent("a"), nullptr);
  owner.DestroyComponents();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(owner.ComponentCount(), 0u);
}

TEST(ComponentOwnership, AdoptTakesOnlyItsOwnComponents) {
  std::vector<std::string> log;
  TComponent owner(nullptr);
  TComponent other(nullptr);
  auto foreign = std::make_unique<Tracked>(&other, "foreign", &log);
  EXPECT_THROW(owner.Adopt(std::move(foreign)), std::invalid_argument);
  ASSERT_NE(foreign, nullptr);  // still the caller's
  EXPECT_TRUE(log.empty());

  auto mine = std::make_unique<Tracked>(&owner, "mine", &log);
  Tracked* raw = owner.Adopt(std::move(mine));
  EXPECT_THROW(owner.Adopt(std::unique_ptr<Tracked>()), std::invalid_argument);
  EXPECT_TRUE(owner.DestroyComponent(raw));
  EXPECT_EQ(log, std::vector<std::string>{"mine"});
}

TEST(ComponentState, LoadingAndDesigningAreIndependentFlags) {
  TComponent c(nullptr);
  EXPECT_EQ(c.ComponentState(), 0u);
  c.SetLoading(true);
  c.SetDesigning(true);
  EXPECT_EQ(c.ComponentState(), unsigned{plat::csLoading | plat::csDesigning});
  c.SetLoading(false);
  EXPECT_EQ(c.ComponentState(), unsigned{plat::csDesigning});
}

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override { EnsureQtApp(); }

  // Lets the event loop run until a reference timer of `ms` has fired.
  static void RunLoopFor(int ms) {
    bool done = false;
    QTimer::singleShot(ms, [&] { done = true; });
    ASSERT_TRUE(WaitFor([&] { return done; }));
  }

  TComponent owner_{nullptr};
};

TEST_F(TimerTest, StartsEnabledWithTheOldDefaultsAndItsCountdownRunning) {
  TTimer* t = owner_.Create<TTimer>();
  EXPECT_TRUE(t->Enabled());
  EXPECT_EQ(t->Interval(), 1000u);
  EXPECT_TRUE(t->Active());
  EXPECT_GT(t->RemainingTime(), 0);
  EXPECT_LE(t->RemainingTime(), 1000);
}

TEST_F(TimerTest, RepeatsWithTheTimerAsSender) {
  TTimer* t = owner_.Create<TTimer>();
  int fired = 0;
  plat::TObject* sender = nullptr;
  t->SetOnTimer([&](plat::TObject* s) {
    sender = s;
    ++fired;
  });
  t->SetInterval(2);
  ASSERT_TRUE(WaitFor([&] { return fired >= 3; }));
  EXPECT_EQ(sender, t);
}

TEST_F(TimerTest, SameStateOrIntervalKeepsTheCountdownNewIntervalRestartsIt) {
  TTimer* t = owner_.Create<TTimer>();
  t->SetInterval(10000);
  ASSERT_TRUE(WaitFor([&] { return t->RemainingTime() <= 9500; }));

  t->SetEnabled(true);
  EXPECT_LE(t->RemainingTime(), 9500) << "enabling an enabled timer restarted it";
  t->SetInterval(10000);
  EXPECT_LE(t->RemainingTime(), 9500) << "the same interval restarted it";

  t->SetInterval(20000);
  // A restart leaves the full 20 s (a little less by now); keeping the elapsed time would
  // leave at most 19.5 s.
  EXPECT_GT(t->RemainingTime(), 19750);
}

// EnableFrom counts the countdown from a moment that has passed, so a note due at a known
// moment is not moved by how late the GUI thread came to it.
TEST_F(TimerTest, EnableFromCountsTheCountdownFromTheMomentGiven) {
  using namespace std::chrono_literals;
  using Steady = std::chrono::steady_clock;
  struct Case {
    const char* what;
    std::chrono::milliseconds originFromNow;  // 0: the epoch
    bool epoch;
    std::int64_t remainingLow, remainingHigh;
  };
  const Case cases[] = {
      {"3 s ago", -3000ms, false, 6900, 7000},
      {"the epoch counts as now", 0ms, true, 9900, 10000},
      {"a moment to come counts as now", 5000ms, false, 9900, 10000},
  };
  for (const Case& c : cases) {
    TTimer* t = owner_.Create<TTimer>();
    t->SetEnabled(false);
    t->SetInterval(10000);
    t->EnableFrom(c.epoch ? Steady::time_point{} : Steady::now() + c.originFromNow);
    EXPECT_TRUE(t->Enabled()) << c.what;
    EXPECT_GE(t->RemainingTime(), c.remainingLow) << c.what;
    EXPECT_LE(t->RemainingTime(), c.remainingHigh) << c.what;
  }

  // An enabled timer keeps its countdown, as with SetEnabled(true).
  TTimer* running = owner_.Create<TTimer>();
  running->SetInterval(10000);
  running->EnableFrom(Steady::now() - 5000ms);
  EXPECT_GT(running->RemainingTime(), 9900) << "enabling an enabled timer restarted it";

  // Due already: it fires at once, once, and repeats on the grid of the moment given.
  TTimer* due = owner_.Create<TTimer>();
  due->SetEnabled(false);
  due->SetInterval(200);
  int fired = 0;
  due->SetOnTimer([&](plat::TObject*) { ++fired; });
  const Steady::time_point origin = Steady::now() - 250ms;
  due->EnableFrom(origin);
  RunLoopFor(20);
  EXPECT_EQ(fired, 1) << "a due time already past fires at once";
  const auto sinceOrigin =
      std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - origin).count();
  EXPECT_LE(due->RemainingTime(), 400 - sinceOrigin + 1) << "the next firing on the given grid";
}

TEST_F(TimerTest, DisabledOrZeroIntervalNeverFires) {
  TTimer* t = owner_.Create<TTimer>();
  int fired = 0;
  t->SetOnTimer([&](plat::TObject*) { ++fired; });
  t->SetInterval(0);
  EXPECT_FALSE(t->Active());
  plat::TriggerForTest(*t);

  TTimer* off = owner_.Create<TTimer>();
  off->SetOnTimer([&](plat::TObject*) { ++fired; });
  off->SetInterval(1);
  off->SetEnabled(false);
  EXPECT_FALSE(off->Active());
  plat::TriggerForTest(*off);

  RunLoopFor(30);
  EXPECT_EQ(fired, 0);
  // An interval assigned while disabled is kept and used on enabling.
  off->SetInterval(2);
  EXPECT_FALSE(off->Active());
  off->SetEnabled(true);
  EXPECT_TRUE(off->Active());
  EXPECT_LE(off->RemainingTime(), 2);
  ASSERT_TRUE(WaitFor([&] { return fired >= 1; }));
}

TEST_F(TimerTest, TimerDisabledInItsOwnHandlerDoesNotFireAgain) {
  TTimer* t = owner_.Create<TTimer>();
  int fired = 0;
  t->SetOnTimer([&](plat::TObject* sender) {
    ++fired;
    static_cast<TTimer*>(sender)->SetEnabled(false);
  });
  t->SetInterval(1);
  ASSERT_TRUE(WaitFor([&] { return fired >= 1; }));
  RunLoopFor(30);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(t->Active());

  // Enabled again, it fires once more: the one-shot pattern of the delay timer.
  t->SetEnabled(true);
  ASSERT_TRUE(WaitFor([&] { return fired >= 2; }));
  RunLoopFor(30);
  EXPECT_EQ(fired, 2);
}

TEST_F(TimerTest, HandlerExceptionReachesTheDisplayAndTheTimerGoesOn) {
  ErrorCollector errors;
  TTimer* t = owner_.Create<TTimer>();
  int fired = 0;
  t->SetOnTimer([&](plat::TObject*) {
    ++fired;
    throw std::runtime_error("Output device not open");
  });
  t->SetInterval(1);
  ASSERT_TRUE(WaitFor([&] { return errors.messages.size() >= 3; }));
  EXPECT_EQ(errors.messages.front(), "Output device not open");
  EXPECT_EQ(static_cast<std::size_t>(fired), errors.messages.size());

  // A firing triggered by a test goes through the same guard.
  t->SetEnabled(false);
  t->SetEnabled(true);
  const std::size_t before = errors.messages.size();
  EXPECT_NO_THROW(plat::TriggerForTest(*t));
  EXPECT_EQ(errors.messages.size(), before + 1);
}

TEST_F(TimerTest, HandlerMayDestroyItsOwnTimer) {
  TTimer* t = owner_.Create<TTimer>();
  int fired = 0;
  t->SetOnTimer([&](plat::TObject* sender) {
    ++fired;
    owner_.DestroyComponent(static_cast<TComponent*>(sender));
  });
  t->SetInterval(1);
  ASSERT_TRUE(WaitFor([&] { return fired >= 1; }));
  RunLoopFor(20);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(owner_.ComponentCount(), 0u);
}

}  // namespace
