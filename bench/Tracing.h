// The GUI thread's trace for the beat benchmarks: every event it handled at the top level, when
// and for how long, and the lines that print a stretch of it.
#pragma once

#include <QApplication>
#include <QEvent>
#include <QObject>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/Statistics.h"

namespace beatbench {

// ---- the GUI thread's trace: every event it handled, when and for how long ------------------
struct TraceEntry {
  Clock::time_point start;
  Clock::time_point end;
  int type = 0;  // QEvent::Type
  const QObject* receiver = nullptr;
  const char* className = nullptr;
};

// The application, with each event the GUI thread handles at the top level (not the events
// sent from inside another's handler) written to a ring: start, end, type and receiver. A hook
// runs after each. Costs two clock reads per event.
class TracingApplication : public QApplication {
 public:
  TracingApplication(int& argc, char** argv, std::size_t capacity)
      : QApplication(argc, argv), ring_(capacity), gui_(std::this_thread::get_id()) {}

  bool notify(QObject* receiver, QEvent* event) override {
    if (std::this_thread::get_id() != gui_) return QApplication::notify(receiver, event);
    const int type = event->type();  // the event may not outlive its handler
    const Clock::time_point start = Clock::now();
    ++depth_;
    const bool result = QApplication::notify(receiver, event);
    --depth_;
    if (depth_ == 0 && !ring_.empty()) {
      TraceEntry& e = ring_[count_++ % ring_.size()];
      e.start = start;
      e.end = Clock::now();
      e.type = type;
      e.receiver = receiver;
      e.className = receiver != nullptr ? receiver->metaObject()->className() : "";
      if (afterEvent) afterEvent(e);
    }
    return result;
  }

  // The entries kept that overlap [from, to], oldest first.
  std::vector<TraceEntry> Between(Clock::time_point from, Clock::time_point to) const {
    std::vector<TraceEntry> found;
    const std::size_t kept = std::min(count_, ring_.size());
    for (std::size_t i = count_ - kept; i < count_; ++i) {
      const TraceEntry& e = ring_[i % ring_.size()];
      if (e.end >= from && e.start <= to) found.push_back(e);
    }
    return found;
  }

  std::function<void(const TraceEntry&)> afterEvent;

 private:
  std::vector<TraceEntry> ring_;
  std::size_t count_ = 0;
  int depth_ = 0;
  std::thread::id gui_;
};

// The events the trace kept from `from` to `to`, one line each: start (from `zero`), duration,
// type and receiver's class.
inline void PrintTrace(const TracingApplication& app, Clock::time_point from, Clock::time_point to,
                       Clock::time_point zero) {
  for (const TraceEntry& e : app.Between(from, to)) {
    const char* name = nullptr;
    switch (e.type) {
      case QEvent::SockAct:
        name = "SockAct";
        break;
      case QEvent::Timer:
        name = "Timer";
        break;
      case QEvent::MetaCall:
        name = "MetaCall";
        break;
      case QEvent::UpdateRequest:
        name = "UpdateRequest";
        break;
      case QEvent::Paint:
        name = "Paint";
        break;
      case QEvent::LayoutRequest:
        name = "LayoutRequest";
        break;
      case QEvent::Resize:
        name = "Resize";
        break;
      case QEvent::Show:
        name = "Show";
        break;
      case QEvent::Hide:
        name = "Hide";
        break;
      case QEvent::Expose:
        name = "Expose";
        break;
      case QEvent::DeferredDelete:
        name = "DeferredDelete";
        break;
      default:
        break;
    }
    std::printf("      %+9.1f us  %8.1f us  %-14s %s\n", Micros(e.start - zero),
                Micros(e.end - e.start), name != nullptr ? name : std::to_string(e.type).c_str(),
                e.className != nullptr ? e.className : "");
  }
}

}  // namespace beatbench
