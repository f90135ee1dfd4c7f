// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/Controls.h"

#include <QAbstractItemView>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFontInfo>
#include <QFrame>
#include <QGlyphRun>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QRawFont>
#include <QRegion>
#include <QScrollBar>
#include <QSpinBox>
#include <QStaticText>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QTimer>
#include <QtMath>
#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "platform/Application.h"

namespace plat {

namespace {

QString ToQt(const std::string& text) {
  return QString::fromStdString(text);
}
std::string FromQt(const QString& text) {
  return text.toStdString();
}
// A drop-down entry's text as it was given (see TComboBoxItems::Add).
std::string ItemBytes(const QComboBox& combo, int index) {
  const QVariant bytes = combo.itemData(index);
  return bytes.isValid() ? bytes.toByteArray().toStdString() : FromQt(combo.itemText(index));
}

// A whole number in int32 range, with optional sign and surrounding blanks; anything else is
// not a number.
bool ParseWholeNumber(std::string_view text, std::int32_t& value) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return false;
  text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
  if (text.front() == '+') {
    text.remove_prefix(1);  // from_chars takes '-' only
    if (text.empty() || text.front() == '-') return false;
  }
  std::int32_t parsed = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (error != std::errc() || end != text.data() + text.size()) return false;
  value = parsed;
  return true;
}

// Plain decimal text in the C locale, the form that Value() reads back; Qt's own text puts group
// separators into -2147483648. Opens up the line edit, where the typed text lives.
class SpinBox : public QSpinBox {
 public:
  SpinBox() { setLocale(QLocale::c()); }
  using QSpinBox::lineEdit;
  QString textFromValue(int value) const override { return QString::number(value); }
};

std::out_of_range ListIndexError(int index) {
  return std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
}

// Every entry of the opened list drawn at one height, whatever the style's own menu-like
// delegate would choose.
class FixedHeightDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  int height = 16;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(height);
    return size;
  }
};

// QFrame draws boxes and frames well but draws its lines through the middle of its rectangle;
// the bevel's lines run along one edge.
class BevelFrame : public QFrame {
 public:
  TBevelShape shape = bsBox;
  TBevelStyle style = bsLowered;

 protected:
  void paintEvent(QPaintEvent* event) override {
    if (shape == bsBox || shape == bsFrame) {
      QFrame::paintEvent(event);
      return;
    }
    if (shape == bsSpacer) return;
    // A groove: the shadow line outside, the highlight line inside; a raised bevel swaps them.
    QColor outer = palette().color(QPalette::Dark);
    QColor inner = palette().color(QPalette::Light);
    if (style == bsRaised) std::swap(outer, inner);
    QPainter painter(this);
    const int w = width();
    const int h = height();
    switch (shape) {
      case bsTopLine:
        painter.fillRect(0, 0, w, 1, outer);
        painter.fillRect(0, 1, w, 1, inner);
        break;
      case bsBottomLine:
        painter.fillRect(0, h - 2, w, 1, outer);
        painter.fillRect(0, h - 1, w, 1, inner);
        break;
      case bsLeftLine:
        painter.fillRect(0, 0, 1, h, outer);
        painter.fillRect(1, 0, 1, h, inner);
        break;
      case bsRightLine:
        painter.fillRect(w - 2, 0, 1, h, outer);
        painter.fillRect(w - 1, 0, 1, h, inner);
        break;
      default:
        break;
    }
  }
};

}  // namespace

// ---- TControl

TControl::TControl(TComponent* owner, QWidget* parent, std::unique_ptr<QWidget> widget)
    : TComponent(owner) {
  if (parent != nullptr) {
    widget->setParent(parent);
    // A child added to a form already on the screen stays hidden until shown.
    if (parent->isVisible()) widget->show();
  }
  widget_ = widget.release();  // Qt's parent, or our destructor, deletes it
}

