// SPDX-License-Identifier: GPL-2.0-or-later
// What the clock's health costs the GUI thread, which also relays the data inputs where the MIDI
// service runs no cycle of its own: the reckoning of one clock (done for every clock the window
// takes), and one drawing of the panel (ten a second at most), at the design size and at
// 1,600 pixels wide. Beside each, the floor for the same job on this machine: a bare pass over
// the window's 96 intervals, and a bare fill of the panel's pixels.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QWidget>
#include <cstdint>
#include <memory>

#include "app/ClockHealth.h"
#include "app/ClockHealthPanel.h"
#include "platform/Components.h"

namespace {

constexpr std::int64_t kIntervalNs = 20'833'333;  // 120 BPM

// A clock moved by up to 0.4 ms, one of every 50 lost, as the README's picture has it.
std::int64_t Moved(std::uint32_t& noise) {
  noise = noise * 1103515245u + 12345u;
  return static_cast<std::int64_t>((noise >> 16) % 801) * 1000 - 400'000;
}

void BM_HealthClock(benchmark::State& state) {
  TClockHealth health;
  std::uint32_t noise = 1;
  std::int64_t at = 0;
  for (int i = 0; i < 200; ++i) health.Clock(at += kIntervalNs, 0);
  int n = 0;
  for (auto _ : state) {
    at += kIntervalNs * (++n % 50 == 0 ? 2 : 1);
    health.Clock(at + Moved(noise), 0);
  }
  benchmark::DoNotOptimize(health.JitterNs());
}
BENCHMARK(BM_HealthClock);

// The floor: one pass over a window of 96 intervals, as any mean of them takes.
void BM_FloorWindowPass(benchmark::State& state) {
  std::int64_t window[TClockHealth::kWindow];
  for (std::size_t i = 0; i < TClockHealth::kWindow; ++i) window[i] = kIntervalNs + 17 * i;
  for (auto _ : state) {
    benchmark::DoNotOptimize(window);
    std::int64_t sum = 0;
    for (const std::int64_t interval : window) sum += interval;
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_FloorWindowPass);

QApplication& App() {
  static int argc = 1;
  static char name[] = "bench_clock_health";
  static char* argv[] = {name, nullptr};
  static QApplication app(argc, argv);
  return app;
}

// One drawing of the panel with a full window, into an image of its size.
void BM_PanelPaint(benchmark::State& state) {
  App();
  const QRect area(0, 0, static_cast<int>(state.range(0)), 142);
  QWidget window;
  plat::TComponent owner(nullptr);
  auto* panel = owner.Create<TClockHealthPanel>(&window);
  TClockHealth health;
  std::uint32_t noise = 1;
  std::int64_t at = 0;
  for (int i = 0; i < 200; ++i) {
    at += kIntervalNs * (i == 150 ? 2 : 1);  // one lost: the plot's dropout mark
    health.Clock(at + Moved(noise), 0);
  }
  panel->Show(TClockHealthFigures::Of(health, at));
  QImage image(area.size(), QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    QPainter painter(&image);
    panel->Paint(painter, area);
  }
}
BENCHMARK(BM_PanelPaint)->Arg(231)->Arg(807)->Unit(benchmark::kMicrosecond);

// The floor: filling the same pixels once.
void BM_FloorFill(benchmark::State& state) {
  App();
  const QRect area(0, 0, static_cast<int>(state.range(0)), 142);
  QImage image(area.size(), QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    QPainter painter(&image);
    painter.fillRect(area, Qt::black);
  }
}
BENCHMARK(BM_FloorFill)->Arg(231)->Arg(807)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
