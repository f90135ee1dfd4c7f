// SPDX-License-Identifier: GPL-2.0-or-later
// The main window TForm1: every control, the four MIDI ports and the window timers, and the
// handlers that make the program: the beat engine (BeatEngine.cpp), the stand-alone metronome
// (Metronome.cpp), the data-input relay and event log (RelayLog.cpp), start-up, shutdown and the
// hotkey (StartUp.cpp), port selection (Ports.cpp) and the settings file (Settings.cpp).
// Construction and the window's design live in MainForm.cpp; how the controls keep their
// places when the window is resized, in AnchorLayout.h.
//
// Life of the window: the constructor builds the design and runs FormCreate (hotkey, settings,
// device lists, open ports); showing it runs FormShow; closing it (close box, system menu, a
// signal through CloseOnSignal) runs FormClose, which saves the settings and closes the ports,
// and ends the program; the destructor runs FormDestroy, which releases the hotkey, before the
// components go.
//
// Everything here runs on the GUI thread. Every handler is started by the event loop through
// the application's guard (the controls, timers and ports' message windows see to that), so an
// exception from a port ends the handler, shows its message and the program runs on.
#pragma once

#include <QShortcut>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ClockHealth.h"
#include "app/ClockHealthPanel.h"
#include "app/LinkSession.h"
#include "app/ResyncLearn.h"
#include "app/RoomNotices.h"
#include "midi/MidiIn.h"
#include "midi/MidiOut.h"
#include "midi/MidiType.h"
#include "midi/realtime/BeatCore.h"
#include "midi/realtime/RelayRoute.h"
#include "midi/realtime/ResyncTrigger.h"
#include "platform/ClockThread.h"
#include "platform/Components.h"
#include "platform/Controls.h"
#include "platform/MessageWindow.h"
#include "platform/ProfileStrings.h"

// The tick counts of the tap being handled and of the previous tap (0: no tap yet). The
// previous tap is never reset after the first, not even when stand-alone mode is switched off.
extern std::uint32_t TapTime;
extern std::uint32_t PreviousTapTime;

// The window's Qt widget: hands the window's events to the form's handlers, each through the
// application's guard. Resizes come after the children have been laid out; a show only when the
// window becomes visible (not when it is restored from minimized); a close from the user.
class TFormWindow : public QWidget {
 public:
  struct Handlers {
    std::function<void()> onResize;
    std::function<void()> onShow;
    std::function<void()> onClose;
  };
  explicit TFormWindow(Handlers handlers);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  Handlers handlers_;
};

class TForm1 : public plat::TComponent {
 public:
  explicit TForm1(plat::TComponent* owner = nullptr);
  ~TForm1() override;

  TFormWindow& Window() { return *window_; }
  // The window's handle for the system: the hotkey is registered for it and WM_HOTKEY comes to
  // it.
  plat::HWND Handle() const { return FHandle; }
  // The client area of the design, below the menu bar.
  static constexpr int kDesignClientWidth = 1024;
  static constexpr int kDesignClientHeight = 675;
  static constexpr int kDesignLeft = 151;
  static constexpr int kDesignTop = 106;
  // The smallest the window becomes, also from a saved size below it.
  static constexpr int kMinimumWidth = 400;
  static constexpr int kMinimumHeight = 300;
  // RESYNC's hint, the line added to it while another program holds Print Screen, and the one
  // added where no key can be grabbed at all (Wayland).
  static constexpr char kResyncHint[] =
      "Startet 24 Clock Sequenz neu, wie \"Midi-Clock-Start\" Globale Taste : \"Print Screen\"";
  static constexpr char kHotkeyHeldHint[] = "Print Screen is held by another program";
  static constexpr char kHotkeyX11OnlyHint[] =
      "Print Screen works under X11 only: use \"Learn\" to RESYNC from a MIDI note or controller";
  static constexpr std::uint32_t kHotkeyRetryMs = 3000;