TControl::~TControl() {
  if (widget_ == nullptr) return;  // the form's widget went first and took ours with it
  // Nothing the widget emits while it goes may reach this half-destroyed control.
  widget_->disconnect();
  std::unique_ptr<QWidget> doomed(widget_.data());
}

QWidget& TControl::Ref() const {
  if (widget_ == nullptr) throw std::logic_error("The control's window has been destroyed");
  return *widget_;
}

bool TControl::Enabled() const {
  return !Ref().testAttribute(Qt::WA_ForceDisabled);
}
void TControl::SetEnabled(bool enabled) {
  Ref().setEnabled(enabled);
}

bool TControl::Visible() const {
  const QWidget& w = Ref();
  // Hidden only when hidden on purpose; a child of a form not yet shown still counts as visible.
  return !(w.testAttribute(Qt::WA_WState_ExplicitShowHide) &&
           w.testAttribute(Qt::WA_WState_Hidden));
}
void TControl::SetVisible(bool visible) {
  Ref().setVisible(visible);
}

void TControl::Raise(const TNotifyEvent& handler) {
  TNotifyEvent copy = handler;
  if (!copy) return;
  Guard([&] { copy(this); });
}

// ---- TSpinEdit

TSpinEdit::TSpinEdit(TComponent* owner, QWidget* parent)
    : TControl(owner, parent, std::make_unique<SpinBox>()) {
  ApplyRange();
  As<QSpinBox>().setValue(0);
  // Typed text, and a value set from code or by the arrows (which Qt may write into the text
  // without a text signal).
  QObject::connect(As<SpinBox>().lineEdit(), &QLineEdit::textChanged,
                   [this](const QString&) { Raise(on_change_); });
  QObject::connect(&As<SpinBox>(), &QSpinBox::valueChanged, [this](int) { Raise(on_change_); });
}

void TSpinEdit::SetMinValue(std::int32_t value) {
  min_ = value;
  ApplyRange();
}

void TSpinEdit::SetMaxValue(std::int32_t value) {
  max_ = value;
  ApplyRange();
}

void TSpinEdit::ApplyRange() {
  // Without bounds the arrows and the validator must accept every int32.
  if (min_ < max_) {
    As<QSpinBox>().setRange(min_, max_);
  } else {
    As<QSpinBox>().setRange(std::numeric_limits<std::int32_t>::min(),
                            std::numeric_limits<std::int32_t>::max());
  }
}

std::int32_t TSpinEdit::CheckValue(std::int32_t value) const {
  if (min_ == max_) return value;
  if (value < min_) return min_;
  if (value > max_) return max_;
  return value;
}

std::int32_t TSpinEdit::Value() const {
  std::int32_t value = 0;
  if (!ParseWholeNumber(Text(), value)) return min_;
  // The edit may hold a number typed beyond the bounds that it has not corrected yet (it does
  // so when it loses focus); the handlers must never see it.
  return CheckValue(value);
}

void TSpinEdit::SetValue(std::int32_t value) {
  auto& box = As<SpinBox>();
  box.setValue(CheckValue(value));
  // setValue leaves a text that is not a number alone when the number does not change.
  if (box.lineEdit()->text() != box.textFromValue(box.value())) {
    box.lineEdit()->setText(box.textFromValue(box.value()));
  }
}

std::string TSpinEdit::Text() const {
  return FromQt(As<QSpinBox>().text());
}

void TSpinEdit::SetText(const std::string& text) {
  As<SpinBox>().lineEdit()->setText(ToQt(text));
}

// ---- TScrollBar

TScrollBar::TScrollBar(TComponent* owner, QWidget* parent)
    : TControl(owner, parent, std::make_unique<QScrollBar>(Qt::Horizontal)) {
  auto& bar = As<QScrollBar>();
  bar.setRange(min_, max_);
  bar.setSingleStep(1);
  bar.setPageStep(1);
  QObject::connect(&bar, &QScrollBar::valueChanged, [this](int) { Raise(on_change_); });
}

