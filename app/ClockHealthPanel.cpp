// SPDX-License-Identifier: GPL-2.0-or-later
#include "app/ClockHealthPanel.h"

#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>
#include <QPen>
#include <QString>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <utility>

namespace {

using TState = TClockHealth::TState;

// The panel's widget: it paints what its control says, nothing else.
class TPaintedWidget : public QWidget {
 public:
  void SetPainter(std::function<void(QPainter&, QRect)> painter) { painter_ = std::move(painter); }

 protected:
  void paintEvent(QPaintEvent* /*event*/) override {
    if (!painter_) return;
    QPainter painter(this);
    painter_(painter, rect());
  }

 private:
  std::function<void(QPainter&, QRect)> painter_;
};

// Both numbers are passed whatever the format holds; printf ignores arguments left over, so a
// format with one conversion works too. Each conversion must take a double, and the text is cut at
// 95 characters.
std::string Format(const char* format, double a, double b = 0) {
  char text[96];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

constexpr int kMargin = 6;
constexpr int kLineGap = 2;
// Narrower than this, the text goes above the plot instead of beside it.
constexpr int kSideBySideWidth = 420;
constexpr int kTextColumnWidth = 200;
// A plot lower than this says nothing: it is left out.
constexpr int kSmallestPlot = 24;
// Narrower than this the panel draws nothing.
constexpr int kSmallestPanel = 72;
// From this height the band's lines are labelled.
constexpr int kLabelledPlot = 60;

// The plot's colours, on the black of the event log.
const QColor kPlotGround(0, 0, 0);
const QColor kMeanLine(112, 112, 112);
const QColor kBandLine(72, 72, 72);
const QColor kWithinBand(96, 208, 96);
const QColor kOutsideBand(240, 168, 48);
const QColor kDropout(232, 64, 64);
const QColor kAsleep(128, 128, 128);

}  // namespace

// The figures in this text are written out by hand: 24, 96, 1.5 and 1 ms repeat kBeat, kWindow,
// kDropoutRatio and kOffByNs of TClockHealth, and must change with them.
const char* const TClockHealthPanel::kExplanation =
    "The clock's health, from the clocks' own times (on JACK their frames):\n"
    "BPM: the tempo over the last beat (24 clocks), to a tenth.\n"
    "jitter \xCF\x83: the standard deviation of the last 96 clock intervals; "
    "p-p: the longest less the shortest of them.\n"
    "dropouts: gaps of 1.5 intervals or more, where a clock went missing.\n"
    "off >1 ms: clocks more than 1 ms late or early after the clock before them, "
    "against the clock's recent pace.\n"
    "The plot: each of the last 96 intervals less their mean; the lines 1 ms either side, "
    "a dropout in red.\n"
    "The counts start at MIDI Start. A pause after MIDI Stop is no dropout.";

TClockHealthPanel::TClockHealthPanel(plat::TComponent* owner, QWidget* parent)
    : plat::TControl(owner, parent, std::make_unique<TPaintedWidget>()) {
  // The cast holds because the base class was just given a TPaintedWidget. The painter keeps
  // `this`, so the widget must not paint once the panel is gone.
  auto& widget = static_cast<TPaintedWidget&>(*Widget());
  widget.SetPainter([this](QPainter& painter, QRect area) { Paint(painter, area); });
  widget.setToolTip(QString::fromUtf8(kExplanation));
}

void TClockHealthPanel::Show(const TClockHealthFigures& figures) {
  // Equal figures cost no repaint and do not count as a change. While the clock is silent the
  // silence is given in whole seconds, so it alone changes the figures at most once a second.
  if (figures == figures_) return;
  figures_ = figures;
  ++changes_;
  if (QWidget* widget = Widget()) widget->update();
}

TClockHealthPanel::TLines TClockHealthPanel::Lines(const TClockHealthFigures& f) {
  TLines lines;
  lines.tempo = f.tempoBpm > 0 ? Format("%.1f BPM", f.tempoBpm) : "--.- BPM";
  // A single interval has a deviation and a spread of zero, which would read as a perfect clock,
  // so dashes stand until there are two.
  lines.jitter = f.intervals >= 2
                     ? Format("jitter \xCF\x83 %.2f ms  p-p %.2f ms", f.jitterMs, f.peakToPeakMs)
                     : "jitter \xCF\x83 --  p-p --";
  lines.counts =
      "dropouts " + std::to_string(f.dropouts) + "  off >1 ms " + std::to_string(f.offClocks);
  switch (f.state) {
    case TState::kNoClock:
      lines.state = "No clock yet";
      break;
    case TState::kRunning:
      lines.state = "Clock running";
      break;
    case TState::kSilent:
      // Silence can be told from 100 ms on, before a whole second has passed: 400 ms gives "No
      // clock", 2.7 s gives "No clock for 2 s".
      lines.state = f.silentSeconds > 0 ? "No clock for " + std::to_string(f.silentSeconds) + " s"
                                        : std::string("No clock");
      break;
    case TState::kStopped:
      lines.state = "Stopped (MIDI Stop)";
      break;
    case TState::kStandAlone:
      lines.state = "Stand alone: clock not read";
      break;
  }
  return lines;
}

void TClockHealthPanel::Paint(QPainter& painter, QRect area) const {
  const QWidget* widget = Widget();
  // Narrowed by the window until no word would fit: nothing, rather than a frame's sliver.
  if (widget == nullptr || area.width() < kSmallestPanel) return;
  const QPalette& palette = widget->palette();
  // A sunken frame, as the design's bevels draw.
  painter.setPen(palette.color(QPalette::Mid));
  // With a one-pixel pen drawRect reaches one pixel beyond the rectangle's width and height, hence
  // the -1. The light lines then cover the bottom and right edges.
  painter.drawRect(area.adjusted(0, 0, -1, -1));
  painter.setPen(palette.color(QPalette::Light));
  painter.drawLine(area.left() + 1, area.bottom(), area.right(), area.bottom());
  painter.drawLine(area.right(), area.top() + 1, area.right(), area.bottom());
  const QRect inner = area.adjusted(kMargin, kMargin, -kMargin, -kMargin);
  if (inner.width() <= 0 || inner.height() <= 0) return;

  // A silent clock still counts as live, so its figures and plot keep their colours; with no clock
  // yet, after a Stop or in stand-alone mode they go grey.
  const bool live = figures_.state == TState::kRunning || figures_.state == TState::kSilent;
  const QColor text =
      palette.color(live ? QPalette::Active : QPalette::Disabled, QPalette::WindowText);
  const TLines lines = Lines(figures_);

  const bool sideBySide = inner.width() >= kSideBySideWidth;
  const QRect textArea =
      sideBySide ? QRect(inner.left(), inner.top(), kTextColumnWidth, inner.height()) : inner;
  QFont big = widget->font();
  big.setPixelSize(16);
  big.setBold(true);
  const QFont small = widget->font();
  int y = textArea.top();
  // Each call moves `y` below the line it drew, so the order of the calls is the order on the
  // panel, and the final `y` is where a plot under the text begins.
  auto line = [&](const std::string& words, const QFont& font, const QColor& colour) {
    painter.setFont(font);
    painter.setPen(colour);
    const QFontMetrics metrics(font);
    // A panel narrowed by the window cuts a line with an ellipsis, never through a letter.
    painter.drawText(
        QRect(textArea.left(), y, textArea.width(), metrics.height()),
        Qt::AlignLeft | Qt::AlignVCenter,
        metrics.elidedText(QString::fromUtf8(words), Qt::ElideRight, textArea.width()));
    y += metrics.height() + kLineGap;
  };
  line(lines.tempo, big, text);
  line(lines.jitter, small, text);
  const bool counted = figures_.dropouts != 0 || figures_.offClocks != 0;
  line(lines.counts, small, live && counted ? kDropout.darker(130) : text);
  // The state line is not greyed with the others, as it tells why they are grey.
  line(lines.state, small,
       figures_.state == TState::kSilent ? kDropout.darker(130)
                                         : palette.color(QPalette::WindowText));

  // QRect's right() and bottom() are the last pixel inside, hence the ones added. With `inner`
  // from 6 to 425 the text ends at 205, and the plot starts at 212 and is 214 wide, ending at 425
  // again. Below the text the height can come out negative; the size test that follows drops such
  // a plot.
  const QRect plot = sideBySide ? QRect(textArea.right() + 1 + kMargin, inner.top(),
                                        inner.right() - textArea.right() - kMargin, inner.height())
                                : QRect(inner.left(), y, inner.width(), inner.bottom() - y + 1);
  if (plot.height() >= kSmallestPlot && plot.width() > 0) PaintPlot(painter, plot, live);
}

void TClockHealthPanel::PaintPlot(QPainter& painter, QRect plot, bool live) const {
  painter.fillRect(plot, kPlotGround);
  const double middle = plot.top() + plot.height() / 2.0;
  // One pixel is held back from each half, so that a bar at the full range stays within the plot.
  const double pixelsPerMs = (plot.height() / 2.0 - 1) / kPlotRangeMs;
  painter.setPen(QPen(kBandLine, 1, Qt::DashLine));
  for (const double ms : {-1.0, 1.0}) {
    // Pixels count downwards, so the offset is subtracted: an interval longer than the mean rises
    // above the middle line.
    const int at = static_cast<int>(std::lround(middle - ms * pixelsPerMs));
    painter.drawLine(plot.left(), at, plot.right(), at);
  }
  painter.setPen(kMeanLine);
  painter.drawLine(plot.left(), static_cast<int>(std::lround(middle)), plot.right(),
                   static_cast<int>(std::lround(middle)));
  if (plot.height() >= kLabelledPlot) {
    QFont font = painter.font();
    font.setPixelSize(10);
    font.setBold(false);
    painter.setFont(font);
    // The labels stand outside the band, one above its upper line and one below its lower, which
    // leaves the space around the mean to the bars.
    const int above = static_cast<int>(std::lround(middle - pixelsPerMs));
    const int below = static_cast<int>(std::lround(middle + pixelsPerMs));
    painter.drawText(QRect(plot.left() + 2, above - 12, 40, 12), Qt::AlignLeft | Qt::AlignBottom,
                     "+1 ms");
    painter.drawText(QRect(plot.left() + 2, below, 40, 12), Qt::AlignLeft | Qt::AlignTop, "-1 ms");
  }

  // The newest interval at the right edge, one slot for each of the window's.
  const double slot = static_cast<double>(plot.width()) / TClockHealth::kWindow;
  // A pixel is left between bars where the slot allows it: a plot 400 wide has slots of 4.17 and
  // bars of 3, one 150 wide has slots of 1.56 and bars of 1 that may touch.
  const int barWidth = std::max(1, static_cast<int>(slot) - 1);
  // A window not yet full leaves its empty slots at the left: with 10 entries the first goes into
  // slot 86. `plotted` must not exceed kWindow, or this unsigned difference wraps.
  const std::size_t first = TClockHealth::kWindow - figures_.plotted;
  for (std::size_t i = 0; i < figures_.plotted; ++i) {
    // Each position is reckoned from the plot's edge and only then truncated, so the fractions of
    // a slot do not add up along the row.
    const int left = plot.left() + static_cast<int>((first + i) * slot);
    // A dropout carries a deviation of 0, so without this branch it would be drawn as an interval
    // exactly on the mean.
    if (figures_.dropout[i]) {
      painter.fillRect(QRect(left, plot.top(), barWidth, plot.height()), live ? kDropout : kAsleep);
      continue;
    }
    const double ms = figures_.deviationMs[i];
    const double shown = std::clamp(ms, -kPlotRangeMs, kPlotRangeMs);
    const int tip = static_cast<int>(std::lround(middle - shown * pixelsPerMs));
    const int base = static_cast<int>(std::lround(middle));
    // The colour goes by the unclamped deviation from the window's mean, while off clocks are
    // counted against the recent pace. After a change of tempo the bars outside the band therefore
    // need not match that count.
    const QColor colour = !live ? kAsleep : std::abs(ms) > 1.0 ? kOutsideBand : kWithinBand;
    // At least a pixel, so that an interval on the mean still shows where it stands.
    const int top = std::min(tip, base);
    const int height = std::max(1, std::abs(tip - base));
    painter.fillRect(QRect(left, top, barWidth, height), colour);
  }
}
