// SPDX-License-Identifier: GPL-2.0-or-later
// A fixture for the port tests: a fresh virtual MIDI backend per test, posted messages
// delivered on demand, and a check that every shared block taken during the test was given
// back.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/MessageWindow.h"
#include "platform/MidiService.h"
#include "platform/SharedMemory.h"
#include "support/ErrorCollector.h"
#include "testing/Seams.h"
#include "testing/VirtualMidi.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace miditest {

// The text of the E that fn raises, or "(nothing raised)".
template <class E, class Fn>
std::string RaisedText(Fn&& fn) {
  try {
    std::forward<Fn>(fn)();
  } catch (const E& e) {
    return e.what();
  }
  return "(nothing raised)";
}

// For tests in which a port leaks on purpose (a driver that never lets go): allocations made
// while it lives are not reported by the leak checker.
#if defined(__SANITIZE_ADDRESS__)
using IntendedLeakScope = __lsan::ScopedDisabler;
#else
struct IntendedLeakScope {
  IntendedLeakScope() {}
};
#endif

class PortFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::FailGlobalAllocAfter(-1);
    DrainPosted();
    backend_ = std::make_shared<plat::VirtualMidiBackend>();
    previous_ = plat::SetMidiBackend(backend_);
    blocksAtStart_ = plat::LiveGlobalBlocks();
  }

  void TearDown() override {
    plat::FailGlobalAllocAfter(-1);
    backend_->Flush();
    DrainPosted();
    EXPECT_EQ(plat::LiveGlobalBlocks(), blocksAtStart_ + acceptedLeaks_)
        << "shared blocks leaked or freed twice";
    plat::SetMidiBackend(previous_);
  }

  plat::VirtualMidiBackend& Backend() { return *backend_; }

  // For a test that makes a port leak on purpose (a driver that never lets go).
  void AcceptLeakedBlocks(std::size_t blocks) { acceptedLeaks_ = blocks; }

  // Waits until the driver thread has delivered everything fed so far, then runs every
  // posted message (and those their handlers post) on this thread.
  void Deliver() {
    backend_->Flush();
    DrainPosted();
  }

  static void DrainPosted() {
    while (plat::PostedMessageCount() > 0) plat::DispatchPostedMessages();
  }

 private:
  std::shared_ptr<plat::VirtualMidiBackend> backend_;
  std::shared_ptr<plat::MidiBackend> previous_;
  std::size_t blocksAtStart_ = 0;
  std::size_t acceptedLeaks_ = 0;
};

// Passes every call to the virtual backend, but makes the nth call of one operation (counted
// from installation, 1-based) fail with a chosen code: the virtual backend itself can fail
// only the next calls, not one half-way through a series.
class FailNthBackend : public plat::MidiBackend {
 public:
  explicit FailNthBackend(plat::VirtualMidiBackend& inner) : inner_(inner) {}
  void FailNth(plat::VirtualOp op, int nth, plat::MMRESULT code) { plan_[op] = {nth, code}; }

