// The main window TForm1: every control, the four MIDI ports and the window timers, and the
// handlers that make the program: the beat engine (BeatEngine.cpp), the stand-alone metronome
// (Metronome.cpp), the data-input relay and event log (RelayLog.cpp). Construction and the
// window's design live in MainForm.cpp.
//
// Everything here runs on the GUI thread. Every handler is started by the event loop through
// the application's guard (the controls, timers and ports' message windows see to that), so an
// exception from a port ends the handler, shows its message and the program runs on.
#pragma once

#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>

#include "midi/MidiIn.h"
#include "midi/MidiOut.h"
#include "midi/MidiType.h"
#include "platform/Components.h"
#include "platform/Controls.h"

// The tick counts of the tap being handled and of the previous tap (0: no tap yet). The
// previous tap is never reset after the first, not even when stand-alone mode is switched off.
extern std::uint32_t TapTime;
extern std::uint32_t PreviousTapTime;

// The window's Qt widget: tells the form about resizes after its children have been laid out.
class TFormWindow : public QWidget {
 public:
  explicit TFormWindow(std::function<void()> onResize);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  std::function<void()> onResize_;
};

class TForm1 : public plat::TComponent {
 public:
  explicit TForm1(plat::TComponent* owner = nullptr);
  ~TForm1() override;

  TFormWindow& Window() { return *window_; }

  // ---- the design's components (owned by the form) --------------------------------------
  TMidiInput* MIDIInput1 = nullptr;    // the clock input
  TMidiInput* MidiInput2 = nullptr;    // data input 1
  TMidiInput* MidiInput3 = nullptr;    // data input 2
  TMidiOutput* MidiOutput1 = nullptr;  // the output for the beat note and the relay

  plat::TTimer* Timer1 = nullptr;  // tempo display, 1200 ms
  plat::TTimer* Timer2 = nullptr;  // geometry after start-up, 1000 ms, disabled
  plat::TTimer* Timer3 = nullptr;  // the delayed beat note, one shot per enabling
  plat::TTimer* Timer4 = nullptr;  // the stand-alone metronome, 700 ms, disabled

  plat::TCheckBox* CheckBox1 = nullptr;  // "Show Clock!"
  plat::TCheckBox* CheckBox4 = nullptr;  // "Show Data !"
  plat::TButton* Button3 = nullptr;      // "Clear Log!"
  plat::TLabel* Label1 = nullptr;        // the log's column heading
  plat::TListBox* lstLog = nullptr;

  plat::TLabel* Label5 = nullptr;
  plat::TLabel* Label6 = nullptr;
  plat::TLabel* Label7 = nullptr;
  plat::TSpinEdit* Bank = nullptr;
  plat::TSpinEdit* Pitch = nullptr;
  plat::TSpinEdit* Velocity = nullptr;
  plat::TCheckBox* CheckBox3 = nullptr;  // "Stand alone !"
  plat::TCheckBox* CheckBox2 = nullptr;  // "Minimized at startup !"
  plat::TLabel* Label4 = nullptr;        // "Delay:"
  plat::TScrollBar* ScrollBar1 = nullptr;
  plat::TRadioButton* RadioButton1 = nullptr;  // "/4"
  plat::TRadioButton* RadioButton2 = nullptr;  // "/2"
  plat::TRadioButton* RadioButton3 = nullptr;  // "1"
  plat::TRadioButton* RadioButton4 = nullptr;  // "*2"
  plat::TRadioButton* RadioButton5 = nullptr;  // "*4"
  plat::TButton* Button1 = nullptr;            // "RESYNC !"
  plat::TLabel* Label2 = nullptr;              // the tempo display
  plat::TBitBtn* BitBtn1 = nullptr;            // "SYNC !", the beat indicator

  // ---- beat engine ------------------------------------------------------------------------
  void MIDIInput1MidiInput(plat::TObject* Sender);
  void Timer3Timer(plat::TObject* Sender);
  void ScrollBar1Change(plat::TObject* Sender);
  void Button1Click(plat::TObject* Sender);
  void RadioButton1Click(plat::TObject* Sender);
  void Timer1Timer(plat::TObject* Sender);

  // ---- stand-alone metronome ----------------------------------------------------------------
  void CheckBox3Click(plat::TObject* Sender);
  void Timer4Timer(plat::TObject* Sender);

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

 private:
  void CreatePorts();
  void CreateTimers();
  void CreateLogControls(QWidget* panel);
  void CreateNoteControls(QWidget* strip);
  void CreateBeatControls(QWidget* strip);
  void LayOut(QWidget* panel, QWidget* strip);

  // One Note On on MidiOutput1 with the current Bank (channel), Pitch and Velocity.
  void SendBeatNote();
  // The tap branch of Button1Click (stand-alone mode).
  void Tap(plat::TObject* Sender);
  // The relay's drain loop, shared by the two data-input handlers.
  void RelayDataInput(plat::TObject* Sender);

  std::unique_ptr<TFormWindow> window_;
  std::int32_t FLogLineLimit = 0;
};

// The one main window.
extern TForm1* Form1;
