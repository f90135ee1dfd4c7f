// SPDX-License-Identifier: GPL-2.0-or-later
// Where a control of the window stands as its parent departs from the design size: the anchors'
// rules up to and below the design size, the extra width shared out beyond it.
#include "app/AnchorLayout.h"

#include <gtest/gtest.h>

#include <QWidget>

#include "support/QtTestApp.h"

namespace {

constexpr QSize kDesign(1000, 600);

TEST(AnchorLayoutTest, TheAnchorsAndTheGrowthPlaceEachControl) {
  struct Case {
    const char* name;
    QRect design;
    unsigned anchors;
    TGrowth growth;
    QSize parent;
    QRect expected;
  };
  const QRect d(100, 50, 200, 40);
  const Case cases[] = {
      {"at the design size nothing moves", d, kAllSides, TGrowth::kNone, kDesign, d},
      {"left and top keep their distances", d, kLeftTop, TGrowth::kNone, {700, 400}, d},
      {"right and bottom follow those edges",
       d,
       akRight | akBottom,
       TGrowth::kNone,
       {700, 400},
       {-200, -150, 200, 40}},
      {"anchored both ways it stretches",
       d,
       kAllSides,
       TGrowth::kNone,
       {1100, 650},
       {100, 50, 300, 90}},
      {"anchored to neither it keeps its place centred",
       d,
       0,
       TGrowth::kNone,
       {1100, 700},
       {150, 100, 200, 40}},
      {"squeezed below nothing it is gone, never negative",
       d,
       kAllSides,
       TGrowth::kNone,
       {700, 500},
       {100, 50, 0, 0}},
      {"the first column takes half the extra",
       d,
       kLeftTop,
       TGrowth::kFirstHalf,
       {1301, 600},
       {100, 50, 350, 40}},
      {"the second moves by that half and takes the rest",
       d,
       kLeftTop,
       TGrowth::kSecondHalf,
       {1301, 600},
       {250, 50, 351, 40}},
      {"what stands right of both moves by the whole",
       d,
       kLeftTop,
       TGrowth::kAfterBoth,
       {1301, 600},
       {401, 50, 200, 40}},
      {"below the design width there is no growth",
       d,
       kLeftTop,
       TGrowth::kSecondHalf,
       {800, 600},
       d},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TAnchorLayout::Arrange(c.design, c.anchors, c.growth, kDesign, c.parent), c.expected);
  }
}

// The layout applies the arrangement inside the parent's contents (inside a panel's frame).
TEST(AnchorLayoutTest, TheLayoutPlacesItsWidgetsInsideTheParentsContents) {
  testsupport::EnsureQtApp();
  QWidget parent;
  auto* layout = new TAnchorLayout(&parent, kDesign);  // the parent owns it
  auto* child = new QWidget;                           // the parent owns it once placed
  layout->Place(child, QRect(100, 50, 200, 40), kAllSides);
  parent.setContentsMargins(3, 4, 0, 0);
  parent.resize(903, 604);
  layout->activate();
  parent.show();
  QCoreApplication::processEvents();
  EXPECT_EQ(child->parentWidget(), &parent);
  EXPECT_EQ(child->geometry(), QRect(103, 54, 100, 40));
}

}  // namespace