  // ---- the design's components (owned by the form) --------------------------------------
  TMidiInput* MIDIInput1 = nullptr;    // the clock input
  TMidiInput* MidiInput2 = nullptr;    // data input 1
  TMidiInput* MidiInput3 = nullptr;    // data input 2
  TMidiOutput* MidiOutput1 = nullptr;  // the output for the beat note and the relay

  plat::TTimer* Timer1 = nullptr;  // tempo display, 1200 ms
  plat::TTimer* Timer2 = nullptr;  // geometry after start-up, 1000 ms, disabled
  // Tries the hotkey again while another program holds Print Screen; 3000 ms, disabled.
  plat::TTimer* HotkeyRetry = nullptr;

  plat::TMainMenu* MainMenu1 = nullptr;
  plat::TMenuItem* File1 = nullptr;       // "&File"
  plat::TMenuItem* mnuPause = nullptr;    // "&Pause", Ctrl+P, checked while the log is paused
  plat::TMenuItem* mnuSaveLog = nullptr;  // "&Save log…", Ctrl+S
  // "&Learn RESYNC trigger", Ctrl+L, checked while learning; "&Forget RESYNC trigger".
  plat::TMenuItem* mnuLearn = nullptr;
  plat::TMenuItem* mnuForget = nullptr;
  plat::TMenuItem* mnuExit = nullptr;  // "E&xit"

  plat::TPanel* pnlColumnHeading = nullptr;  // the top panel
  plat::TComboBox* cmbInput = nullptr;       // the clock input's device list
  plat::TComboBox* cmbOutput = nullptr;      // the output's device list
  plat::TComboBox* cmbInput1 = nullptr;      // data input 1's device list
  plat::TComboBox* cmbInput2 = nullptr;      // data input 2's device list
  plat::TButton* Button2 = nullptr;          // "MIDI reconnect!"
  plat::TLabel* Label8 = nullptr;            // how to switch a data input off
  plat::TBevel* Bevel1 = nullptr;            // the line along the panel's bottom edge
  plat::TBevel* Bevel3 = nullptr;            // frames the two display switches
  plat::TCheckBox* CheckBox1 = nullptr;      // "Show Clock!"
  plat::TCheckBox* CheckBox4 = nullptr;      // "Show Data !"
  plat::TButton* Button3 = nullptr;          // "Clear Log!"
  plat::TLabel* Label1 = nullptr;            // the log's column heading
  plat::TListBox* lstLog = nullptr;
  // Says, while the log is paused, how many lines came meanwhile; right of the log's heading.
  plat::TLabel* PausedLabel = nullptr;

  plat::TLabel* Label5 = nullptr;
  plat::TLabel* Label6 = nullptr;
  plat::TLabel* Label7 = nullptr;
  plat::TSpinEdit* Bank = nullptr;
  plat::TSpinEdit* Pitch = nullptr;
  plat::TSpinEdit* Velocity = nullptr;
  plat::TBevel* Bevel2 = nullptr;        // frames the beat note's three spin edits
  plat::TCheckBox* CheckBox3 = nullptr;  // "Stand alone !"
  plat::TCheckBox* CheckBox2 = nullptr;  // "Minimized at startup !"
  plat::TLabel* Label4 = nullptr;        // "Delay:"
  plat::TScrollBar* ScrollBar1 = nullptr;
  plat::TPanel* Panel1 = nullptr;              // holds the divider's radio buttons
  plat::TRadioButton* RadioButton1 = nullptr;  // "/4"
  plat::TRadioButton* RadioButton2 = nullptr;  // "/2"
  plat::TRadioButton* RadioButton3 = nullptr;  // "1"
  plat::TRadioButton* RadioButton4 = nullptr;  // "*2"
  plat::TRadioButton* RadioButton5 = nullptr;  // "*4"
  plat::TButton* Button1 = nullptr;            // "RESYNC !"
  plat::TLabel* Label2 = nullptr;              // the tempo display
  plat::TBitBtn* BitBtn1 = nullptr;            // "SYNC !", the beat indicator

