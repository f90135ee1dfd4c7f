// SPDX-License-Identifier: GPL-2.0-or-later
// The component base that the ports, timers, controls and the window stand on: an owner that
// lists its components and destroys the ones it owns, a name, and the loading/designing state
// that the ports consult while the window applies its stored design settings.
//
// Ownership is RAII: an owner owns a component when it made it with Create<T>(...) or was handed
// it with Adopt(std::unique_ptr<T>). It destroys owned components when it is destroyed (or on
// DestroyComponents()), last created first, as the old class library did: a component never
// outlives one created before it, which it may have been given to use.
// A component constructed directly with an owner (a member, a local) is listed by the owner but
// not owned; it leaves the owner's list when destroyed, and the owner forgets it when it goes
// first.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QSocketNotifier;

namespace plat {

class TObject {
 public:
  virtual ~TObject() = default;
};

// Handlers receive the component that raised the event.
using TNotifyEvent = std::function<void(TObject* sender)>;

enum TComponentStateFlag : unsigned { csLoading = 1, csDesigning = 2 };

class TComponent : public TObject {
 public:
  explicit TComponent(TComponent* owner);
  // Destroys the owned components (last created first), then leaves the owner's list.
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return owner_; }
  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }

  // A set of TComponentStateFlag bits.
  unsigned ComponentState() const { return state_; }
  void SetLoading(bool on) { SetStateFlag(csLoading, on); }
  void SetDesigning(bool on) { SetStateFlag(csDesigning, on); }

  // Every component constructed with this one as owner and still alive, in creation order.
  std::size_t ComponentCount() const { return components_.size(); }
  TComponent* Components(std::size_t index) const { return components_.at(index).component; }
  // The first listed component with that name, or nullptr; an empty name finds nothing.
  TComponent* FindComponent(std::string_view name) const;

  // Constructs T(this, args...) and owns it. The pointer stays valid until this owner
  // destroys it (its own destruction, DestroyComponents or DestroyComponent).
  template <class T, class... A>
  T* Create(A&&... args) {
    return Adopt(std::make_unique<T>(this, std::forward<A>(args)...));
  }
  // Takes ownership of a component whose owner is this one (throws std::invalid_argument
  // otherwise, leaving the component to the caller's unique_ptr).
  template <class T>
  T* Adopt(std::unique_ptr<T>&& component) {
    CheckAdoptable(component.get());
    T* raw = component.get();
    TakeOwnership(std::unique_ptr<TComponent>(std::move(component)));
    return raw;
  }
  // Destroys one owned component now; a component that is not owned by this one is left alone
  // and false is returned.
  bool DestroyComponent(TComponent* component);
  // Destroys every owned component (last created first) and forgets the unowned ones. A
  // derived owner whose components use its members calls this first in its destructor.
  void DestroyComponents();

 private:
  struct Entry {
    TComponent* component;
    std::unique_ptr<TComponent> owned;  // empty when listed but not owned
  };

  void SetStateFlag(unsigned flag, bool on) { state_ = on ? (state_ | flag) : (state_ & ~flag); }
  void CheckAdoptable(const TComponent* component) const;
  void TakeOwnership(std::unique_ptr<TComponent> component) noexcept;
  void Remove(TComponent* component) noexcept;

  TComponent* owner_;
  std::string name_;
  unsigned state_ = 0;
  std::vector<Entry> components_;
};

// A window timer. It fires only while enabled with a non-zero interval. Enabling an enabled timer
// or assigning the interval it has changes nothing (the countdown goes on); a different interval
// on a running timer restarts the countdown; disabling stops it at once, and a timer disabled
// inside its own OnTimer does not fire again. Repeats are scheduled from the previous due time,
// not from the end of the handler, so the period does not drift; firings that fall due while the
// GUI thread is busy are not queued up (one comes late, the rest are skipped), as with the window
// timers the handlers were written for.
//
// It runs on a kernel timer (timerfd) that the event loop watches like any file descriptor, not
// on a QTimer: Qt rounds every wait of its event loop up to a whole millisecond and the kernel
// stretches a poll's timeout by 0.1 % of it, so a Qt timer fires up to a millisecond late, more
// after a long wait. That is the size of the whole error budget of the delayed beat note and the
// metronome. The timerfd expires at its due time to the nanosecond and wakes the loop at once.
// New timers start enabled with 1000 ms, the old class library's defaults. OnTimer runs through
// the application's guard. GUI thread only; needs the QCoreApplication.
class TTimer : public TComponent {
 public:
  // Throws std::system_error when the system has no timer left to give.
  explicit TTimer(TComponent* owner);
  ~TTimer() override;

  // Milliseconds. Values above 0x7FFFFFFF are kept but time as 0x7FFFFFFF (about 24.8 days),
  // the longest the platform's timers take.
  std::uint32_t Interval() const { return interval_; }
  void SetInterval(std::uint32_t ms);
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool enabled);
  // Enables the timer with its countdown counted from `origin`, a moment on the steady clock
  // that has passed (one still to come, or the epoch, counts as now): the first firing is due
  // Interval after it, at once when that is past, and the repeats follow on that grid. For
  // what fell due at a known moment before the GUI thread came to it. Like SetEnabled(true),
  // nothing happens when the timer is already enabled.
  void EnableFrom(std::chrono::steady_clock::time_point origin);
  const TNotifyEvent& OnTimer() const { return on_timer_; }
  // Assigning the handler does not touch the countdown.
  void SetOnTimer(TNotifyEvent handler) { on_timer_ = std::move(handler); }

  // Whether the countdown runs, and the milliseconds left until the next firing, rounded up
  // (-1 when it does not run). For tests and benchmarks that look at the countdown.
  bool Active() const;
  std::int64_t RemainingTime() const;

 private:
  friend struct TestHooks;  // fires the timer for tests without waiting for time to pass

  // Arms the kernel timer for the present setting, the countdown counted from `origin` when
  // given, else from now.
  void UpdateTimer(std::chrono::steady_clock::time_point origin = {});
  void Expired();
  void Fire();

  int fd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::uint32_t interval_ = 1000;
  bool enabled_ = true;
  TNotifyEvent on_timer_;
};

}  // namespace plat