  plat::UINT InGetNumDevs() override { return inner_.InGetNumDevs(); }
  plat::MMRESULT InGetDevCaps(plat::UINT_PTR id, plat::MIDIINCAPSA* c, plat::UINT n) override {
    return Fail(plat::VirtualOp::InGetDevCaps, [&] { return inner_.InGetDevCaps(id, c, n); });
  }
  plat::MMRESULT InOpen(plat::HMIDIIN* h, plat::UINT id, plat::MidiCallbackProc cb,
                        plat::DWORD_PTR inst, plat::DWORD flags) override {
    return Fail(plat::VirtualOp::InOpen, [&] { return inner_.InOpen(h, id, cb, inst, flags); });
  }
  plat::MMRESULT InStart(plat::HMIDIIN h) override {
    return Fail(plat::VirtualOp::InStart, [&] { return inner_.InStart(h); });
  }
  plat::MMRESULT InStop(plat::HMIDIIN h) override { return inner_.InStop(h); }
  plat::MMRESULT InReset(plat::HMIDIIN h) override {
    return Fail(plat::VirtualOp::InReset, [&] { return inner_.InReset(h); });
  }
  plat::MMRESULT InClose(plat::HMIDIIN h) override {
    return Fail(plat::VirtualOp::InClose, [&] { return inner_.InClose(h); });
  }
  plat::MMRESULT InPrepareHeader(plat::HMIDIIN h, plat::MIDIHDR* m, plat::UINT n) override {
    return Fail(plat::VirtualOp::InPrepare, [&] { return inner_.InPrepareHeader(h, m, n); });
  }
  plat::MMRESULT InUnprepareHeader(plat::HMIDIIN h, plat::MIDIHDR* m, plat::UINT n) override {
    return Fail(plat::VirtualOp::InUnprepare, [&] { return inner_.InUnprepareHeader(h, m, n); });
  }
  plat::MMRESULT InAddBuffer(plat::HMIDIIN h, plat::MIDIHDR* m, plat::UINT n) override {
    return Fail(plat::VirtualOp::InAddBuffer, [&] { return inner_.InAddBuffer(h, m, n); });
  }
  plat::UINT OutGetNumDevs() override { return inner_.OutGetNumDevs(); }
  plat::MMRESULT OutGetDevCaps(plat::UINT_PTR id, plat::MIDIOUTCAPSA* c, plat::UINT n) override {
    return Fail(plat::VirtualOp::OutGetDevCaps, [&] { return inner_.OutGetDevCaps(id, c, n); });
  }
  plat::MMRESULT OutOpen(plat::HMIDIOUT* h, plat::UINT id, plat::MidiCallbackProc cb,
                         plat::DWORD_PTR inst, plat::DWORD flags) override {
    return Fail(plat::VirtualOp::OutOpen, [&] { return inner_.OutOpen(h, id, cb, inst, flags); });
  }
  plat::MMRESULT OutClose(plat::HMIDIOUT h) override {
    return Fail(plat::VirtualOp::OutClose, [&] { return inner_.OutClose(h); });
  }
  plat::MMRESULT OutShortMsg(plat::HMIDIOUT h, plat::DWORD m) override {
    return Fail(plat::VirtualOp::OutShortMsg, [&] { return inner_.OutShortMsg(h, m); });
  }
  plat::MMRESULT OutLongMsg(plat::HMIDIOUT h, plat::MIDIHDR* m, plat::UINT n) override {
    return Fail(plat::VirtualOp::OutLongMsg, [&] { return inner_.OutLongMsg(h, m, n); });
  }
  plat::MMRESULT OutPrepareHeader(plat::HMIDIOUT h, plat::MIDIHDR* m, plat::UINT n) override {
    return Fail(plat::VirtualOp::OutPrepare, [&] { return inner_.OutPrepareHeader(h, m, n); });
  }
  plat::MMRESULT OutUnprepareHeader(plat::HMIDIOUT h, plat::MIDIHDR* m, plat::UINT n) override {
    return Fail(plat::VirtualOp::OutUnprepare, [&] { return inner_.OutUnprepareHeader(h, m, n); });
  }

 private:
  struct Plan {
    int nth = 0;
    plat::MMRESULT code = 0;
  };
  template <class Call>
  plat::MMRESULT Fail(plat::VirtualOp op, Call&& call) {
    auto it = plan_.find(op);
    if (it != plan_.end() && --it->second.nth == 0) return it->second.code;
    return call();
  }

  plat::VirtualMidiBackend& inner_;
  std::map<plat::VirtualOp, Plan> plan_;
};

// Installs a FailNthBackend over the fixture's virtual backend for one scope.
class ScopedFailNth {
 public:
  explicit ScopedFailNth(plat::VirtualMidiBackend& inner)
      : backend_(std::make_shared<FailNthBackend>(inner)),
        previous_(plat::SetMidiBackend(backend_)) {}
  ~ScopedFailNth() { plat::SetMidiBackend(previous_); }
  FailNthBackend* operator->() { return backend_.get(); }

 private:
  std::shared_ptr<FailNthBackend> backend_;
  std::shared_ptr<plat::MidiBackend> previous_;
};

}  // namespace miditest
