// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/MessageWindow.h"

#include "platform/Application.h"
#include "platform/Scheduling.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <unordered_map>
#include <utility>

namespace plat {

namespace {

// A bounded multi-producer queue with one consumer (the GUI thread), after the well-known
// sequence-numbered cell design: each cell carries the position at which it may next be
// written or read, so producers claim positions with one compare-and-swap and never wait for
// each other, and nothing is allocated after start-up. Per producer, messages come out in the
// order they went in.
class PostedQueue {
 public:
  PostedQueue() {
    for (std::size_t i = 0; i < cells_.size(); ++i)
      cells_[i].sequence.store(i, std::memory_order_relaxed);
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  ~PostedQueue() {
    if (wakeFd_ >= 0) close(wakeFd_);
  }

  bool Push(HWND window, std::uint32_t msg, WPARAM wParam, LPARAM lParam) {
    std::size_t pos = enqueuePos_.load(std::memory_order_relaxed);
    Cell* cell = nullptr;
    for (;;) {
      cell = &cells_[pos % kPostedMessageQuota];
      const std::size_t seq = cell->sequence.load(std::memory_order_acquire);
      const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
      if (diff == 0) {
        if (enqueuePos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (diff < 0) {
        return false;  // full: the cell still holds a message from one lap ago
      } else {
        pos = enqueuePos_.load(std::memory_order_relaxed);
      }
    }
    cell->window = window;
    cell->msg = msg;
    cell->wParam = wParam;
    cell->lParam = lParam;
    cell->sequence.store(pos + 1, std::memory_order_release);
    Wake();
    return true;
  }

  struct Message {
    HWND window;
    std::uint32_t msg;
    WPARAM wParam;
    LPARAM lParam;
  };

  // Consumer side only.
  bool Pop(Message& out) {
    Cell& cell = cells_[dequeuePos_ % kPostedMessageQuota];
    const std::size_t seq = cell.sequence.load(std::memory_order_acquire);
    if (seq != dequeuePos_ + 1) return false;  // empty, or the producer is still writing
    out = Message{cell.window, cell.msg, cell.wParam, cell.lParam};
    cell.sequence.store(dequeuePos_ + kPostedMessageQuota, std::memory_order_release);
    ++dequeuePos_;
    return true;
  }

  // Consumer side: consume the pending wake-up before draining, so that a post that comes
  // after the drain has looked at its cell always raises a new one.
  void AcknowledgeWake() {
    std::uint64_t value = 0;
    if (wakeFd_ >= 0) {
      [[maybe_unused]] const auto n = read(wakeFd_, &value, sizeof value);
    }
    // acq_rel: synchronises with the poster whose exchange set the flag, so its message is
    // visible to the drain that follows.
    wakePending_.exchange(false, std::memory_order_acq_rel);
  }

  std::size_t Count() const {
    const std::size_t in = enqueuePos_.load(std::memory_order_acquire);
    return in >= dequeuePos_ ? in - dequeuePos_ : 0;
  }

  int WakeFd() const { return wakeFd_; }

  void Wake() {
    // One eventfd write per batch: only the poster that finds no wake-up pending writes.
    if (!wakePending_.exchange(true, std::memory_order_acq_rel) && wakeFd_ >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto n = write(wakeFd_, &one, sizeof one);
    }
  }

  struct alignas(64) Cell {
    std::atomic<std::size_t> sequence{0};
    HWND window = 0;
    std::uint32_t msg = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
  };

  std::array<Cell, kPostedMessageQuota> cells_;
  alignas(64) std::atomic<std::size_t> enqueuePos_{0};
  alignas(64) std::atomic<bool> wakePending_{false};
  alignas(64) std::size_t dequeuePos_ = 0;
  int wakeFd_ = -1;
};

PostedQueue& Queue() {
  // Built before main runs (see gQueueAtStartup), so the first PostMessage from a driver
  // thread never has to initialise it.
  static PostedQueue queue;
  return queue;
}
[[maybe_unused]] PostedQueue& gQueueAtStartup = Queue();

// GUI thread only.
struct WindowTable {
  HWND next = 1;
  std::unordered_map<HWND, std::shared_ptr<WindowProc>> procs;
};
WindowTable& Windows() {
  static WindowTable table;
  return table;
}

}  // namespace

HWND CreateMessageWindow(WindowProc proc) {
  plat::AssertGuiThread();
  auto& table = Windows();
  HWND id = table.next++;
  if (table.next == 0) table.next = 1;  // 0 stays "no window" across a wrap
  table.procs.emplace(id, std::make_shared<WindowProc>(std::move(proc)));
  return id;
}

void DestroyMessageWindow(HWND window) {
  plat::AssertGuiThread();
  if (window != 0) Windows().procs.erase(window);
}

bool PostMessage(HWND window, std::uint32_t msg, WPARAM wParam, LPARAM lParam) {
  if (window == 0) return false;
  return Queue().Push(window, msg, wParam, lParam);
}

LRESULT SendMessage(HWND window, std::uint32_t msg, WPARAM wParam, LPARAM lParam) {
  plat::AssertGuiThread();
  auto& procs = Windows().procs;
  const auto it = procs.find(window);
  if (it == procs.end()) return 0;
  // Keep the procedure alive even if it destroys its own window.
  const std::shared_ptr<WindowProc> proc = it->second;
  return (*proc)(msg, wParam, lParam);
}

std::size_t DispatchPostedMessages() {
  plat::AssertGuiThread();
  auto& queue = Queue();
  queue.AcknowledgeWake();
  // Only what was queued when we started: a procedure that posts again cannot keep the GUI
  // thread here forever; later posts have raised a new wake-up.
  std::size_t budget = queue.Count();
  std::size_t taken = 0;
  // Whatever is left when we leave (the budget ran out, or a procedure threw) must not wait
  // for an unrelated post: raise the wake-up again.
  struct RearmOnExit {
    PostedQueue& queue;
    ~RearmOnExit() {
      if (queue.Count() > 0) queue.Wake();
    }
  } rearm{queue};
  PostedQueue::Message m{};
  while (budget-- > 0 && queue.Pop(m)) {
    ++taken;
    // Each procedure is a handler the event loop starts: its exception ends at the error
    // display, and the messages behind it are still delivered.
    Guard([&] { SendMessage(m.window, m.msg, m.wParam, m.lParam); });
  }
  return taken;
}

bool WaitForPostedMessage(std::chrono::milliseconds timeout) {
  plat::AssertGuiThread();
  auto& queue = Queue();
  if (queue.Count() > 0) return true;
  pollfd fd{queue.WakeFd(), POLLIN, 0};
  const int ready = poll(&fd, 1, static_cast<int>(timeout.count()));
  return ready > 0 || queue.Count() > 0;
}

std::size_t PostedMessageCount() {
  return Queue().Count();
}

struct MessagePump::Impl {
  QSocketNotifier notifier{Queue().WakeFd(), QSocketNotifier::Read};
};

MessagePump::MessagePump() : impl_(std::make_unique<Impl>()) {
  // This thread turns a clock into the beat note, and a busy machine must not make it wait for
  // another program's slice to end first.
  RequestPromptWakeups();
  QObject::connect(&impl_->notifier, &QSocketNotifier::activated, [] { DispatchPostedMessages(); });
  // Messages posted before the pump existed are waiting with their wake-up already consumed
  // or pending; either way, look once.
  if (PostedMessageCount() > 0) DispatchPostedMessages();
}

MessagePump::~MessagePump() = default;

}  // namespace plat
