#include "platform/Components.h"

#include <QTimer>
#include <algorithm>
#include <limits>
#include <stdexcept>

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

TTimer::TTimer(TComponent* owner) : TComponent(owner), timer_(std::make_unique<QTimer>()) {
  // A precise timer schedules each repeat from the previous due time, so the period does not
  // drift by the handler's run time; coarse timers would also shift firings by up to 5 %.
  timer_->setTimerType(Qt::PreciseTimer);
  timer_->setSingleShot(false);
  QObject::connect(timer_.get(), &QTimer::timeout, [this] { Fire(); });
  UpdateTimer();
}

TTimer::~TTimer() = default;

void TTimer::SetInterval(std::uint32_t ms) {
  if (ms == interval_) return;
  interval_ = ms;
  UpdateTimer();
}

void TTimer::SetEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  UpdateTimer();
}

void TTimer::TriggerForTest() {
  Fire();
}

void TTimer::UpdateTimer() {
  timer_->stop();
  if (!enabled_ || interval_ == 0) return;
  constexpr std::uint32_t kLongest = std::numeric_limits<std::int32_t>::max();
  timer_->start(static_cast<int>(std::min(interval_, kLongest)));
}

void TTimer::Fire() {
  // A firing already on its way when the timer was stopped must not reach the handler.
  if (!enabled_ || interval_ == 0) return;
  // The handler may reassign OnTimer or destroy this timer; run a copy and touch nothing of
  // ours afterwards.
  TNotifyEvent handler = on_timer_;
  if (!handler) return;
  Guard([&] { handler(this); });
}

}  // namespace plat