void TScrollBar::SetMin(std::int32_t value) {
  SetParams(value, max_, page_size_);
}
void TScrollBar::SetMax(std::int32_t value) {
  SetParams(min_, value, page_size_);
}
void TScrollBar::SetPageSize(std::int32_t value) {
  SetParams(min_, max_, value);
}

void TScrollBar::SetParams(std::int32_t min, std::int32_t max, std::int32_t page_size) {
  const std::int64_t span = std::int64_t{max} - min + 1;
  if (max < min || page_size < 0 || page_size > span) {
    throw std::out_of_range("Scroll bar property out of range");
  }
  min_ = min;
  max_ = max;
  page_size_ = page_size;
  auto& bar = As<QScrollBar>();
  bar.setPageStep(std::max(page_size, 1));
  // With a page, the last position shows the page ending at Max. Qt clamps the position and
  // emits valueChanged only if it moved.
  bar.setRange(min, page_size > 0 ? max - page_size + 1 : max);
}

std::int32_t TScrollBar::Position() const {
  return As<QScrollBar>().value();
}

void TScrollBar::SetPosition(std::int32_t value) {
  As<QScrollBar>().setValue(value);
}

// ---- TButtonControl

TButtonControl::TButtonControl(TComponent* owner, QWidget* parent,
                               std::unique_ptr<QAbstractButton> button)
    : TControl(owner, parent, std::move(button)) {}

QAbstractButton& TButtonControl::Button() const {
  return As<QAbstractButton>();
}

std::string TButtonControl::Caption() const {
  return FromQt(Button().text());
}
void TButtonControl::SetCaption(const std::string& caption) {
  Button().setText(ToQt(caption));
}

// ---- TRadioButton

TRadioButton::TRadioButton(TComponent* owner, QWidget* parent)
    : TButtonControl(owner, parent, std::make_unique<QRadioButton>()) {
  QObject::connect(&Button(), &QAbstractButton::toggled, [this](bool checked) {
    if (checked) RaiseClick();
  });
}

bool TRadioButton::Checked() const {
  return Button().isChecked();
}

void TRadioButton::SetChecked(bool checked) {
  auto& button = Button();
  if (checked || !button.isChecked()) {
    button.setChecked(checked);
    return;
  }
  // Qt keeps the checked button of an exclusive group checked; lift the group for a moment.
  button.setAutoExclusive(false);
  button.setChecked(false);
  button.setAutoExclusive(true);
}

// ---- TCheckBox

TCheckBox::TCheckBox(TComponent* owner, QWidget* parent)
    : TButtonControl(owner, parent, std::make_unique<QCheckBox>()) {
  QObject::connect(&Button(), &QAbstractButton::toggled, [this](bool) { RaiseClick(); });
}

bool TCheckBox::Checked() const {
  return Button().isChecked();
}
void TCheckBox::SetChecked(bool checked) {
  Button().setChecked(checked);
}

// ---- TButton, TBitBtn

TButton::TButton(TComponent* owner, QWidget* parent)
    : TButtonControl(owner, parent, std::make_unique<QPushButton>()) {
  QObject::connect(&Button(), &QAbstractButton::clicked, [this](bool) { RaiseClick(); });
}

void TButton::Click() {
  RaiseClick();
}

TBitBtn::TBitBtn(TComponent* owner, QWidget* parent) : TButton(owner, parent) {
  auto& button = As<QPushButton>();
  button.setIcon(button.style()->standardIcon(QStyle::SP_DialogOkButton));
}

// ---- TLabel

TLabel::TLabel(TComponent* owner, QWidget* parent)
    : TControl(owner, parent, std::make_unique<QLabel>()) {}

std::string TLabel::Caption() const {
  return FromQt(As<QLabel>().text());
}
void TLabel::SetCaption(const std::string& caption) {
  As<QLabel>().setText(ToQt(caption));
}

// ---- TListBox

class TListBox::LineView final : public QWidget {
 public:
  explicit LineView(int itemHeight) : item_height_(itemHeight) {
    setAttribute(Qt::WA_OpaquePaintEvent);  // every pixel of a drawing is drawn
  }

