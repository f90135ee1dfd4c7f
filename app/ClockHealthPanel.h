// SPDX-License-Identifier: GPL-2.0-or-later
// The clock's health at a glance, in the bottom strip beside the tempo display: the figures of
// TClockHealth in a few words and a small plot of the last 96 clock intervals against their mean,
// with the band of 1 ms either side. It paints only the figures it was last given, so they
// change exactly as often as the window hands them over (ten times a second at most); it decides
// nothing. Its tooltip says what each figure is. GUI thread only.
#pragma once

#include <QRect>
#include <string>

#include "app/ClockHealth.h"
#include "platform/Controls.h"

class QPainter;
class QWidget;

class TClockHealthPanel : public plat::TControl {
 public:
  TClockHealthPanel(plat::TComponent* owner, QWidget* parent);

  // New figures to show; the panel is drawn again only when they differ from the last.
  void Show(const TClockHealthFigures& figures);
  const TClockHealthFigures& Figures() const { return figures_; }
  // Times Show found new figures (and so asked for a drawing), for tests.
  std::uint64_t Changes() const { return changes_; }

  // The words the panel shows for the figures, line by line.
  struct TLines {
    std::string tempo;   // "120.0 BPM", "- BPM" without a tempo
    std::string jitter;  // "jitter σ 0.21 ms  p-p 0.90 ms"
    std::string counts;  // "dropouts 0  off >1 ms 3"
    std::string state;   // "Clock running", "No clock for 3 s", ...
  };
  static TLines Lines(const TClockHealthFigures& figures);

  // What the tooltip says of the figures.
  static const char* const kExplanation;
  // The deviation at the plot's top and bottom edges; beyond it a bar stops at the edge.
  static constexpr double kPlotRangeMs = 2.0;

  // Paints the panel into `area` (the widget's own painting, and the tests').
  void Paint(QPainter& painter, QRect area) const;

 private:
  void PaintPlot(QPainter& painter, QRect plot, bool live) const;

  TClockHealthFigures figures_;
  std::uint64_t changes_ = 0;
};
