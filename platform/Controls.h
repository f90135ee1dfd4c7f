// SPDX-License-Identifier: GPL-2.0-or-later
// Thin component wrappers over Qt widgets, with the behaviours the window's handlers rely on
// where Qt's own differ: a radio button or check box changed from code runs its click handler,
// a spin edit whose text is not a number reads as its minimum and takes any value when its
// bounds are equal, a scroll bar reports a change only when its position really changes.
//
// A drop-down list runs its OnChange only for the user's pick; code that fills it or selects an
// entry runs nothing and leaves the selection where it put it. Panels and bevels arrange and
// frame other controls; the main menu is a menu bar with items that run OnClick.
//
// Each control is a component owned by the form and holds one widget. The widget is parented
// to the QWidget given at construction, so Qt deletes it with the form's widget; if the control
// goes first it deletes its widget itself. Either order is safe: the control tracks its widget
// with a QPointer. A control whose widget is gone throws std::logic_error from every property.
//
// Every handler a control raises, whether the user or code caused it, runs through the
// application's Guard: an exception ends at the error display and never reaches Qt or the code
// that changed the control. Handlers receive the control as sender. GUI thread only.
#pragma once

#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Components.h"

class QAbstractButton;
class QAction;
class QComboBox;
class QTimer;
class QMenu;
class QMenuBar;

namespace plat {

class TControl : public TComponent {
 public:
  ~TControl() override;

  // The widget, for placing it in the form's layout; null once Qt has deleted it.
  QWidget* Widget() const { return widget_.data(); }
  // The control's own flags: a control inside a hidden or disabled parent keeps its value.
  bool Enabled() const;
  void SetEnabled(bool enabled);
  bool Visible() const;
  void SetVisible(bool visible);

 protected:
  // Takes the widget: under `parent` Qt owns it, without a parent the control does.
  TControl(TComponent* owner, QWidget* parent, std::unique_ptr<QWidget> widget);
  QWidget& Ref() const;
  template <class W>
  W& As() const {
    return static_cast<W&>(Ref());
  }
  // Runs a handler the way the event loop must: through the guard, on a copy (the handler may
  // replace itself), with this control as sender.
  void Raise(const TNotifyEvent& handler);

 private:
  QPointer<QWidget> widget_;
};

// A whole-number edit with up/down arrows.
class TSpinEdit : public TControl {
 public:
  TSpinEdit(TComponent* owner, QWidget* parent);

  // Equal bounds mean no bounds: any int32 value is taken.
  std::int32_t MinValue() const { return min_; }
  void SetMinValue(std::int32_t value);
  std::int32_t MaxValue() const { return max_; }
  void SetMaxValue(std::int32_t value);
  // The number the text shows, kept within the bounds when there are bounds; a text that is
  // not a whole number (empty, letters, beyond int32) reads as MinValue.
  std::int32_t Value() const;
  // Clamped to the bounds when there are bounds.
  void SetValue(std::int32_t value);
  // The edit's text as typed, and a way to type one from code.
  std::string Text() const;
  void SetText(const std::string& text);
  // Runs whenever the text changes (typed, stepped or set from code), so Value may have.
  void SetOnChange(TNotifyEvent handler) { on_change_ = std::move(handler); }

 private:
  std::int32_t CheckValue(std::int32_t value) const;
  void ApplyRange();

  std::int32_t min_ = 0;
  std::int32_t max_ = 100;
  TNotifyEvent on_change_;
};

// A horizontal scroll bar. Position stays within Min .. Max (Max - PageSize + 1 with a page);
// OnChange runs only when the position really changes, whether the user or code moved it
// (including a move forced by new bounds).
class TScrollBar : public TControl {
 public:
  TScrollBar(TComponent* owner, QWidget* parent);

  std::int32_t Min() const { return min_; }
  std::int32_t Max() const { return max_; }
  std::int32_t PageSize() const { return page_size_; }
  // Bounds that would put Max below Min, or a page larger than the range, throw
  // std::out_of_range("Scroll bar property out of range") and change nothing.
  void SetMin(std::int32_t value);
  void SetMax(std::int32_t value);
  void SetPageSize(std::int32_t value);
  std::int32_t Position() const;
  // Clamped into the range.
  void SetPosition(std::int32_t value);
  const TNotifyEvent& OnChange() const { return on_change_; }
  void SetOnChange(TNotifyEvent handler) { on_change_ = std::move(handler); }

 private:
  void SetParams(std::int32_t min, std::int32_t max, std::int32_t page_size);

  std::int32_t min_ = 0;
  std::int32_t max_ = 100;
  std::int32_t page_size_ = 0;
  TNotifyEvent on_change_;
};

// The controls on a push, radio or check button: a caption and a click handler.
class TButtonControl : public TControl {
 public:
  std::string Caption() const;
  void SetCaption(const std::string& caption);
  const TNotifyEvent& OnClick() const { return on_click_; }
  void SetOnClick(TNotifyEvent handler) { on_click_ = std::move(handler); }