  int Count() const { return static_cast<int>(count_); }
  const std::string& Line(int index) const { return At(static_cast<std::size_t>(index)).text; }

  void Add(const std::string& line) {
    if (count_ == slots_.size()) Grow();
    Slot& slot = At(count_);
    slot.text.assign(line);  // into the room the slot's last line left: no allocation
    slot.laidOut = false;
    ++count_;
  }
  void Delete(int index) {
    if (index == 0) {
      head_ = (head_ + 1) % slots_.size();
    } else {
      for (auto i = static_cast<std::size_t>(index); i + 1 < count_; ++i) {
        std::swap(At(i), At(i + 1));
      }
    }
    --count_;
  }
  void Clear() {
    head_ = 0;
    count_ = 0;
  }
  void SetItemHeight(int pixels) {
    item_height_ = pixels;
    ink_.clear();
    update();
  }

  // Draws what changed: in each row, as far to the right as its text reaches now or reached at
  // the last drawing (a log's lines take a third of the width, a sysex's the whole); what lies
  // right of that stays as it was drawn, blank.
  void ShowChanges() {
    LayOutRows();
    ink_.resize(std::max(ink_.size(), static_cast<std::size_t>(VisibleRows())), 0);
    QRegion changed;
    for (int row = 0; row < static_cast<int>(ink_.size()); ++row) {
      int& ink = ink_[static_cast<std::size_t>(row)];
      const int now = InkNow(row);
      if (std::max(ink, now) > 0) changed += RowInk(row, std::max(ink, now));
      ink = now;  // once the region is drawn
    }
    while (!ink_.empty() && ink_.back() == 0) ink_.pop_back();
    update(changed);
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    QPainter painter(this);
    const QRegion& area = event->region();
    painter.fillRect(event->rect(), palette().color(QPalette::Base));  // clipped to `area`
    LayOutRows();
    const int visible = VisibleRows();
    ink_.resize(std::max(ink_.size(), static_cast<std::size_t>(visible)), 0);
    painter.setPen(palette().color(QPalette::Text));
    const int margin = Margin();
    const int top = TextTop();
    for (int row = 0; row < static_cast<int>(ink_.size()); ++row) {
      if (!area.intersects(RowInk(row, width()))) continue;
      if (row < visible) {
        const Slot& slot = At(static_cast<std::size_t>(row));
        const int y = row * item_height_ + top;
        if (slot.onGrid && !slot.elided) {
          run_.setRawData(slot.glyphs.data(), grid_.positions.data(),
                          static_cast<int>(slot.glyphs.size()));
          painter.drawGlyphRun(QPointF(margin, y), run_);
        } else {
          painter.drawStaticText(margin, y, slot.shown);
        }
      }
      // Only ever more here: a drawing may go to the screen or elsewhere (a grab), and what the
      // screen showed before outside `area` stays on it.
      int& ink = ink_[static_cast<std::size_t>(row)];
      ink = std::max(ink, InkNow(row));
    }
  }

  void changeEvent(QEvent* event) override {
    // A line laid out in another font would be drawn at the old one's widths.
    if (event->type() == QEvent::FontChange) {
      for (Slot& slot : slots_) slot.laidOut = false;
      grid_ = {};
    }
    QWidget::changeEvent(event);
  }

 private:
  static constexpr int kFirstOnGrid = 0x20;  // printable ASCII: what a monitor line is made of
  static constexpr int kLastOnGrid = 0x7E;
  static constexpr int kOnGrid = kLastOnGrid - kFirstOnGrid + 1;

  // The glyphs of printable ASCII in the widget's font, when the font sets them on a grid: each
  // at the same advance, every pair of them drawn as the text layout draws it (no kerning, no
  // ligature), which a monospaced font does. A line made of them is then drawn glyph by glyph
  // from this table, with no text layout: laying out and shaping each new line was most of
  // what the log cost under a flood.
  struct Grid {
    bool checked = false;
    bool usable = false;
    std::array<quint32, kOnGrid> glyphs{};
    qreal advance = 0;
    std::vector<QPointF> positions;  // glyph i of a line: i advances along the baseline
  };

