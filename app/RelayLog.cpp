// SPDX-License-Identifier: GPL-2.0-or-later
// The data inputs' log and the event log: what the data inputs receive (the relay sent it on
// where it arrived) is logged; the log keeps only as many lines as the list shows, and may be
// paused and saved.
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QSaveFile>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/MainForm.h"
#include "app/midiglobal.h"
#include "monitor/Monprocs.h"

void TForm1::MidiInput2MidiInput(plat::TObject* Sender) {
  LogDataInput(Sender);
}

void TForm1::MidiInput4MidiInput(plat::TObject* Sender) {
  LogDataInput(Sender);
}

void TForm1::LogDataInput(plat::TObject* Sender) {
  auto* port = dynamic_cast<TMidiInput*>(Sender);
  if (port == nullptr) return;
  while (port->PendingEvents() != 0) {
    const std::unique_ptr<TMyMidiEvent> event = port->TakeEvent();
    if (!event) break;
    // Timing clock on a data input is neither relayed nor logged. Everything else went on to
    // the output where it arrived (midi/realtime/RelayRoute.h), before it could be logged here.
    if (event->Message == kStatusTimingClock) continue;
    LearnStep(*event);
    if (CheckBox4->Checked()) LogMessage(*event);
  }
}

void TForm1::UpdateDataDelivery() {
  const bool wanted = FLearning || (CheckBox4 != nullptr && CheckBox4->Checked());
  MidiInput2->SetDelivering(wanted);
  MidiInput3->SetDelivering(wanted);
}

void TForm1::LogMessage(const TMyMidiEvent& Event) {
  if (FLogLineLimit <= 0) return;
  std::string line = FormatMonitorLine(Event, ClockCounter);
  if (FLogPaused) {
    // Kept as the list would keep it, so that the resume shows what it would show now.
    if (static_cast<std::int64_t>(FLogHeld.size()) >= FLogLineLimit) FLogHeld.pop_front();
    FLogHeld.push_back(std::move(line));
    // Counted here, said by the refresh: a label set a thousand times a second would be laid
    // out as often.
    ++FLinesWhilePaused;
    return;
  }
  auto& items = lstLog->Items();
  if (items.Count() >= FLogLineLimit) items.Delete(0);
  items.Add(line);
}

void TForm1::FormResize(plat::TObject* /*Sender*/) {
  if (lstLog == nullptr) return;  // a resize while the design is still being built
  const int itemHeight = lstLog->ItemHeight();
  if (itemHeight <= 0) {
    FLogLineLimit = 0;
    return;
  }
  // One row less than the list shows, so every line is always in view and nothing scrolls.
  FLogLineLimit = lstLog->Height() / itemHeight - 1;
  auto& items = lstLog->Items();
  while (items.Count() >= FLogLineLimit && items.Count() > 0) items.Delete(0);
  // The paused lines by the same rule (the list that stands still too: it must never scroll).
  while (static_cast<std::int64_t>(FLogHeld.size()) >= FLogLineLimit && !FLogHeld.empty()) {
    FLogHeld.pop_front();
  }
}

void TForm1::Button3Click(plat::TObject* /*Sender*/) {
  lstLog->Items().Clear();
  if (FLogPaused) {
    FLogHeld.clear();
    FLinesWhilePaused = 0;
    ShowPausedCount();
  }
}

void TForm1::mnuPauseClick(plat::TObject* /*Sender*/) {
  SetLogPaused(!FLogPaused);
}

void TForm1::SetLogPaused(bool paused) {
  mnuPause->Action()->setChecked(paused);
  if (paused == FLogPaused) return;
  auto& items = lstLog->Items();
  if (paused) {
    FLogHeld.clear();
    for (int i = 0; i < items.Count(); ++i) FLogHeld.push_back(items.Strings(i));
    FLinesWhilePaused = 0;
  } else {
    items.Clear();
    for (const std::string& line : FLogHeld) items.Add(line);
    FLogHeld.clear();
  }
  FLogPaused = paused;
  PausedLabel->SetVisible(paused);
  ShowPausedCount();
}

void TForm1::ShowPausedCount() {
  if (!FLogPaused) return;
  const std::string caption = "Paused: " + std::to_string(FLinesWhilePaused) +
                              (FLinesWhilePaused == 1 ? " new line" : " new lines");
  // Set only when it changes: the refresh comes ten times a second.
  if (PausedLabel->Caption() != caption) PausedLabel->SetCaption(caption);
}

std::string TForm1::LogFileText(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text += '\n';
  }
  return text;
}

bool TForm1::SaveLog(const std::string& fileName, std::string& why) const {
  std::vector<std::string> lines;
  const auto& items = lstLog->Items();
  for (int i = 0; i < items.Count(); ++i) lines.push_back(items.Strings(i));
  const std::string text = LogFileText(lines);
  // Written beside the file and put in its place whole: a file that cannot be written whole
  // stays as it was.
  QSaveFile file(QString::fromStdString(fileName));
  if (!file.open(QIODevice::WriteOnly) ||
      file.write(text.data(), static_cast<qint64>(text.size())) !=
          static_cast<qint64>(text.size()) ||
      !file.commit()) {
    why = file.errorString().toStdString();
    file.cancelWriting();
    return false;
  }
  return true;
}

void TForm1::mnuSaveLogClick(plat::TObject* /*Sender*/) {
  QWidget* window = window_.get();
  const QString suggested =
      QDir(QString::fromStdString(AppDir.empty() ? std::string(".") : AppDir))
          .filePath("brasquel-log-" + QDateTime::currentDateTime().toString("yyyy-MM-dd-HHmmss") +
                    ".txt");
  QFileDialog dialog(window, "Save log", suggested, "Text files (*.txt);;All files (*)");
  dialog.setObjectName("SaveLogDialog");
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  // Asked below, where the answer decides, and asked once. The name is taken as typed (the
  // suggestion ends in .txt; a suffix added to a typed name would write a file not named).
  dialog.setOption(QFileDialog::DontConfirmOverwrite);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  const QString chosen = dialog.selectedFiles().front();
  if (QFileInfo::exists(chosen)) {
    QMessageBox ask(QMessageBox::Question, "Save log",
                    QFileInfo(chosen).fileName() + " already exists.\nDo you want to replace it?",
                    QMessageBox::Yes | QMessageBox::No, window);
    ask.setObjectName("ReplaceLogQuestion");
    ask.setDefaultButton(QMessageBox::No);
    if (ask.exec() != QMessageBox::Yes) return;
  }
  std::string why;
  if (!SaveLog(chosen.toStdString(), why)) {
    throw std::runtime_error("The log could not be saved to " + chosen.toStdString() + ": " + why +
                             ". The file is as it was, and so is the log.");
  }
}