  // ---- added to the design, where the window has room -------------------------------------
  // The clock's health, right of RESYNC and the divider, in the strip's room beyond the design's
  // controls (seen whole once the window is about 1,000 pixels wide).
  TClockHealthPanel* HealthPanel = nullptr;
  // "Learn", beside RESYNC: the next struck pad or pressed switch on any open input becomes the
  // RESYNC trigger; under it, what the trigger is. Where the window has no room for them (a
  // window narrower than the design), the File menu's items do the same.
  plat::TButton* btnLearn = nullptr;
  plat::TLabel* lblTrigger = nullptr;
  // Hands the health's figures to the panel and the paused log's count to its label: every
  // 100 ms, so they are drawn 10 times a second at most, however fast the clock and the log run.
  plat::TTimer* RefreshTimer = nullptr;
  static constexpr std::uint32_t kRefreshMs = 100;

  // ---- Ableton Link (LinkControls.cpp) -------------------------------------------------------
  // In the menu bar's right-hand corner, seen at every size of the window: the bottom strip
  // beside "Stand alone !" is full at the first start's 700 x 700 and at the design size.
  // "Link" joins the session on the local network (nothing is sent before); "Clock leads Link"
  // lets the MIDI clock lead it ("Stand alone !" off); the label shows the peers.
  plat::TCheckBox* LinkSwitch = nullptr;
  plat::TCheckBox* LeadSwitch = nullptr;
  plat::TLabel* LinkLabel = nullptr;
  void LinkSwitchClick(plat::TObject* Sender);
  void LeadSwitchClick(plat::TObject* Sender);
  // The session the program is in; null while Link is off.
  const TAppLinkSession* LinkSession() const { return FLink.get(); }
  // The Link settings of the file ([LINK]) as read, and whether the close writes them.
  std::int32_t LinkQuantum() const { return FLinkQuantum; }
  bool LinkStartStopSync() const { return FLinkStartStop; }

  // ---- start-up, shutdown, hotkey (StartUp.cpp) ----------------------------------------------
  // Runs inside construction, after every component carries its design settings. An error
  // ends it at the failing step (the hourglass still goes); the window is built all the same.
  void FormCreate(plat::TObject* Sender);
  // Arms Timer2, which applies the saved geometry once.
  void FormShow(plat::TObject* Sender);
  void Timer2Timer(plat::TObject* Sender);
  // Ends the program without FormClose: nothing is saved, the ports close as they go.
  void mnuExitClick(plat::TObject* Sender);
  // Saves the settings, then closes the ports. Settings that could not be saved are reported
  // in a box that holds the close until the user has read it; on a signal's close (below) on
  // stderr, and the program ends with status 1.
  void FormClose(plat::TObject* Sender);
  // A signal asks the program to end (a logout, a service manager's stop, Ctrl+C): the window
  // closes as its close box closes it, except that nothing waits for a user who may be gone.
  // What a box would say goes to stderr (also a box that holds a close under way now), and the
  // program ends also where the close fails, with status 1 when the settings were not saved or
  // the close failed.
  void CloseOnSignal();
  // Releases the hotkey and its atom; run by the destructor before the components go.
  void FormDestroy(plat::TObject* Sender);
  // WM_HOTKEY: the hotkey's identifier clicks Button1; any other identifier does nothing.
  void WMHotKey(plat::WPARAM Identifier);
  // The system's devices changed while running (a device plugged in or out): the lists are
  // filled again from the MIDI service, each keeping its device by name; no port opens or
  // closes (a device that went has told its port; the user picks, or reconnects, to change).
  // The MIDI server stopped (`why` MIDI_SERVER_STOPPED): the user is told once, in a box and on
  // stderr, for every port, and the lists stay as they are until it is back; back
  // (MIDI_SERVER_BACK): told once, and the lists filled again (the ports' devices open again by
  // themselves).
  void DevicesChangedMessage(plat::WPARAM why = plat::MIDI_DEVICES_CHANGED);
  static constexpr std::uint32_t kDevicesChangedMsg = plat::WM_USER + 1;
  // Registers the hotkey. Where another program holds Print Screen, RESYNC's hint says so and
  // HotkeyRetry tries again until the key is ours; then the hint is the design's again. Where
  // the desktop grabs no keys for anybody (Wayland), the hint says so and nothing is retried.
  void GrabHotkey();
  // RESYNC's hint: the design's, and what stands in the way of the key or adds to it (another
  // program holding Print Screen, a desktop without global keys, the learned trigger).
  void UpdateResyncHint();
  void HotkeyRetryTimer(plat::TObject* Sender);