  struct Slot {
    std::string text;
    bool laidOut = false;
    bool onGrid = false;          // drawn from the grid's glyphs
    std::vector<quint32> glyphs;  // the line's, on the grid
    QStaticText shown;            // the line laid out, when it is not on the grid or is cut
    qreal natural = 0;            // its advance, trailing blanks included as the views count it
    bool elided = false;          // shown is the line cut to `room`
    int room = 0;
  };

  Slot& At(std::size_t index) { return slots_[(head_ + index) % slots_.size()]; }
  const Slot& At(std::size_t index) const { return slots_[(head_ + index) % slots_.size()]; }

  void Grow() {
    std::vector<Slot> grown(std::max<std::size_t>(32, 2 * slots_.size()));
    for (std::size_t i = 0; i < count_; ++i) grown[i] = std::move(At(i));
    slots_ = std::move(grown);
    head_ = 0;
  }

  // Where Qt's item views put a row's text: a margin at each side, the line's height centred.
  int Margin() const {
    return style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1;
  }
  int TextTop() const { return (item_height_ - QFontMetrics(font()).height()) / 2; }
  int VisibleRows() const {
    if (item_height_ <= 0) return 0;
    // A row partly shown is drawn too.
    return std::min(Count(), (height() + item_height_ - 1) / item_height_);
  }
  // Where row `row`'s text may put ink, up to `right`: a glyph may reach past its advance, and
  // below its row into the next.
  QRect RowInk(int row, int right) const {
    const int top = std::min(0, TextTop());
    const int bottom = std::max(item_height_, TextTop() + QFontMetrics(font()).height());
    return QRect(0, row * item_height_ + top, right, bottom - top);
  }
  int InkNow(int row) const {
    if (row >= VisibleRows()) return 0;
    const Slot& slot = At(static_cast<std::size_t>(row));
    const qreal width = slot.elided ? slot.room : slot.natural;
    return Margin() + qCeil(width) + QFontMetrics(font()).maxWidth();
  }
  int InkBefore(int row) const {
    return row < static_cast<int>(ink_.size()) ? ink_[static_cast<std::size_t>(row)] : 0;
  }

  void LayOutRows() {
    const int rows = VisibleRows();
    if (rows == 0) return;
    if (!grid_.checked) CheckGrid();
    const QFontMetrics metrics(font());
    const int room = width() - 2 * Margin();
    for (int row = 0; row < rows; ++row) {
      Slot& slot = At(static_cast<std::size_t>(row));
      if (!slot.laidOut || (slot.natural > room) != slot.elided ||
          (slot.elided && slot.room != room)) {
        LayOut(slot, metrics, room);
      }
    }
  }

  // Lays the line out once; only a line too long for the room is laid out again, cut as the
  // item views cut it.
  void LayOut(Slot& slot, const QFontMetrics& metrics, int room) {
    slot.shown.setTextFormat(Qt::PlainText);
    if (!slot.laidOut) {
      slot.onGrid = grid_.usable && std::all_of(slot.text.begin(), slot.text.end(), [](char c) {
                      return c >= kFirstOnGrid && c <= kLastOnGrid;
                    });
      if (slot.onGrid) {
        slot.glyphs.resize(slot.text.size());  // within the capacity a line before left
        for (std::size_t i = 0; i < slot.text.size(); ++i) {
          slot.glyphs[i] = grid_.glyphs[static_cast<std::size_t>(slot.text[i] - kFirstOnGrid)];
        }
        if (grid_.positions.size() < slot.glyphs.size()) ExtendPositions(slot.glyphs.size());
        slot.natural = grid_.advance * static_cast<qreal>(slot.text.size());
      } else {
        slot.shown.setText(ToQt(slot.text));
        slot.shown.prepare(QTransform(), font());
        slot.natural = QFontMetricsF(font()).horizontalAdvance(slot.shown.text());
      }
      slot.elided = false;
      slot.laidOut = true;
    }
    if (slot.natural > room) {
      slot.shown.setText(metrics.elidedText(ToQt(slot.text), Qt::ElideRight, room));
      slot.shown.prepare(QTransform(), font());
      slot.elided = true;
      slot.room = room;
    } else if (slot.elided) {
      if (!slot.onGrid) {
        slot.shown.setText(ToQt(slot.text));
        slot.shown.prepare(QTransform(), font());
      }
      slot.elided = false;
    }
  }

