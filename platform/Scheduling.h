// SPDX-License-Identifier: GPL-2.0-or-later
// How the threads on a beat note's path ask the system to run them promptly. Each request is
// for the calling thread, needs no privilege beyond what the system grants, and fails quietly:
// the program runs the same without it, only with a later note when the machine is busy.
#pragma once

namespace plat {

// For the GUI thread, which turns a clock into the beat note: a short scheduler slice, so that
// a wake-up preempts a long-running program on the same CPU instead of waiting for the end of
// its slice (the kernel grants this to any thread), and a timer slack of 1 ns, so that the
// event loop's own timeouts are not rounded late. True when the short slice was granted.
bool RequestPromptWakeups();

// For a MIDI driver thread: a real-time priority (round-robin, low, below the audio server's
// threads) when the system grants one; otherwise the prompt wake-ups above. True when the
// real-time priority was granted.
bool RequestMidiThreadPriority();

}  // namespace plat
