// SPDX-License-Identifier: GPL-2.0-or-later
// Start-up and shutdown of the main window, and the global hotkey.
#include <QGuiApplication>
#include <QList>
#include <QRect>
#include <QScreen>
#include <QString>
#include <QWidget>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

#include "app/MainForm.h"
#include "app/midiglobal.h"
#include "platform/Application.h"
#include "platform/Hotkey.h"
#include "platform/MidiService.h"
#include "platform/SysUtils.h"

namespace {
constexpr char kSettingsFileName[] = "tonvik.ini";
constexpr char kHotkeyName[] = "Hotkey4";

// A saved place where none of the window would show (on a monitor that is gone, or far off
// after a damaged file) would leave the window out of reach, and the close would save it again.
// Such a window goes onto the nearest screen, whole where it fits, its top-left corner
// otherwise. A window with any part on a screen stays where it was put.
void BringOntoAScreen(QWidget& window) {
  const QRect frame = window.frameGeometry();
  const QList<QScreen*> screens = QGuiApplication::screens();
  QRect nearest;
  long long nearestDistance = std::numeric_limits<long long>::max();
  for (const QScreen* screen : screens) {
    const QRect area = screen->availableGeometry();
    if (area.intersects(frame)) return;
    // The gap between the two rectangles along each axis; 0 where they overlap on it.
    const long long dx = std::max({0LL, static_cast<long long>(area.left()) - frame.right(),
                                   static_cast<long long>(frame.left()) - area.right()});
    const long long dy = std::max({0LL, static_cast<long long>(area.top()) - frame.bottom(),
                                   static_cast<long long>(frame.top()) - area.bottom()});
    const long long distance = dx * dx + dy * dy;
    if (distance < nearestDistance) {
      nearestDistance = distance;
      nearest = area;
    }
  }
  if (nearest.isNull()) return;  // no screen at all: nowhere better to go
  const auto within = [](int start, int length, int areaStart, int areaLength) {
    return std::clamp(start, areaStart, std::max(areaStart, areaStart + areaLength - length));
  };
  window.move(within(frame.left(), frame.width(), nearest.left(), nearest.width()),
              within(frame.top(), frame.height(), nearest.top(), nearest.height()));
}

}  // namespace

const char* const kNoMidiSystem =
    "No MIDI system is running: no JACK server answered and the ALSA sequencer could not be "
    "opened. Start a JACK server (jackd, or QjackCtl) or load the ALSA sequencer "
    "(modprobe snd-seq), then start Brasquel again.";

void TForm1::FormCreate(plat::TObject* /*Sender*/) {
  // 1, 2: the hotkey. A key another program holds (often the desktop's screenshot tool) leaves
  // us without it for now; RESYNC still works by mouse, its hint says why the key does not, and
  // the key is tried again every few seconds.
  HotkeyAtom = plat::GlobalAddAtomA(kHotkeyName);
  GrabHotkey();

  // 3, 9: the hourglass, gone again at the end, also when a step below fails and ends
  // start-up there.
  const plat::TBusyCursorScope busy;

  // 4: the settings file's directory. Without a working directory (removed under us) the
  // name stays relative, which finds nothing, rather than falling back to the root.
  const std::string dir = plat::GetCurrentDir();
  AppDir = dir.empty() ? std::string() : dir + "/";

  // 5: the built-in values, which the settings file may replace.
  WindowLeft = 30;
  WindowTop = 30;
  WindowWidth = 700;
  WindowHeight = 700;
  StartMinimized = 0;
  DividerCode = 3;
  ClocksPerBeat = 24;

  // 6 .. 8
  const std::string settings = AppDir + kSettingsFileName;
  if (plat::FileExists(settings)) ReadSettings(settings);
  SettingsToCore();
  FillDeviceLists();
  // Devices plugged in or out from now on show in the lists at once.
  plat::midiWatchDevices(FHandle, kDevicesChangedMsg);
  if (!plat::CurrentMidiBackend().HasMidiSystem()) {
    // Every port would fail with a text of its own that says nothing of the cause. The user is
    // told once what is missing and what to start, on the terminal too; the window stays, and
    // "MIDI reconnect!" is there for after.
    std::fprintf(stderr, "Brasquel: %s\n", kNoMidiSystem);
    throw std::runtime_error(kNoMidiSystem);
  }
  OpenDevs();
}

void TForm1::FormShow(plat::TObject* /*Sender*/) {
  Timer2->SetEnabled(true);
}