  // Lays out every pair of the grid's characters once and keeps the table only if the layout
  // put each glyph where the table would.
  void CheckGrid() {
    grid_ = {};
    grid_.checked = true;
    if (!QFontInfo(font()).fixedPitch()) return;
    QString pairs;
    pairs.reserve(2 * kOnGrid * kOnGrid);
    for (int a = kFirstOnGrid; a <= kLastOnGrid; ++a) {
      for (int b = kFirstOnGrid; b <= kLastOnGrid; ++b) {
        pairs += QLatin1Char(static_cast<char>(a));
        pairs += QLatin1Char(static_cast<char>(b));
      }
    }
    QTextLayout layout(pairs, font());
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const QList<QGlyphRun> runs = layout.glyphRuns();
    if (runs.size() != 1) return;
    const QList<quint32> glyphs = runs.front().glyphIndexes();
    const QList<QPointF> at = runs.front().positions();
    if (glyphs.size() != pairs.size() || at.size() != pairs.size() || at.front().x() != 0) return;
    const qreal advance = at[1].x();
    const qreal baseline = at.front().y();
    if (advance <= 0) return;
    std::array<bool, kOnGrid> seen{};
    for (qsizetype i = 0; i < pairs.size(); ++i) {
      if (at[i] != QPointF(static_cast<qreal>(i) * advance, baseline)) return;
      const auto c = static_cast<std::size_t>(pairs[i].unicode() - kFirstOnGrid);
      if (seen[c] && grid_.glyphs[c] != glyphs[i]) return;
      seen[c] = true;
      grid_.glyphs[c] = glyphs[i];
    }
    grid_.advance = advance;
    grid_.positions.assign(1, QPointF(0, baseline));
    run_.setRawFont(runs.front().rawFont());
    grid_.usable = true;
  }

  void ExtendPositions(std::size_t count) {
    const qreal baseline = grid_.positions.front().y();
    for (std::size_t i = grid_.positions.size(); i < count; ++i) {
      grid_.positions.emplace_back(static_cast<qreal>(i) * grid_.advance, baseline);
    }
  }