 protected:
  TButtonControl(TComponent* owner, QWidget* parent, std::unique_ptr<QAbstractButton> button);
  QAbstractButton& Button() const;
  void RaiseClick() { Raise(on_click_); }

 private:
  TNotifyEvent on_click_;
};

// Radio buttons with the same parent widget form one group: checking one unchecks the others.
// A button that becomes checked, by a click or from code, runs its OnClick; unchecking runs
// nothing, and clicking the checked button again runs nothing. (A form sets its design-time
// Checked before it assigns OnClick, as the stored design did.)
class TRadioButton : public TButtonControl {
 public:
  TRadioButton(TComponent* owner, QWidget* parent);

  bool Checked() const;
  // Unchecking from code is allowed (Qt refuses it for the checked button of a group).
  void SetChecked(bool checked);
};

// OnClick runs whenever Checked changes: on a user click and on SetChecked with a new value
// (as the old class library did); SetChecked with the current value runs nothing.
class TCheckBox : public TButtonControl {
 public:
  TCheckBox(TComponent* owner, QWidget* parent);

  bool Checked() const;
  void SetChecked(bool checked);
};

class TButton : public TButtonControl {
 public:
  TButton(TComponent* owner, QWidget* parent);

  // Performs a click from code (the hotkey's path): runs OnClick as a mouse click does,
  // through the guard, whether or not the button is enabled.
  void Click();
};

// A button with the standard OK glyph; the window uses it as a beat indicator.
class TBitBtn : public TButton {
 public:
  TBitBtn(TComponent* owner, QWidget* parent);
};

class TLabel : public TControl {
 public:
  TLabel(TComponent* owner, QWidget* parent);

  std::string Caption() const;
  void SetCaption(const std::string& caption);
};

class TListBox;

// The lines of a list box. An index out of range throws
// std::out_of_range("List index out of bounds (N)").
class TListBoxItems {
 public:
  explicit TListBoxItems(TListBox& owner) : owner_(owner) {}
  TListBoxItems(const TListBoxItems&) = delete;
  TListBoxItems& operator=(const TListBoxItems&) = delete;

  // Appends at the bottom; returns the new line's index.
  int Add(const std::string& line);
  void Delete(int index);
  void Clear();
  int Count() const;
  std::string Strings(int index) const;

 private:
  TListBox& owner_;
};

// A list of lines that may change ten thousand times a second (the event log), drawn as a
// plain list: one line a row of ItemHeight pixels from the top, left-aligned and centred in its
// row, in the widget's font and its palette's Text colour on its Base colour, a line too long
// for the width cut with an ellipsis; no scroll bar, no selection, no focus. The lines are kept
// by the list itself, in a ring: a line deleted at the top costs nothing and a line added at the
// bottom is copied into a slot one gone before left, so a change is no more than that. Only the
// rows that show are drawn, each only as far as its text reaches now or did before; a line is
// laid out once, the first time it is drawn, and kept laid out while it stays, whichever row it
// moves to (in a monospaced font a line of printable ASCII, as the log's are, needs no layout at
// all: its glyphs come from a table made for the font). It looks as Qt's own list of the same
// lines in the same font and colours, pixel for pixel.
//
// Changes are shown together: the first change holds the list's drawing for RepaintInterval
// milliseconds, and the list is drawn once, with every line as it then stands, when that time
// is up. Drawing the list after every change kept the GUI thread busy laying out and drawing
// lines that no one can read at that pace, and a beat clock that came in meanwhile waited for
// it. The lines themselves change at once: Count and Strings always tell the list as it is.
class TListBox : public TControl {
 public:
  TListBox(TComponent* owner, QWidget* parent);
  ~TListBox() override;

  TListBoxItems& Items() { return items_; }
  const TListBoxItems& Items() const { return items_; }
  // Pixels per line; every line is drawn this high (16 by default).
  int ItemHeight() const { return item_height_; }
  void SetItemHeight(int pixels);
  // The outer height in pixels.
  int Height() const;
  void SetHeight(int pixels);
  // How long the first change after a drawing holds the next one, in milliseconds (40 by
  // default: 25 drawings a second at most). A change of the interval while a drawing is held
  // counts from now.
  int RepaintInterval() const { return repaint_interval_; }
  void SetRepaintInterval(int milliseconds);

 private:
  friend class TListBoxItems;
  class LineView;
  LineView& View() const;
  void HoldRepaint();
  void Repaint();

  TListBoxItems items_{*this};
  int item_height_ = 16;
  int repaint_interval_ = 40;
  QPointer<QTimer> repaint_timer_;  // a child of the list's widget, gone with it
};

class TComboBox;

// The entries of a drop-down list. An index out of range throws
// std::out_of_range("List index out of bounds (N)").
class TComboBoxItems {
 public:
  explicit TComboBoxItems(TComboBox& owner) : owner_(owner) {}
  TComboBoxItems(const TComboBoxItems&) = delete;
  TComboBoxItems& operator=(const TComboBoxItems&) = delete;

