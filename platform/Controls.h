// Thin component wrappers over Qt widgets, with the behaviours the window's handlers rely on
// where Qt's own differ: a radio button or check box changed from code runs its click handler,
// a spin edit whose text is not a number reads as its minimum and takes any value when its
// bounds are equal, a scroll bar reports a change only when its position really changes.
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

#include "platform/Components.h"

class QAbstractButton;
class QListWidget;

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

 private:
  std::int32_t CheckValue(std::int32_t value) const;
  void ApplyRange();

  std::int32_t min_ = 0;
  std::int32_t max_ = 100;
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
  QListWidget& List() const;
  TListBox& owner_;
};

class TListBox : public TControl {
 public:
  TListBox(TComponent* owner, QWidget* parent);

  TListBoxItems& Items() { return items_; }
  const TListBoxItems& Items() const { return items_; }
  // Pixels per line; every line is drawn this high (16 by default).
  int ItemHeight() const { return item_height_; }
  void SetItemHeight(int pixels);
  // The outer height in pixels, border included.
  int Height() const;
  void SetHeight(int pixels);

 private:
  friend class TListBoxItems;
  TListBoxItems items_{*this};
  int item_height_ = 16;
};

}  // namespace plat
