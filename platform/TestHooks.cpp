#include "platform/TestHooks.h"

#include "platform/Components.h"

namespace plat {

std::function<std::uint32_t()> TestHooks::tickCount;
std::atomic<bool (*)()> TestHooks::sharedAlloc{nullptr};

void TestHooks::FireTimer(TTimer& timer) {
  timer.Fire();
}

const void* TestHooks::TimerWakeReceiver(const TTimer& timer) {
  return timer.notifier_.get();
}

}  // namespace plat