  // ---- port selection (Ports.cpp) ----------------------------------------------------------
  // Names every active port from its list, then opens them.
  void OpenDevs();
  // Closes every active port.
  void CloseDevs();
  // OnChange of the four device lists: close all, take the pick, open all.
  void cmbInputChange(plat::TObject* Sender);
  // "MIDI reconnect!": close all, pause, fill the lists again, name and open again.
  void Button2Click(plat::TObject* Sender);
  // Whether every active port is open.
  bool ActivePortsOpen() const;
  // OnOverflow of the three inputs: a full ring lost a message, which the user is told.
  void MidiInputOverflow(plat::TObject* Sender);

  // ---- beat engine ------------------------------------------------------------------------
  // The beat engine's decisions are the core's, made where the clock arrives (see
  // midi/realtime/BeatCore.h); the window sets it and shows what it decided. Also the delayed note,
  // the start-up note (one beat note about a second after start, clock or not) and the metronome.
  TBeatCore& Core() { return *FCore; }
  // The clock input's handler: takes what the core decided for each message (the count, the
  // indicator, the tempo tally, the log) and raises a beat note's failed send.
  void MIDIInput1MidiInput(plat::TObject* Sender);
  // A send the core or the relay could not make outside a message's own tag (a delayed,
  // start-up or metronome note; a relayed message): wParam as TPostedNotices posts it.
  static constexpr std::uint32_t kSendFailedMsg = plat::WM_USER + 2;
  void SendFailed(std::uint32_t what);
  // A metronome note went out (wParam its interval): the tempo display shows the metronome's
  // tempo, as each metronome note writes it.
  static constexpr std::uint32_t kMetronomeNoteMsg = plat::WM_USER + 3;
  void MetronomeNoteSent(std::uint32_t intervalMs);
  // The learned RESYNC trigger (a foot switch, a pad) that every input's messages pass first,
  // where they arrive.
  const TResyncTrigger& ResyncTrigger() const { return FTrigger; }
  // Sets the trigger (status 0: none); `changed` when the user learned or forgot it, so that
  // the close saves it. RESYNC's hint says which one it is.
  void SetResyncTrigger(const TTriggerSetting& trigger, bool changed);
  // The trigger tapped the metronome where it arrived (wParam as TPostedNotices posts it): the
  // tap counts as the tap before the next click's, and its tempo shows when its note went out.
  static constexpr std::uint32_t kTriggerTapMsg = plat::WM_USER + 4;
  void TriggerTapped(std::uint32_t what);
  void ScrollBar1Change(plat::TObject* Sender);
  // The beat note's three edits: the core sends what they show.
  void NoteEditChange(plat::TObject* Sender);
  void Button1Click(plat::TObject* Sender);
  void RadioButton1Click(plat::TObject* Sender);
  void Timer1Timer(plat::TObject* Sender);
  // The clock's health as the clock handler reckons it.
  const TClockHealth& Health() const { return FHealth; }
  // The health's figures to the panel, the paused log's count to its label.
  void RefreshTimerTimer(plat::TObject* Sender);

  // ---- stand-alone metronome ----------------------------------------------------------------
  void CheckBox3Click(plat::TObject* Sender);

  // ---- data-input relay and event log -------------------------------------------------------
  void MidiInput2MidiInput(plat::TObject* Sender);
  // The same steps as MidiInput2MidiInput; no port is bound to it.
  void MidiInput4MidiInput(plat::TObject* Sender);
  // Appends the monitor line of the event; does not take the event.
  void LogMessage(const TMyMidiEvent& Event);
  void FormResize(plat::TObject* Sender);
  void Button3Click(plat::TObject* Sender);

