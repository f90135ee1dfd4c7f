// SPDX-License-Identifier: GPL-2.0-or-later
#include "app/AnchorLayout.h"

#include <QWidget>
#include <QWidgetItem>
#include <algorithm>

#include "platform/Controls.h"

namespace {

// How far a control moves and how much it grows for `extra` pixels beyond the design width.
std::pair<int, int> Share(TGrowth growth, int extra) {
  switch (growth) {
    case TGrowth::kFirstHalf:
      return {0, extra / 2};
    case TGrowth::kSecondHalf:
      // The odd pixel goes to the second column: 101 extra pixels let the first grow by 50 while
      // the second moves by 50 and grows by 51, so the gap between them holds and the right edge
      // moves by the full 101.
      return {extra / 2, extra - extra / 2};
    case TGrowth::kAfterBoth:
      return {extra, 0};
    case TGrowth::kNone:
      break;
  }
  return {0, 0};
}

// Works on one axis, horizontal or vertical alike. `delta` is negative in a parent smaller than
// its design, so the length returned can fall below zero; Arrange clamps it.
std::pair<int, int> Span(int start, int length, int delta, bool near, bool far) {
  if (near && far) return {start, length + delta};
  if (far) return {start + delta, length};
  if (near) return {start, length};
  return {start + delta / 2, length};  // anchored to neither edge: keeps its place centred
}

}  // namespace

TAnchorLayout::TAnchorLayout(QWidget* parent, QSize design) : QLayout(parent), design_(design) {
  setContentsMargins(0, 0, 0, 0);
  setSpacing(0);
}

TAnchorLayout::~TAnchorLayout() {
  // Deleting an item leaves its widget alone, which belongs to the parent widget. An item handed
  // out by takeAt has left the list, so it is not deleted twice.
  for (Entry& entry : entries_) delete entry.item;
}

void TAnchorLayout::Place(QWidget* widget, QRect design, unsigned anchors, TGrowth growth) {
  addChildWidget(widget);
  entries_.push_back({new QWidgetItem(widget), design, anchors, growth});
  invalidate();
}

QRect TAnchorLayout::Arrange(QRect d, unsigned anchors, TGrowth growth, QSize design, QSize size) {
  const int dx = size.width() - design.width();
  const int dy = size.height() - design.height();
  auto [left, width] = Span(d.left(), d.width(), dx, anchors & akLeft, anchors & akRight);
  // Growth adds to what the anchors gave, and the clamp keeps it out of a narrowed parent. A
  // left-anchored kSecondHalf control at 200, 100 wide, in a parent grown from 400 to 500 ends up
  // at 250, 150 wide.
  const auto [moveBy, growBy] = Share(growth, std::max(0, dx));
  left += moveBy;
  width += growBy;
  const auto [top, height] = Span(d.top(), d.height(), dy, anchors & akTop, anchors & akBottom);
  return {left, top, std::max(0, width), std::max(0, height)};
}

void TAnchorLayout::addItem(QLayoutItem* item) {
  entries_.push_back({item, item->geometry(), kLeftTop, TGrowth::kNone});
}

int TAnchorLayout::count() const {
  return static_cast<int>(entries_.size());
}

QLayoutItem* TAnchorLayout::itemAt(int index) const {
  return index >= 0 && index < count() ? entries_[static_cast<std::size_t>(index)].item : nullptr;
}

QLayoutItem* TAnchorLayout::takeAt(int index) {
  if (index < 0 || index >= count()) return nullptr;
  QLayoutItem* item = entries_[static_cast<std::size_t>(index)].item;
  entries_.erase(entries_.begin() + index);
  return item;
}

void TAnchorLayout::setGeometry(const QRect& rect) {
  // The base class stores the rectangle, which geometry() then returns.
  QLayout::setGeometry(rect);
  for (const Entry& entry : entries_) {
    QWidget* widget = entry.item->widget();
    if (widget == nullptr) continue;
    // The widget's own geometry, not the item's: an item would hold the widget at its minimum
    // size instead of clipping it.
    widget->setGeometry(Arrange(entry.design, entry.anchors, entry.growth, design_, rect.size())
                            .translated(rect.topLeft()));
  }
}

TAnchorLayout& Anchors(QWidget* parent) {
  // The cast is unchecked: the parent must already have a TAnchorLayout as its layout.
  return *static_cast<TAnchorLayout*>(parent->layout());
}

void Place(plat::TControl* control, int left, int top, int width, int height, unsigned anchors,
           TGrowth growth) {
  QWidget* widget = control->Widget();
  Anchors(widget->parentWidget()).Place(widget, QRect(left, top, width, height), anchors, growth);
}
