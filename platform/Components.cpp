#include "platform/Components.h"

#include <algorithm>
#include <stdexcept>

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

}  // namespace plat
