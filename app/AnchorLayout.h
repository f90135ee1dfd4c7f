// SPDX-License-Identifier: GPL-2.0-or-later
// How the window's controls keep their places when the window is resized: each control has
// its design rectangle and the parent's edges it is anchored to, as the window's design gives
// them, and a window wider than the design shares its extra width out by a rule of its own.
//
// Up to the design size the layout is the design's: an edge anchored to the parent's edge
// keeps its distance to it, a control anchored to both stretches, one anchored to neither keeps
// its place centred. Nothing is squeezed: the layout asks for no minimum size, so the window may
// become smaller than its design and what does not fit is clipped at the window's edge. GUI
// thread only.
#pragma once

#include <QLayout>
#include <QRect>
#include <QSize>
#include <utility>
#include <vector>

class QWidget;
class QLayoutItem;

namespace plat {
class TControl;
}

// Which edges of its parent a control keeps its distance to when the parent is resized.
enum TAnchor : unsigned { akLeft = 1, akTop = 2, akRight = 4, akBottom = 8 };
inline constexpr unsigned kLeftTop = akLeft | akTop;
inline constexpr unsigned kTopRight = akTop | akRight;
inline constexpr unsigned kLeftBottom = akLeft | akBottom;
inline constexpr unsigned kAllSides = akLeft | akTop | akRight | akBottom;

// How a control shares in the width the parent has beyond its design width (none below it, so
// the design stays as it is up to the design size): two columns side by side each take half,
// the first growing at its right edge, the second moving by the first's share and growing by
// the rest; a control to the right of both moves by the whole.
enum class TGrowth { kNone, kFirstHalf, kSecondHalf, kAfterBoth };

// The layout of one parent widget whose design size is `design`. The parent owns it (Qt's
// layout ownership); the layout owns the items it made for its widgets.
class TAnchorLayout : public QLayout {
 public:
  TAnchorLayout(QWidget* parent, QSize design);
  ~TAnchorLayout() override;

  // Adds a child of the parent at its design rectangle, with its anchors and its growth.
  void Place(QWidget* widget, QRect design, unsigned anchors, TGrowth growth = TGrowth::kNone);

  // Where a control with these design settings stands in a parent of `size` whose design size
  // is `design`, relative to the parent's contents. Pure; what setGeometry applies.
  static QRect Arrange(QRect designRect, unsigned anchors, TGrowth growth, QSize design,
                       QSize size);

  void addItem(QLayoutItem* item) override;
  int count() const override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  QSize sizeHint() const override { return design_; }
  QSize minimumSize() const override { return {0, 0}; }
  void setGeometry(const QRect& rect) override;

 private:
  struct Entry {
    QLayoutItem* item;
    QRect design;
    unsigned anchors;
    TGrowth growth;
  };

  QSize design_;
  std::vector<Entry> entries_;
};

// The anchor layout of a parent that has one.
TAnchorLayout& Anchors(QWidget* parent);

// Places the control in its parent widget's anchor layout.
void Place(plat::TControl* control, int left, int top, int width, int height, unsigned anchors,
           TGrowth growth = TGrowth::kNone);