void TForm1::Timer2Timer(plat::TObject* /*Sender*/) {
  Timer2->SetEnabled(false);  // once
  // The saved geometry is the window's position (frame included) and its size (the client
  // with the menu bar), the same measures FormClose saves, so a window that was not moved
  // comes back exactly where it was.
  QWidget& window = *window_;
  // Qt adds the frame to a place kept in an int: a place near the 32-bit limits (a damaged or
  // hand-edited file) wraps around to the other end, and the next close saves that. Places
  // beyond the largest widget size are brought back to it (sizes Qt limits itself).
  const auto place = [](std::int32_t v) {
    return std::clamp<std::int32_t>(v, -QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  };
  window.move(place(WindowLeft), window.y());
  window.move(window.x(), place(WindowTop));
  // A size below the window's minimum (a width of 0) becomes the minimum: resize keeps to it.
  window.resize(WindowWidth, window.height());
  window.resize(window.width(), WindowHeight);
  BringOntoAScreen(window);
  window.repaint();
  if (StartMinimized == 1) window.showMinimized();
}

void TForm1::mnuExitClick(plat::TObject* /*Sender*/) {
  plat::Application().Terminate();
}

void TForm1::FormClose(plat::TObject* /*Sender*/) {
  const std::string settings = AppDir + kSettingsFileName;
  FExitStatus = 0;
  if (!WriteSettings(settings)) {
    const int reason = errno;
    // What the user set in this run would be gone without a word when the program ends. The
    // box holds the close, ports still open, until it is read, also with the window out of
    // sight. A signal's close writes it to stderr and goes on (so does a box dismissed by a
    // signal that came while it waited), and the exit status says it.
    plat::Application().ShowErrorAndWait(SettingsNotSavedText(settings, reason));
    if (plat::Application().Unattended()) FExitStatus = 1;
  }
  // The program ends: no timed note goes to the ports closing now, nor after. A close that
  // fails keeps the window and the program, and its notes go on.
  FCore->HoldTimedNotes(true);
  try {
    CloseDevs();
  } catch (...) {
    FCore->HoldTimedNotes(false);
    throw;
  }
}

void TForm1::CloseOnSignal() {
  plat::Application().SetUnattended(true);
  // A close under way (its box dismissed just now) goes on by itself: Qt takes no second close
  // meanwhile and answers true. A close that fails (a port that refuses) keeps a window nobody
  // may see: the program ends all the same, its ports' components closing what is left.
  if (!window_->close()) plat::Application().Terminate(1);
}

void TForm1::FormDestroy(plat::TObject* /*Sender*/) {
  plat::midiWatchDevices(0, 0);
  HotkeyRetry->SetEnabled(false);
  (void)plat::UnregisterHotKey(FHandle, static_cast<int>(HotkeyAtom));
  (void)plat::GlobalDeleteAtom(static_cast<std::uint16_t>(HotkeyAtom));
}

void TForm1::GrabHotkey() {
  const bool ours =
      plat::RegisterHotKey(FHandle, static_cast<int>(HotkeyAtom), 0, plat::VK_SNAPSHOT);
  // Without a desktop that offers global keys (Wayland) nobody holds the key: there is nothing
  // to wait for, but the user is told where the key works and what does the job instead.
  const bool held = !ours && plat::HotKeysOffered();
  FHotkeyHeld = held;
  FHotkeyDenied = !ours && plat::HotKeysDenied();
  UpdateResyncHint();
  HotkeyRetry->SetEnabled(held);
}

void TForm1::UpdateResyncHint() {
  std::string hint = kResyncHint;
  if (FHotkeyHeld) hint += std::string("\n") + kHotkeyHeldHint;
  if (FHotkeyDenied) hint += std::string("\n") + kHotkeyX11OnlyHint;
  if (FTrigger.IsSet()) {
    hint += "\nRESYNC by MIDI: " + TriggerDescription({FTrigger.Status(), FTrigger.Data1()});
  }
  Button1->Widget()->setToolTip(QString::fromUtf8(hint));
}

void TForm1::HotkeyRetryTimer(plat::TObject* /*Sender*/) {
  GrabHotkey();
}

void TForm1::WMHotKey(plat::WPARAM Identifier) {
  // Exactly what a mouse click on RESYNC does: a resync, or a tap in stand-alone mode.
  if (Identifier == HotkeyAtom) Button1->Click();
}
