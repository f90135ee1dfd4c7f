// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/Components.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "platform/Application.h"

namespace plat {

TComponent::TComponent(TComponent* owner) : owner_(owner) {
  if (owner_ != nullptr) owner_->components_.push_back(Entry{this, nullptr});
}

TComponent::~TComponent() {
  DestroyComponents();
  if (owner_ != nullptr) owner_->Remove(this);
}

TComponent* TComponent::FindComponent(std::string_view name) const {
  if (name.empty()) return nullptr;
  for (const Entry& e : components_) {
    if (e.component->name_ == name) return e.component;
  }
  return nullptr;
}

void TComponent::CheckAdoptable(const TComponent* component) const {
  if (component == nullptr) throw std::invalid_argument("TComponent::Adopt: no component");
  auto it = std::find_if(components_.begin(), components_.end(),
                         [&](const Entry& e) { return e.component == component; });
  if (component->owner_ != this || it == components_.end() || it->owned) {
    throw std::invalid_argument("TComponent::Adopt: the component is not this owner's to take");
  }
}

void TComponent::TakeOwnership(std::unique_ptr<TComponent> component) noexcept {
  auto it = std::find_if(components_.begin(), components_.end(),
                         [&](const Entry& e) { return e.component == component.get(); });
  it->owned = std::move(component);
}

bool TComponent::DestroyComponent(TComponent* component) {
  auto it = std::find_if(components_.begin(), components_.end(),
                         [&](const Entry& e) { return e.component == component; });
  if (it == components_.end() || !it->owned) return false;
  std::unique_ptr<TComponent> doomed = std::move(it->owned);
  components_.erase(it);
  // Already off the list: its destructor must not look for itself here again.
  doomed->owner_ = nullptr;
  doomed.reset();
  return true;
}

void TComponent::DestroyComponents() {
  // Take each entry off the list before destroying it, so a component's destructor that
  // creates or destroys siblings finds the list consistent.
  while (!components_.empty()) {
    Entry e = std::move(components_.back());
    components_.pop_back();
    e.component->owner_ = nullptr;
    e.owned.reset();
  }
}

void TComponent::Remove(TComponent* component) noexcept {
  auto it = std::find_if(components_.begin(), components_.end(),
                         [&](const Entry& e) { return e.component == component; });
  if (it != components_.end()) {
    // An owned entry reaches here only if someone destroyed it behind the owner's back; it is
    // already being destroyed, so the owner must not destroy it again.
    static_cast<void>(it->owned.release());
    components_.erase(it);
  }
}

namespace {

constexpr std::int64_t kNanosPerMilli = 1'000'000;

timespec FromMillis(std::uint32_t ms) {
  return timespec{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * kNanosPerMilli};
}

}  // namespace

TTimer::TTimer(TComponent* owner) : TComponent(owner) {
  plat::AssertGuiThread();
  fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "timerfd_create");
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { Expired(); });
  UpdateTimer();
}

TTimer::~TTimer() {
  // The notifier leaves the event loop before its descriptor is closed.
  notifier_.reset();
  close(fd_);
}

void TTimer::SetInterval(std::uint32_t ms) {
  plat::AssertGuiThread();
  if (ms == interval_) return;
  interval_ = ms;
  UpdateTimer();
}

void TTimer::SetEnabled(bool enabled) {
  plat::AssertGuiThread();
  if (enabled == enabled_) return;
  enabled_ = enabled;
  UpdateTimer();
}

void TTimer::EnableFrom(std::chrono::steady_clock::time_point origin) {
  plat::AssertGuiThread();
  if (enabled_) return;
  enabled_ = true;
  UpdateTimer(origin);
}

bool TTimer::Active() const {
  return enabled_ && interval_ != 0;
}

std::int64_t TTimer::RemainingTime() const {
  if (!Active()) return -1;
  itimerspec now{};
  timerfd_gettime(fd_, &now);
  const std::int64_t nanos =
      static_cast<std::int64_t>(now.it_value.tv_sec) * 1000 * kNanosPerMilli + now.it_value.tv_nsec;
  return (nanos + kNanosPerMilli - 1) / kNanosPerMilli;
}

void TTimer::UpdateTimer(std::chrono::steady_clock::time_point origin) {
  // Arming (or disarming) also clears expirations not yet read, so a firing that fell due under
  // the old setting cannot reach the handler.
  itimerspec setting{};
  int flags = 0;
  if (Active()) {
    constexpr std::uint32_t kLongest = std::numeric_limits<std::int32_t>::max();
    // A periodic kernel timer: each repeat is due one interval after the previous due time.
    setting.it_value = FromMillis(std::min(interval_, kLongest));
    setting.it_interval = setting.it_value;
    if (origin != std::chrono::steady_clock::time_point{} &&
        origin < std::chrono::steady_clock::now()) {
      // The first firing at an absolute time on the same clock (the steady clock is the
      // monotonic one); a due time already past expires at once.
      const auto first =
          std::chrono::duration_cast<std::chrono::nanoseconds>(origin.time_since_epoch()) +
          std::chrono::milliseconds(std::min(interval_, kLongest));
      setting.it_value = timespec{static_cast<time_t>(first.count() / 1'000'000'000),
                                  static_cast<long>(first.count() % 1'000'000'000)};
      flags = TFD_TIMER_ABSTIME;
    }
  }
  timerfd_settime(fd_, flags, &setting, nullptr);
}

void TTimer::Expired() {
  // The count says how many periods have passed since the last read; however many, the handler
  // runs once. Nothing to read means the timer was stopped or re-armed after the event loop saw
  // it expire: that firing is void.
  std::uint64_t expirations = 0;
  if (read(fd_, &expirations, sizeof expirations) != static_cast<ssize_t>(sizeof expirations))
    return;
  Fire();
}

void TTimer::Fire() {
  if (!Active()) return;
  // The handler may reassign OnTimer or destroy this timer; run a copy and touch nothing of
  // ours afterwards.
  TNotifyEvent handler = on_timer_;
  if (!handler) return;
  Guard([&] { handler(this); });
}

}  // namespace plat