  // Appends at the end; returns the new entry's index. The selection stays as it was, also in
  // an empty list (where Qt would select the new entry).
  int Add(const std::string& text);
  // Empties the list, which leaves nothing selected.
  void Clear();
  int Count() const;
  // The entry's text as Add was given it, byte for byte (the list shows it decoded as UTF-8).
  std::string Strings(int index) const;

 private:
  QComboBox& Combo() const;
  TComboBox& owner_;
};

// A drop-down list: the user picks an entry, and there is no free text.
// OnChange runs for the user's pick only (mouse, keys or wheel; also when the user picks the
// entry already selected), never for Items().Add, Clear or SetItemIndex: a handler that fills or
// selects from code must not start itself again.
class TComboBox : public TControl {
 public:
  TComboBox(TComponent* owner, QWidget* parent);

  TComboBoxItems& Items() { return items_; }
  const TComboBoxItems& Items() const { return items_; }
  // The selected entry's index, -1 when nothing is selected.
  int ItemIndex() const;
  // -1 clears the selection; another index outside the list throws std::out_of_range
  // ("List index out of bounds (N)") and changes nothing.
  void SetItemIndex(int index);
  // The selected entry's text as Items().Add was given it; empty when nothing is selected.
  std::string Text() const;
  // Pixels per entry in the opened list (16 by default).
  int ItemHeight() const { return item_height_; }
  void SetItemHeight(int pixels);
  const TNotifyEvent& OnChange() const { return on_change_; }
  void SetOnChange(TNotifyEvent handler) { on_change_ = std::move(handler); }

 private:
  friend class TComboBoxItems;
  TComboBoxItems items_{*this};
  int item_height_ = 16;
  TNotifyEvent on_change_;
};

// A raised panel that holds other controls: create them with Widget() as their parent. Radio
// buttons on one panel form one group.
class TPanel : public TControl {
 public:
  TPanel(TComponent* owner, QWidget* parent);
};

enum TBevelShape { bsBox, bsFrame, bsTopLine, bsBottomLine, bsLeftLine, bsRightLine, bsSpacer };
enum TBevelStyle { bsLowered, bsRaised };

// A frame or a line drawn in the bevel's rectangle: bsBox a sunken (or raised) panel, bsFrame an
// etched frame, the lines a two-pixel groove along that edge of the rectangle. A bevel is drawn
// beneath the controls that share its parent, so it never covers the controls it frames.
class TBevel : public TControl {
 public:
  TBevel(TComponent* owner, QWidget* parent);

  TBevelShape Shape() const { return shape_; }
  void SetShape(TBevelShape shape);
  TBevelStyle Style() const { return style_; }
  void SetStyle(TBevelStyle style);

 private:
  void Apply();

  TBevelShape shape_ = bsBox;
  TBevelStyle style_ = bsLowered;
};

// One entry of a menu: a caption ("E&xit": the ampersand marks the access key, which is
// underlined; "-" alone makes the item a separator line) and OnClick, run through the guard
// with the item as sender. An item that holds
// sub-items opens them instead of clicking. Items are components owned by the form; an item
// may go before or after the menu or item that holds it.
class TMenuItem : public TComponent {
 public:
  explicit TMenuItem(TComponent* owner);
  ~TMenuItem() override;

  std::string Caption() const;
  void SetCaption(const std::string& caption);
  const TNotifyEvent& OnClick() const { return on_click_; }
  void SetOnClick(TNotifyEvent handler) { on_click_ = std::move(handler); }
  // Runs OnClick as the user's click does.
  void Click();

  // Appends a sub-item. An item that is already in a menu, or that holds this one, throws
  // std::logic_error("Menu inserted twice").
  void Add(TMenuItem* item);
  int Count() const { return static_cast<int>(items_.size()); }
  // Throws std::out_of_range for an index outside 0 .. Count() - 1.
  TMenuItem* Items(int index) const;
  // The item that holds this one (for a top-level item, the main menu's Items()); null for an
  // item in no menu.
  TMenuItem* Parent() const { return parent_; }

  // What Qt shows for the item, for the form and for tests.
  QAction* Action() const { return action_.get(); }

 private:
  friend class TMainMenu;
  // The root of a main menu: its sub-items are the entries of the bar.
  TMenuItem(TComponent* owner, QMenuBar* bar);
  QWidget& Container();

  std::unique_ptr<QAction> action_;
  std::unique_ptr<QMenu> submenu_;  // made with the first sub-item
  QPointer<QMenuBar> bar_;          // the root's container
  bool is_root_ = false;
  TMenuItem* parent_ = nullptr;
  std::vector<TMenuItem*> items_;
  TNotifyEvent on_click_;
};

// A window's main menu: a menu bar, which the form places at the top of its window (Widget()),
// with the top-level items added to Items().
class TMainMenu : public TControl {
 public:
  TMainMenu(TComponent* owner, QWidget* parent);
  ~TMainMenu() override;

  TMenuItem& Items() { return items_; }

 private:
  TMenuItem items_;
};

}  // namespace plat
