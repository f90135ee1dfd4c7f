// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/backends/jack/JackClock.h"

#include <cmath>

#include "platform/Kernel.h"

namespace plat::jack {

namespace {

constexpr std::int64_t kTightClockRead = 4000;  // ns

}  // namespace

std::int64_t NominalNs(std::uint64_t frames, jack_nframes_t rate) noexcept {
  constexpr std::uint64_t kNsPerSecond = 1'000'000'000;
  const std::uint64_t seconds = frames / rate;
  const std::uint64_t rest = frames % rate;  // below the rate, so times 1e9 fits in 64 bits
  return static_cast<std::int64_t>(seconds * kNsPerSecond +
                                   (rest * kNsPerSecond + rate / 2) / rate);
}

ClockOffset ReadClockOffset(int attempts) noexcept {
  ClockOffset reading;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const std::int64_t before = SteadyNowNs();
    const auto jackNowNs = static_cast<std::int64_t>(jack_get_time()) * 1000;
    const std::int64_t after = SteadyNowNs();
    reading.steadyMinusJackNs = before + (after - before) / 2 - jackNowNs;
    reading.tight = after - before <= kTightClockRead;
    if (reading.tight) break;
  }
  return reading;
}

CycleTimes::CycleTimes(jack_nframes_t first, std::int64_t firstNs, std::int64_t steadyFirstNs,
                       jack_nframes_t rate) noexcept
    : first_(first),
      firstNs_(firstNs),
      steadyAhead_(steadyFirstNs - firstNs),
      nsPerFrame_(1e9 / static_cast<double>(rate)),
      framesPerNs_(static_cast<double>(rate) / 1e9) {}

void CycleTimes::SetLinkTimes(jack_nframes_t frame, jack_time_t usecs, jack_time_t nextUsecs,
                              jack_nframes_t frames) noexcept {
  if (frames == 0 || nextUsecs <= usecs) return;
  linkNsPerFrame_ = static_cast<double>(nextUsecs - usecs) * 1000.0 / frames;
  linkFirstNs_ = static_cast<double>(usecs) * 1000.0 +
                 static_cast<double>(static_cast<std::int32_t>(first_ - frame)) * linkNsPerFrame_;
  linkKnown_ = true;
}

std::int64_t CycleTimes::ToLinkNs(std::int64_t ns) const noexcept {
  if (!linkKnown_) return ns + steadyAhead_ + RawMinusSteadyNs();
  const double frames = static_cast<double>(ns - firstNs_) / nsPerFrame_;
  return std::llround(linkFirstNs_ + frames * linkNsPerFrame_);
}

std::int64_t CycleTimes::FromLinkNs(std::int64_t linkNs) const noexcept {
  if (!linkKnown_) return linkNs - RawMinusSteadyNs() - steadyAhead_;
  const double frames = (static_cast<double>(linkNs) - linkFirstNs_) / linkNsPerFrame_;
  return firstNs_ + std::llround(frames * nsPerFrame_);
}

void CycleClock::Restart(jack_nframes_t rate) noexcept {
  rate_ = rate;
  anchored_ = false;
  offsetDue_ = true;  // the frames counted since the last reading were another client's
}

CycleTimes CycleClock::Begin(jack_client_t* client, jack_nframes_t frames) noexcept {
  // JACK's times of this cycle, read once: its first frame, that frame's time on JACK's clock,
  // and the next cycle's first frame's time, which a Link source maps through.
  jack_nframes_t first = 0;
  jack_time_t firstUs = 0;
  jack_time_t nextUs = 0;
  float periodUs = 0.0F;
  const bool cycleTimes = jack_get_cycle_times(client, &first, &firstUs, &nextUs, &periodUs) == 0;
  if (!cycleTimes) {
    first = jack_last_frame_time(client);
    firstUs = jack_frames_to_time(client, first);
  }
  // The clocks' distance moves only as fast as the system's clock is slewed (parts a million),
  // so it is read about once a second, and again in the next cycle when a reading was not tight.
  if (offsetDue_ || static_cast<jack_nframes_t>(first - offsetFrame_) >= rate_) {
    const ClockOffset reading = ReadClockOffset(1);
    if (!offsetKnown_ || reading.tight) {
      offsetNs_ = reading.steadyMinusJackNs;
      offsetKnown_ = true;
    }
    if (reading.tight) {
      offsetDue_ = false;
      offsetFrame_ = first;
    }
  }
  const std::int64_t steadyFirstNs = static_cast<std::int64_t>(firstUs) * 1000 + offsetNs_;
  std::int64_t firstNs = steadyFirstNs;
  if (!anchored_) {
    anchored_ = true;
    framesCounted_ = 0;
    anchorNs_ = steadyFirstNs;
  } else {
    framesCounted_ += static_cast<jack_nframes_t>(first - lastFirst_);
    firstNs = anchorNs_ + NominalNs(framesCounted_, rate_);
  }
  lastFirst_ = first;
  CycleTimes times(first, firstNs, steadyFirstNs, rate_);
  if (cycleTimes) times.SetLinkTimes(first, firstUs, nextUs, frames);
  return times;
}

jack_nframes_t DueFrame(jack_client_t* client, std::int64_t dueNs) noexcept {
  const auto dueUs =
      static_cast<jack_time_t>((dueNs - ReadClockOffset(8).steadyMinusJackNs + 500) / 1000);
  jack_nframes_t at = jack_time_to_frames(client, dueUs);
  const jack_time_t atUs = jack_frames_to_time(client, at);
  if (atUs > dueUs) {
    if (dueUs - jack_frames_to_time(client, at - 1) < atUs - dueUs) --at;
  } else if (jack_frames_to_time(client, at + 1) - dueUs < dueUs - atUs) {
    ++at;
  }
  return at;
}

}  // namespace plat::jack