  // The most lines the log keeps; 0 until the window's first resize.
  std::int32_t LogLineLimit() const { return FLogLineLimit; }

  // File > Pause: the list stands still while counting, the beat and the relay go on. The
  // lines that come meanwhile are kept by the log's own rules (as many as fit, the oldest going
  // first; a resize and "Clear Log!" apply to them too) and shown at the resume, the list then
  // being what it would be had it never stopped. A second click resumes.
  void mnuPauseClick(plat::TObject* Sender);
  // Learning the RESYNC trigger: "Learn" and its menu item start it (or, while learning, stop
  // it); Escape stops it; the next message that TResyncTrigger::Learnable takes, on any open
  // input, becomes the trigger, which the close saves.
  void btnLearnClick(plat::TObject* Sender);
  void mnuForgetClick(plat::TObject* Sender);
  void SetLearning(bool learning);
  bool Learning() const { return FLearning; }
  // Every event the window takes from an input: while learning, the first learnable one is the
  // trigger.
  void LearnStep(const TMyMidiEvent& Event);
  // The relay sends the data inputs' messages on where they arrive; the window takes them only
  // to log them ("Show Data !") or to learn the trigger from them, and spares the MIDI service
  // the hand-over otherwise.
  void UpdateDataDelivery();
  void SetLogPaused(bool paused);
  bool LogPaused() const { return FLogPaused; }
  // Lines that came since the pause (or since a "Clear Log!" during it); PausedLabel says so at
  // the next refresh.
  std::uint64_t LinesWhilePaused() const { return FLinesWhilePaused; }
  // File > Save log...: the lines the list shows go to a text file the user picks, UTF-8, one
  // line each ending in a newline. A file that exists is replaced only when the user says so;
  // one that cannot be written gets a box saying why, and neither the file nor the log change.
  void mnuSaveLogClick(plat::TObject* Sender);
  // The writing itself: false with the system's reason in `why` (the file as it was).
  bool SaveLog(const std::string& fileName, std::string& why) const;
  // The text that Save log writes for the lines.
  static std::string LogFileText(const std::vector<std::string>& lines);

  // The settings file (Settings.cpp): read at start-up when it exists, written on close.
  // Public so that the settings fuzzer can read file after file into one started window
  // (a start-up per file would take far longer than the read).
  void ReadSettings(const std::string& fileName);

 private:
  void CreatePorts();
  void CreateTimers();
  void CreateMenu();
  void CreateDeviceControls();
  void CreateLogControls();
  void CreateNoteControls();
  void CreateBeatControls();
  void CreateHealthControls();
  void CreateLinkControls();
  // Link on (a session made and handed to the core) or off (the core out of it, the session
  // gone, the metronome on again from now where "Stand alone !" is on). An error (Link refused
  // here) leaves the switch off and raises.
  void TurnLinkOn();
  void TurnLinkOff();
  // The label, and the session's tempo on the tempo label while it beats in the metronome's
  // place; on the refresh timer.
  void ShowLink();
  void PlaceLinkBar();
  // [LINK] read at start-up (and Link turned on when it says so), and its keys for the close.
  void ReadLinkSettings(const std::string& fileName);
  void AddLinkSettings(std::vector<plat::TProfileEntry>& entries) const;
  void CreateLearnControls();
  void ShowLearnWhereItFits();

  // How the filled lists choose their entries: at start-up the saved name, else the saved
  // position; at a reconnect the name alone where one is known.
  enum class TChoice { kNameThenPosition, kNameOnly };
  // Start-up step 7: the device lists filled from the ports and their entries chosen.
  void FillDeviceLists(TChoice choice = TChoice::kNameThenPosition);
  // The reconnect's refill: the lists filled again, each keeping its device by name.
  void RefillDeviceLists();
  // What each list shows now kept as its choice (position and name); a list without a
  // selection keeps the choice it had.
  void KeepListChoices();
  // Every active port named after its list's text, the output last.
  void NamePorts();

