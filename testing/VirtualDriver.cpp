// SPDX-License-Identifier: GPL-2.0-or-later
#include "testing/VirtualDriver.h"

#include <sys/prctl.h>

#include <utility>

namespace plat {

namespace {

// inputHook may be null; it sees each input message just before the callback does.
void DeliverAll(std::vector<VirtualDelivery>& deliveries,
                const VirtualDriver::InputHook* inputHook) {
  for (const VirtualDelivery& d : deliveries) {
    if (inputHook != nullptr &&
        (d.msg == MIM_DATA || d.msg == MIM_LONGDATA || d.msg == MIM_LONGERROR)) {
      (*inputHook)(d.msg, d.param1);
    }
    d.callback(d.device, d.msg, d.instance, d.param1, d.param2);
  }
  deliveries.clear();
}

}  // namespace

VirtualDriver::VirtualDriver(std::mutex& mutex, Collector collect)
    : mutex_(mutex), collect_(std::move(collect)) {
  // Started under the lock, so that the thread sees thread_ set before it takes any item
  // (OnDriverThread reads it).
  std::lock_guard lock(mutex_);
  thread_ = std::thread([this] { Loop(); });
}

VirtualDriver::~VirtualDriver() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  workReady_.notify_all();
  thread_.join();
}

std::uint64_t VirtualDriver::EnqueueLocked(VirtualWork work) {
  work.seq = ++queuedSeq_;
  queue_.push_back(std::move(work));
  // Only an empty queue can have the thread waiting for work; otherwise it is busy or sleeps
  // until the first item is due, and an item behind that one changes nothing.
  if (queue_.size() == 1) workReady_.notify_one();
  return queuedSeq_;
}

void VirtualDriver::Enqueue(VirtualWork work) {
  std::lock_guard lock(mutex_);
  EnqueueLocked(std::move(work));
}

void VirtualDriver::RunAndWait(std::unique_lock<std::mutex>& lock, VirtualWork work) {
  if (OnDriverThread()) {
    lock.unlock();
    std::vector<VirtualDelivery> local;
    Process(work, local);
    lock.lock();
    return;
  }
  const std::uint64_t seq = EnqueueLocked(std::move(work));
  workDelivered_.wait(lock, [&] { return deliveredSeq_ >= seq; });
}

void VirtualDriver::Flush() {
  if (OnDriverThread()) return;
  std::unique_lock lock(mutex_);
  const std::uint64_t seq = queuedSeq_;
  workDelivered_.wait(lock, [&] { return deliveredSeq_ >= seq; });
}

void VirtualDriver::Loop() {
  // A device wakes its driver's thread the moment it has something; the sleep until a feed's
  // due time stands for that wait, so it must not end late by the default timer slack.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  std::unique_lock lock(mutex_);
  for (;;) {
    workReady_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything queued has been delivered
    if (const auto due = queue_.front().due; due && !stopping_) {
      if (std::chrono::steady_clock::now() < *due) {
        workReady_.wait_until(lock, *due);
        continue;
      }
    }
    VirtualWork work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    Process(work, scratch_);
    lock.lock();
    deliveredSeq_ = work.seq;
    workDelivered_.notify_all();
  }
}

void VirtualDriver::Process(VirtualWork& work, std::vector<VirtualDelivery>& out) {
  if (work.kind == VirtualWorkKind::Run) {
    if (work.fn) work.fn();
    return;
  }
  const InputHook* hook = nullptr;
  {
    std::lock_guard lock(mutex_);
    // The hook is set only while no input is open, so it cannot change under the delivery.
    if (inputHook_) hook = &inputHook_;
    collect_(work, out);
  }
  DeliverAll(out, hook);
}

}  // namespace plat