  int item_height_;
  std::vector<int> ink_;  // per row: how far right text may stand on the screen
  Grid grid_;
  QGlyphRun run_;  // the grid's font; each row's glyphs go in only to be drawn
  std::vector<Slot> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

TListBox::LineView& TListBox::View() const {
  return As<LineView>();
}

int TListBoxItems::Add(const std::string& line) {
  TListBox::LineView& view = owner_.View();
  owner_.HoldRepaint();
  view.Add(line);
  return view.Count() - 1;
}

void TListBoxItems::Delete(int index) {
  TListBox::LineView& view = owner_.View();
  if (index < 0 || index >= view.Count()) throw ListIndexError(index);
  owner_.HoldRepaint();
  view.Delete(index);
}

void TListBoxItems::Clear() {
  owner_.HoldRepaint();
  owner_.View().Clear();
}

int TListBoxItems::Count() const {
  return owner_.View().Count();
}

std::string TListBoxItems::Strings(int index) const {
  const TListBox::LineView& view = owner_.View();
  if (index < 0 || index >= view.Count()) throw ListIndexError(index);
  return view.Line(index);
}

TListBox::TListBox(TComponent* owner, QWidget* parent)
    : TControl(owner, parent, std::make_unique<LineView>(16)) {
  repaint_timer_ = new QTimer(&View());  // the widget owns it
  repaint_timer_->setSingleShot(true);
  repaint_timer_->setTimerType(Qt::CoarseTimer);
  QObject::connect(repaint_timer_, &QTimer::timeout, [this] { Repaint(); });
}

TListBox::~TListBox() {
  // The timer goes with the widget, which may outlive this control under its parent: no
  // drawing may reach the control any more.
  if (repaint_timer_ != nullptr) repaint_timer_->disconnect();
}

void TListBox::HoldRepaint() {
  View();                                  // throws once the window is gone
  if (repaint_timer_->isActive()) return;  // already held: drawn when the time is up
  repaint_timer_->start(repaint_interval_);
}

void TListBox::Repaint() {
  View().ShowChanges();
}

void TListBox::SetRepaintInterval(int milliseconds) {
  repaint_interval_ = std::max(0, milliseconds);
  if (repaint_timer_ != nullptr && repaint_timer_->isActive()) {
    repaint_timer_->start(repaint_interval_);
  }
}

void TListBox::SetItemHeight(int pixels) {
  item_height_ = pixels;
  View().SetItemHeight(pixels);
}

int TListBox::Height() const {
  return Ref().height();
}
void TListBox::SetHeight(int pixels) {
  Ref().resize(Ref().width(), pixels);
}

// ---- TComboBox

QComboBox& TComboBoxItems::Combo() const {
  return owner_.As<QComboBox>();
}

int TComboBoxItems::Add(const std::string& text) {
  QComboBox& combo = Combo();
  const int selected = combo.currentIndex();
  // Shown decoded; kept as the bytes given, which a name that is not valid UTF-8 (a device's,
  // say) would not survive through the shown text.
  combo.addItem(ToQt(text), QByteArray::fromStdString(text));
  // Qt selects the first entry added to an empty list.
  if (combo.currentIndex() != selected) combo.setCurrentIndex(selected);
  return combo.count() - 1;
}

void TComboBoxItems::Clear() {
  Combo().clear();
}

int TComboBoxItems::Count() const {
  return Combo().count();
}

std::string TComboBoxItems::Strings(int index) const {
  QComboBox& combo = Combo();
  if (index < 0 || index >= combo.count()) throw ListIndexError(index);
  return ItemBytes(combo, index);
}

TComboBox::TComboBox(TComponent* owner, QWidget* parent)
    : TControl(owner, parent, std::make_unique<QComboBox>()) {
  auto& combo = As<QComboBox>();
  combo.setEditable(false);
  auto delegate = std::make_unique<FixedHeightDelegate>(&combo);  // the combo box owns it
  delegate->height = item_height_;
  combo.setItemDelegate(delegate.release());
  // activated is the user's pick alone; currentIndexChanged would also report code's changes.
  QObject::connect(&combo, &QComboBox::activated, [this](int) { Raise(on_change_); });
}

int TComboBox::ItemIndex() const {
  return As<QComboBox>().currentIndex();
}

void TComboBox::SetItemIndex(int index) {
  auto& combo = As<QComboBox>();
  if (index < -1 || index >= combo.count()) throw ListIndexError(index);
  combo.setCurrentIndex(index);
}

std::string TComboBox::Text() const {
  const auto& combo = As<QComboBox>();
  const int index = combo.currentIndex();
  return index < 0 ? std::string() : ItemBytes(combo, index);
}

void TComboBox::SetItemHeight(int pixels) {
  item_height_ = pixels;
  auto& combo = As<QComboBox>();
  static_cast<FixedHeightDelegate*>(combo.itemDelegate())->height = pixels;
  // The list caches its rows' sizes.
  combo.view()->doItemsLayout();
}

// ---- TPanel, TBevel

TPanel::TPanel(TComponent* owner, QWidget* parent)
    : TControl(owner, parent, std::make_unique<QFrame>()) {
  auto& frame = As<QFrame>();
  frame.setFrameShape(QFrame::Panel);
  frame.setFrameShadow(QFrame::Raised);
  frame.setLineWidth(1);
}

TBevel::TBevel(TComponent* owner, QWidget* parent)
    : TControl(owner, parent, std::make_unique<BevelFrame>()) {
  // Beneath its siblings, as a drawn-only control: the controls it frames stay clickable.
  Ref().lower();
  Apply();
}

void TBevel::SetShape(TBevelShape shape) {
  shape_ = shape;
  Apply();
}

void TBevel::SetStyle(TBevelStyle style) {
  style_ = style;
  Apply();
}

void TBevel::Apply() {
  auto& frame = As<BevelFrame>();
  frame.shape = shape_;
  frame.style = style_;
  switch (shape_) {
    case bsBox:
      frame.setFrameShape(QFrame::Panel);
      break;
    case bsFrame:
      frame.setFrameShape(QFrame::Box);  // a box drawn with a shadow is the etched double line
      break;
    default:
      frame.setFrameShape(QFrame::NoFrame);  // the lines are drawn by the frame itself
      break;
  }
  frame.setFrameShadow(style_ == bsLowered ? QFrame::Sunken : QFrame::Raised);
  frame.setLineWidth(1);
  frame.setMidLineWidth(0);
  frame.update();
}

// ---- TMenuItem, TMainMenu

TMenuItem::TMenuItem(TComponent* owner) : TComponent(owner), action_(std::make_unique<QAction>()) {
  QObject::connect(action_.get(), &QAction::triggered, [this](bool) { Click(); });
}

TMenuItem::TMenuItem(TComponent* owner, QMenuBar* bar) : TMenuItem(owner) {
  bar_ = bar;
  is_root_ = true;
}

TMenuItem::~TMenuItem() {
  for (TMenuItem* item : items_) item->parent_ = nullptr;
  if (parent_ != nullptr) std::erase(parent_->items_, this);
  // The action first: deleting it takes it out of the menu that shows it, and it must be gone
  // before the sub-menu it points to.
  action_.reset();
  submenu_.reset();
}

std::string TMenuItem::Caption() const {
  return FromQt(action_->text());
}

void TMenuItem::SetCaption(const std::string& caption) {
  action_->setText(ToQt(caption));
  action_->setSeparator(caption == "-");
}

void TMenuItem::Click() {
  TNotifyEvent copy = on_click_;  // the handler may replace itself
  if (copy) Guard([&] { copy(this); });
}

QWidget& TMenuItem::Container() {
  if (is_root_) {
    if (bar_ == nullptr) throw std::logic_error("The control's window has been destroyed");
    return *bar_;
  }
  if (!submenu_) {
    submenu_ = std::make_unique<QMenu>();
    action_->setMenu(submenu_.get());
  }
  return *submenu_;
}

void TMenuItem::Add(TMenuItem* item) {
  if (item == nullptr) throw std::invalid_argument("No menu item");
  bool cycle = false;
  for (const TMenuItem* up = this; up != nullptr; up = up->parent_) cycle = cycle || up == item;
  if (item->parent_ != nullptr || item->is_root_ || cycle) {
    throw std::logic_error("Menu inserted twice");
  }
  Container().addAction(item->action_.get());
  item->parent_ = this;
  items_.push_back(item);
}

TMenuItem* TMenuItem::Items(int index) const {
  if (index < 0 || index >= Count()) throw ListIndexError(index);
  return items_[static_cast<std::size_t>(index)];
}

TMainMenu::TMainMenu(TComponent* owner, QWidget* parent)
    : TControl(owner, parent, std::make_unique<QMenuBar>()),
      // Not listed with the form: the root is part of the menu, not a component of the design.
      items_(nullptr, &As<QMenuBar>()) {}

TMainMenu::~TMainMenu() = default;

}  // namespace plat