  // Opens the active ports in the order given, then starts the inputs that opened. An input
  // that fails to open ends the opening there and raises, after the start.
  enum class TOpenOrder { kOutputLast, kOutputAfterClock };
  void OpenPorts(TOpenOrder order);
  // Written on close (Settings.cpp). False, with errno saying why, when the file could not be
  // written; it then holds what it held before.
  bool WriteSettings(const std::string& fileName);

  // One Note On on MidiOutput1 with the current Bank (channel), Pitch and Velocity.
  void SendBeatNote();
  // What the core reads: the divider, the delay, the note, the count.
  void SettingsToCore();
  // The metronome's tempo for this interval on the tempo display.
  void ShowMetronomeTempo(std::uint32_t intervalMs);
  // The tap branch of Button1Click (stand-alone mode).
  void Tap(plat::TObject* Sender);
  // What one message of the clock input tells the clock's health; `arrival` is the port's
  // last clock's.
  void Reckon(std::uint8_t status, std::chrono::steady_clock::time_point arrival);
  // The data inputs' drain loop, shared by their handlers: the relay itself runs where the
  // messages arrive (midi/realtime/RelayRoute.h); the window logs.
  void LogDataInput(plat::TObject* Sender);

  std::unique_ptr<TFormWindow> window_;
  plat::HWND FHandle = 0;
  std::int32_t FLogLineLimit = 0;
  // The paused log: the lines as the list would show them, and how many came.
  bool FLogPaused = false;
  std::deque<std::string> FLogHeld;
  std::uint64_t FLinesWhilePaused = 0;
  void ShowPausedCount();
  // What the room tells the window, the core and the two relays: made before the ports and
  // gone after them (the ports call into them while open).
  TPostedNotices FNotices;
  TResyncTrigger FTrigger;
  bool FTriggerChanged = false;  // learned or forgotten in this run: the close saves it
  bool FHotkeyHeld = false;      // another program holds Print Screen
  bool FLearning = false;
  // Escape while learning: stops it.
  std::unique_ptr<QShortcut> FLearnEscape;
  bool FHotkeyDenied = false;  // the desktop grabs no keys for anybody (Wayland)
  std::unique_ptr<TBeatCore> FCore;
  std::unique_ptr<TRelayRoute> FRelay[2];  // data input 1, data input 2
  // What each input's messages pass first: the trigger, then the core or the relay.
  std::unique_ptr<TTriggerRoute> FRoutes[3];  // clock input, data input 1, data input 2
  // The core's timed notes where the MIDI service runs no cycle of its own.
  std::unique_ptr<plat::ClockThread> FClockThread;
  bool FCoreInCycle = false;  // the MIDI service runs the core's timed notes in its cycle
  // When the delay was last set (the settings file sets it at start-up): the start-up note
  // goes that delay after it, as the delay timer would.
  std::int64_t FDelaySetNs = 0;
  TClockHealth FHealth;
  // Ableton Link: the session while on, the peers as shown, the file's settings, and whether the
  // close writes [LINK] (the file had it, or this run changed a Link setting: a file without it
  // is left as it was).
  std::unique_ptr<TAppLinkSession> FLink;
  TPeerCountShown FLinkPeers;
  std::int32_t FLinkQuantum = 4;
  bool FLinkStartStop = false;
  // Link on, as saved: the file's word at start-up, then the user's last switch that took.
  bool FLinkEnabled = false;
  bool FLinkInFile = false;
  bool FLinkChanged = false;
  bool FLinkSwitching = false;  // the switch is being set back after a failed turn-on
  // What the program's end reports: 1 after a signal's close that could not save the settings.
  int FExitStatus = 0;
};

// The one main window.
extern TForm1* Form1;

// What the close tells the user when the settings file could not be written: the file and the
// system's reason for the error code.
std::string SettingsNotSavedText(const std::string& fileName, int error);

// What start-up says, once, when there is no MIDI system at all.
extern const char* const kNoMidiSystem;
// What the user is told when the JACK server stops and when the program has joined it again.
extern const char* const kServerStoppedText;
extern const char* const kServerBackText;
