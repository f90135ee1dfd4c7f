// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/Application.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <QThread>
#include <algorithm>
#include <cassert>
#include <cstdio>

namespace plat {

namespace {

bool OnGuiThread() {
  QCoreApplication* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

QString RepeatedText(const std::string& message, int count) {
  QString text = QString::fromStdString(message);
  if (count > 1) text += QStringLiteral("\n\n(%1 times)").arg(count);
  return text;
}

constexpr Qt::TextInteractionFlags kSelectableText =
    Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard;

}  // namespace

struct TErrorBoxes::Box {
  std::string message;
  int count = 1;
  QPointer<QMessageBox> box;

  bool Open() const { return box != nullptr && box->isVisible(); }
};

TErrorBoxes::TErrorBoxes() = default;

TErrorBoxes::~TErrorBoxes() {
  // Widgets may only be deleted while the QApplication lives; at program exit it may be gone
  // already, and then the boxes went with the windowing system.
  if (QApplication::instance() == nullptr) return;
  for (const auto& b : boxes_) delete b->box.data();
}

void TErrorBoxes::Show(const std::string& message) {
  Prune();
  auto it = std::find_if(boxes_.begin(), boxes_.end(),
                         [&](const auto& b) { return b->message == message && b->Open(); });
  if (it != boxes_.end()) {
    Box& b = **it;
    ++b.count;
    b.box->setText(RepeatedText(b.message, b.count));
    return;
  }
  auto b = std::make_unique<Box>();
  b->message = message;
  b->box = new QMessageBox(QMessageBox::Critical, QString::fromStdString(Application().Title()),
                           RepeatedText(message, 1), QMessageBox::Ok);
  // Non-modal, so the beat goes on while the box is up; it deletes itself when dismissed and
  // the QPointer notices.
  b->box->setAttribute(Qt::WA_DeleteOnClose);
  b->box->setWindowModality(Qt::NonModal);
  // The words can be selected and copied, for a search or a report.
  b->box->setTextInteractionFlags(kSelectableText);
  b->box->show();
  boxes_.push_back(std::move(b));
}

std::size_t TErrorBoxes::OpenCount() const {
  return static_cast<std::size_t>(
      std::count_if(boxes_.begin(), boxes_.end(), [](const auto& b) { return b->Open(); }));
}

const TErrorBoxes::Box* TErrorBoxes::FindOpen(const std::string& message) const {
  for (const auto& b : boxes_) {
    if (b->message == message && b->Open()) return b.get();
  }
  return nullptr;
}

std::string TErrorBoxes::BoxText(const std::string& message) const {
  const Box* b = FindOpen(message);
  return b == nullptr ? std::string() : b->box->text().toStdString();
}

void TErrorBoxes::CloseAll() {
  for (const auto& b : boxes_) {
    if (b->box != nullptr) b->box->close();
  }
  Prune();
}

void TErrorBoxes::Prune() {
  std::erase_if(boxes_, [](const auto& b) { return !b->Open(); });
}

TApplication::TApplication() = default;
TApplication::~TApplication() = default;

void TApplication::SetTitle(std::string title) {
  title_ = std::move(title);
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) {
    QGuiApplication::setApplicationDisplayName(QString::fromStdString(title_));
  }
}

void TApplication::Terminate(int exitStatus) {
  terminated_ = true;
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return;
  // exit() rather than quit(): QGuiApplication's quit closes every window first, which would
  // run the window's close handler (and save the settings) on a path that must not.
  // Queued, so that the calling handler finishes and a request made before the loop runs is
  // seen once it does.
  QMetaObject::invokeMethod(
      app, [exitStatus] { QCoreApplication::exit(exitStatus); }, Qt::QueuedConnection);
}

int TApplication::Run() {
  return QCoreApplication::exec();
}

void TApplication::SetBusyCursor(bool busy) {
  if (busy == busy_) return;
  busy_ = busy;
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return;
  if (busy) {
    QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
  } else {
    QGuiApplication::restoreOverrideCursor();
  }
}

TErrorDisplay TApplication::SetErrorDisplay(TErrorDisplay display) {
  std::swap(display, display_);
  return display;
}

void TApplication::ShowException(const std::string& message) noexcept {
  if (OnGuiThread() || QCoreApplication::instance() == nullptr) {
    Display(message);
    return;
  }
  try {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [this, message] { Display(message); }, Qt::QueuedConnection);
  } catch (...) {
    ++lost_errors_;  // out of memory while queueing: nothing left to report it with
  }
}

void TApplication::ShowErrorAndWait(const std::string& message) noexcept {
  AssertGuiThread();
  try {
    if (display_ || unattended_) {
      Display(message);
      return;
    }
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
      ++lost_errors_;  // no widgets to show a box with
      return;
    }
    QMessageBox box(QMessageBox::Critical, QString::fromStdString(title_),
                    QString::fromStdString(message), QMessageBox::Ok);
    box.setTextInteractionFlags(kSelectableText);
    waiting_.push_back({&box, message});
    // Application-modal and run in a loop of its own: the caller resumes once the user has
    // read it, also when the box is the only window left.
    box.exec();
    waiting_.pop_back();
  } catch (...) {
    ++lost_errors_;
  }
}

void TApplication::SetUnattended(bool unattended) {
  AssertGuiThread();
  unattended_ = unattended;
  if (!unattended_) return;
  // Their callers are in the boxes' loops: each message is written where it can still be read,
  // then its box lets its caller go on.
  for (auto it = waiting_.rbegin(); it != waiting_.rend(); ++it) {
    WriteToTerminal(it->message);
    it->box->done(QMessageBox::Ok);
  }
}

void TApplication::HandleException(std::exception_ptr error) noexcept {
  std::string message;
  try {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "Unknown exception";
    }
  } catch (...) {
    ++lost_errors_;  // copying the text failed (out of memory)
    return;
  }
  ShowException(message);
}

void TApplication::Display(const std::string& message) noexcept {
  try {
    if (display_) {
      // A copy, so a display that replaces itself while running stays alive to the end.
      TErrorDisplay display = display_;
      display(message);
    } else if (unattended_) {
      WriteToTerminal(message);
    } else if (qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr) {
      boxes_.Show(message);
    } else {
      ++lost_errors_;  // no widgets to show a box with (a console-only run)
    }
  } catch (...) {
    // The display itself failed; there is no further place to report to, and letting the
    // exception go on would take it into Qt.
    ++lost_errors_;
  }
}

void TApplication::WriteToTerminal(const std::string& message) const noexcept {
  // Line by line, each after the program's name, so that a log that keeps lines (a session's
  // journal) keeps whose they are; the box's blank lines say nothing here.
  std::size_t start = 0;
  while (start < message.size()) {
    std::size_t end = message.find('\n', start);
    if (end == std::string::npos) end = message.size();
    if (end > start) {
      if (!title_.empty()) std::fprintf(stderr, "%s: ", title_.c_str());
      std::fprintf(stderr, "%.*s\n", static_cast<int>(end - start), message.data() + start);
    }
    start = end + 1;
  }
  std::fflush(stderr);
}

TApplication& Application() {
  static TApplication application;
  return application;
}

void GuardedCall(const std::function<void()>& fn) noexcept {
  Guard([&] {
    if (fn) fn();
  });
}

bool IsGuiThread() {
  return QCoreApplication::instance() == nullptr || OnGuiThread();
}

#ifndef NDEBUG
void AssertGuiThread() {
  assert(IsGuiThread() && "a GUI-thread-only call was made from another thread");
}
#endif

}  // namespace plat
