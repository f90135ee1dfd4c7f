// SPDX-License-Identifier: GPL-2.0-or-later
#include "app/MainForm.h"
#include "platform/Kernel.h"

#include <QAction>
#include <QCloseEvent>
#include <QColor>
#include <QFont>
#include <QKeySequence>
#include <QLabel>
#include <QLayout>
#include <QMenuBar>
#include <QResizeEvent>
#include <QShowEvent>
#include <algorithm>
#include <utility>
#include <vector>

#include "app/AnchorLayout.h"
#include "app/midiglobal.h"
#include "platform/Application.h"
#include "platform/Hotkey.h"

std::uint32_t TapTime = 0;
std::uint32_t PreviousTapTime = 0;
TForm1* Form1 = nullptr;

namespace {

// The start-up note comes this long after the window is made when no delay is set: the delay
// timer's interval as the design has it.
constexpr std::int64_t kStartUpNoteNs = 1'000'000'000;
constexpr std::int64_t kNsPerMs = 1'000'000;

// The design's sizes: the client area is 1024 x 675 below the menu bar, the top panel 113
// high, and the log list 410 high between the panel and the bottom strip (so 24 log lines at
// 16 pixels each).
constexpr int kClientWidth = TForm1::kDesignClientWidth;
constexpr int kClientHeight = TForm1::kDesignClientHeight;
constexpr int kPanelHeight = 113;
constexpr int kLogHeight = 410;
constexpr int kStripTop = kPanelHeight + kLogHeight;

QFont DesignFont(const char* family, int pixels, bool bold, bool italic = false) {
  QFont font(family);
  font.setPixelSize(pixels);
  font.setBold(bold);
  font.setItalic(italic);
  if (std::string(family) == "Courier") font.setStyleHint(QFont::TypeWriter);
  if (std::string(family) == "Arial") font.setStyleHint(QFont::SansSerif);
  return font;
}

template <class Handler>
plat::TNotifyEvent Bind(TForm1* form, Handler handler) {
  return [form, handler](plat::TObject* sender) { (form->*handler)(sender); };
}

}  // namespace

TFormWindow::TFormWindow(Handlers handlers) : handlers_(std::move(handlers)) {}

void TFormWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The layout has placed the children by now, so the log list already has its new height.
  if (handlers_.onResize) plat::Guard(handlers_.onResize);
}

void TFormWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Qt sends the non-spontaneous show when the window becomes visible; a restore from
  // minimized brings only the window system's spontaneous one.
  if (!event->spontaneous() && handlers_.onShow) plat::Guard(handlers_.onShow);
}

void TFormWindow::closeEvent(QCloseEvent* event) {
  // A close that fails (a port that refuses to close) leaves the window where it is, its box
  // saying why: hidden, the program would run on and go on sending beat notes nobody can stop.
  bool done = false;
  plat::Guard([&] {
    if (handlers_.onClose) handlers_.onClose();
    done = true;
  });
  if (done) {
    event->accept();
  } else {
    event->ignore();
  }
}

TForm1::TForm1(plat::TComponent* owner)
    : plat::TComponent(owner),
      window_(std::make_unique<TFormWindow>(TFormWindow::Handlers{[this] {
                                                                    FormResize(this);
                                                                    ShowLearnWhereItFits();
                                                                  },
                                                                  [this] { FormShow(this); },
                                                                  [this] {
                                                                    FormClose(this);
                                                                    // The main window's close ends
                                                                    // the program, also while error
                                                                    // boxes (windows of their own)
                                                                    // are open.
                                                                    plat::Application().Terminate(
                                                                        FExitStatus);
                                                                  }})) {
  SetName("Form1");
  window_->setWindowTitle("Brasquel");
  window_->setFont(DesignFont("System", 13, false));
  window_->setAutoFillBackground(true);
  window_->setBackgroundRole(QPalette::Button);                          // the button-face colour
  new TAnchorLayout(window_.get(), QSize(kClientWidth, kClientHeight));  // the window owns it

  // The ports' design settings go in while they are loading, as a stored design is read.
  CreatePorts();
  CreateTimers();
  CreateMenu();
  CreateLinkControls();
  CreateDeviceControls();
  CreateLogControls();
  CreateNoteControls();
  CreateBeatControls();
  CreateHealthControls();
  CreateLearnControls();

  FHandle = plat::CreateMessageWindow(
      [this](std::uint32_t msg, plat::WPARAM wParam, plat::LPARAM /*lParam*/) -> plat::LRESULT {
        if (msg == plat::WM_HOTKEY) WMHotKey(wParam);
        if (msg == kDevicesChangedMsg) DevicesChangedMessage(wParam);
        if (msg == kSendFailedMsg) SendFailed(static_cast<std::uint32_t>(wParam));
        if (msg == kMetronomeNoteMsg) MetronomeNoteSent(static_cast<std::uint32_t>(wParam));
        if (msg == kTriggerTapMsg) TriggerTapped(static_cast<std::uint32_t>(wParam));
        return 0;
      });

  // The core's timed notes: in the MIDI service's cycle where it has one (JACK), else on a
  // clock thread of the window's.
  FNotices.SetWindow(FHandle, kSendFailedMsg, kMetronomeNoteMsg, kTriggerTapMsg);
  FCoreInCycle = plat::midiSetRealtimeClock(FCore.get()) == plat::MMSYSERR_NOERROR;
  if (!FCoreInCycle) FClockThread = std::make_unique<plat::ClockThread>(*FCore);
  const std::int64_t madeNs = plat::SteadyNowNs();

  // Small enough for any screen, large enough to be seen and taken hold of again: the menu, the
  // device lists and the RESYNC button.
  window_->setMinimumSize(kMinimumWidth, kMinimumHeight);
  window_->move(kDesignLeft, kDesignTop);
  window_->resize(kClientWidth, kClientHeight + MainMenu1->Widget()->sizeHint().height());

  plat::Guard([this] { FormCreate(this); });
  // The start-up note: about a second after the window was made, or the delay after the
  // settings set it when that is not 0 (the delay timer's interval), and not before start-up has
  // opened the ports, however long that took.
  const std::int32_t delay = ScrollBar1->Position();
  const std::int64_t dueNs =
      delay != 0 ? FDelaySetNs + std::int64_t{delay} * kNsPerMs : madeNs + kStartUpNoteNs;
  FCore->ScheduleNote(std::max(dueNs, plat::SteadyNowNs()));
}

TForm1::~TForm1() {
  // Out of the Link session first: the room may call it until then.
  TurnLinkOff();
  // The core sends nothing timed any more, nor reports to the window that is about to go.
  FNotices.SetWindow(0, 0, 0, 0);
  FClockThread.reset();
  if (FCoreInCycle) (void)plat::midiSetRealtimeClock(nullptr);
  plat::Guard([this] { FormDestroy(this); });
  plat::DestroyMessageWindow(FHandle);
  // Ports, timers and controls call back into this form; they go before its members.
  DestroyComponents();
  if (Form1 == this) Form1 = nullptr;
}

void TForm1::SendBeatNote() {
  // Read at the moment of sending, so an edit takes effect at the next note. The port masks the
  // channel to its low four bits.
  MidiOutput1->SendNoteOn(static_cast<std::uint8_t>(Bank->Value()),
                          static_cast<std::uint8_t>(Pitch->Value()),
                          static_cast<std::uint8_t>(Velocity->Value()));
}

void TForm1::SettingsToCore() {
  FCore->SetDividerCode(DividerCode);
  FCore->SetDelay(ScrollBar1->Position());
  FCore->SetNote(Bank->Value(), Pitch->Value(), Velocity->Value());
  FCore->ResetCount(ClockCounter, ClocksPerBeat);
}

void TForm1::CreatePorts() {
  const TMidiMsgFilter activeSensingOnly{msgActiveSensing};
  auto makeInput = [&](const char* name, const char* portName,
                       void (TForm1::*handler)(plat::TObject*)) {
    auto* port = Create<TMidiInput>();
    port->SetLoading(true);
    port->SetName(name);
    port->SetPortName(portName);
    port->SetCapacity(500);
    port->SetSysexBufferSize(200);
    port->SetSysexBufferCount(10);
    port->SetFilteredMessages(activeSensingOnly);
    port->OnMidiInput = Bind(this, handler);
    port->OnOverflow = Bind(this, &TForm1::MidiInputOverflow);
    // Loading ends before FormCreate, which names the ports.
    port->SetLoading(false);
    return port;
  };
  // The port names are what a JACK patchbay shows: the same for the whole run and every run.
  MIDIInput1 = makeInput("MIDIInput1", "clock in", &TForm1::MIDIInput1MidiInput);
  MidiInput2 = makeInput("MidiInput2", "data in 1", &TForm1::MidiInput2MidiInput);
  MidiInput3 = makeInput("MidiInput3", "data in 2", &TForm1::MidiInput2MidiInput);
  MidiOutput1 = Create<TMidiOutput>();
  MidiOutput1->SetLoading(true);
  MidiOutput1->SetName("MidiOutput1");
  MidiOutput1->SetPortName("beat out");
  MidiOutput1->SetLoading(false);

  // The clock input's messages are decided, and the data inputs relayed, where they arrive: in
  // the MIDI service's cycle where it has one (JACK), else on the driver's thread.
  FCore = std::make_unique<TBeatCore>(&MidiOutput1->OpenHandle(), FNotices);
  for (auto& relay : FRelay) {
    relay = std::make_unique<TRelayRoute>(&MidiOutput1->OpenHandle(), FNotices);
  }
  FRoutes[0] = std::make_unique<TTriggerRoute>(FTrigger, *FCore, *FCore);
  FRoutes[1] = std::make_unique<TTriggerRoute>(FTrigger, *FCore, *FRelay[0]);
  FRoutes[2] = std::make_unique<TTriggerRoute>(FTrigger, *FCore, *FRelay[1]);
  MIDIInput1->SetRealtime(FRoutes[0].get());
  MidiInput2->SetRealtime(FRoutes[1].get());
  MidiInput3->SetRealtime(FRoutes[2].get());
  UpdateDataDelivery();
}

void TForm1::CreateTimers() {
  auto makeTimer = [&](const char* name, std::uint32_t interval, bool enabled,
                       void (TForm1::*handler)(plat::TObject*)) {
    auto* timer = Create<plat::TTimer>();
    timer->SetName(name);
    timer->SetEnabled(false);
    timer->SetInterval(interval);
    timer->SetOnTimer(Bind(this, handler));
    timer->SetEnabled(enabled);
    return timer;
  };
  Timer1 = makeTimer("Timer1", 1200, true, &TForm1::Timer1Timer);
  Timer2 = makeTimer("Timer2", 1000, false, &TForm1::Timer2Timer);
  HotkeyRetry = makeTimer("HotkeyRetry", kHotkeyRetryMs, false, &TForm1::HotkeyRetryTimer);
  RefreshTimer = makeTimer("RefreshTimer", kRefreshMs, true, &TForm1::RefreshTimerTimer);
}

void TForm1::CreateMenu() {
  MainMenu1 = Create<plat::TMainMenu>(window_.get());
  auto* bar = static_cast<QMenuBar*>(MainMenu1->Widget());
  bar->setNativeMenuBar(false);  // inside the window, where the design's geometry counts it
  window_->layout()->setMenuBar(bar);
  File1 = Create<plat::TMenuItem>();
  File1->SetName("File1");
  File1->SetCaption("&File");
  MainMenu1->Items().Add(File1);
  // The log's two, above Exit; their keys work wherever the focus is in the window.
  const auto makeItem = [&](const char* name, const char* caption,
                            void (TForm1::*handler)(plat::TObject*), QKeySequence keys) {
    auto* item = Create<plat::TMenuItem>();
    item->SetName(name);
    item->SetCaption(caption);
    item->SetOnClick(Bind(this, handler));
    item->Action()->setShortcut(keys);
    item->Action()->setShortcutContext(Qt::WindowShortcut);
    window_->addAction(item->Action());
    File1->Add(item);
    return item;
  };
  mnuPause =
      makeItem("mnuPause", "&Pause", &TForm1::mnuPauseClick, QKeySequence(Qt::CTRL | Qt::Key_P));
  mnuPause->Action()->setCheckable(true);
  mnuSaveLog = makeItem("mnuSaveLog", "&Save log\xE2\x80\xA6", &TForm1::mnuSaveLogClick,
                        QKeySequence(Qt::CTRL | Qt::Key_S));
  auto* line = Create<plat::TMenuItem>();
  line->SetCaption("-");
  File1->Add(line);
  mnuLearn = makeItem("mnuLearn", "&Learn RESYNC trigger", &TForm1::btnLearnClick,
                      QKeySequence(Qt::CTRL | Qt::Key_L));
  mnuLearn->Action()->setCheckable(true);
  mnuForget =
      makeItem("mnuForget", "&Forget RESYNC trigger", &TForm1::mnuForgetClick, QKeySequence());
  auto* line2 = Create<plat::TMenuItem>();
  line2->SetCaption("-");
  File1->Add(line2);
  mnuExit = Create<plat::TMenuItem>();
  mnuExit->SetName("mnuExit");
  mnuExit->SetCaption("E&xit");
  mnuExit->SetOnClick(Bind(this, &TForm1::mnuExitClick));
  File1->Add(mnuExit);
}

void TForm1::CreateDeviceControls() {
  pnlColumnHeading = Create<plat::TPanel>(window_.get());
  QWidget* panel = pnlColumnHeading->Widget();
  panel->setObjectName("pnlColumnHeading");
  panel->setFont(DesignFont("Courier", 13, true));
  QPalette black = panel->palette();
  black.setColor(QPalette::WindowText, Qt::black);
  black.setColor(QPalette::ButtonText, Qt::black);
  panel->setPalette(black);
  new TAnchorLayout(panel, QSize(kClientWidth, kPanelHeight));  // the panel owns it
  Place(pnlColumnHeading, 0, 0, kClientWidth, kPanelHeight, akLeft | akTop | akRight);

  auto makeList = [&](const char* name, const char* hint) {
    auto* list = Create<plat::TComboBox>(panel);
    list->SetName(name);
    list->SetItemHeight(16);
    list->Widget()->setFont(DesignFont("Arial", 13, true));
    list->Widget()->setToolTip(hint);
    list->SetOnChange(Bind(this, &TForm1::cmbInputChange));
    return list;
  };
  // The clock input and data input 1 in the left column, the output and data input 2 beside.
  cmbInput = makeList("cmbInput", "Midi Clock Input");
  cmbOutput = makeList("cmbOutput", "MIDI Clock und ggf. Data Output");
  cmbInput1 = makeList("cmbInput1", "Midi Data Input 1");
  cmbInput2 = makeList("cmbInput2", "Midi Data Input 2");
  // A device's name is often longer than the design's 160 pixels: a window wider than the
  // design gives its extra width to the two columns of lists.
  Place(cmbInput, 8, 8, 160, 24, kLeftTop, TGrowth::kFirstHalf);
  Place(cmbOutput, 176, 8, 160, 24, kLeftTop, TGrowth::kSecondHalf);
  Place(cmbInput1, 8, 38, 160, 24, kLeftTop, TGrowth::kFirstHalf);
  Place(cmbInput2, 176, 38, 160, 24, kLeftTop, TGrowth::kSecondHalf);

  Button2 = Create<plat::TButton>(panel);
  Button2->SetCaption("MIDI reconnect!");
  Button2->SetOnClick(Bind(this, &TForm1::Button2Click));
  Button2->Widget()->setFont(window_->font());  // the panel's monospaced font is too wide
  Place(Button2, 344, 8, 122, 24, kLeftTop, TGrowth::kAfterBoth);

  Label8 = Create<plat::TLabel>(panel);
  Label8->SetCaption("2 zus. Data Inputs, abschalten: in INI l\xC3\xB6schen !");
  Place(Label8, 8, 66, 480, 18, kLeftTop);

  Bevel1 = Create<plat::TBevel>(panel);
  Bevel1->SetShape(plat::bsBottomLine);
  Place(Bevel1, 0, kPanelHeight - 2, kClientWidth, 2, akLeft | akTop | akRight);
}

void TForm1::CreateLogControls() {
  QWidget* panel = pnlColumnHeading->Widget();
  Bevel3 = Create<plat::TBevel>(panel);
  Bevel3->SetShape(plat::bsFrame);
  Place(Bevel3, 796, 4, 118, 52, kTopRight);
  CheckBox1 = Create<plat::TCheckBox>(panel);
  CheckBox1->SetCaption("Show Clock!");
  Place(CheckBox1, 802, 9, 110, 20, kTopRight);
  CheckBox4 = Create<plat::TCheckBox>(panel);
  CheckBox4->SetCaption("Show Data !");
  Place(CheckBox4, 802, 31, 110, 20, kTopRight);
  // The data inputs' messages reach the window only while it has a use for them.
  CheckBox4->SetOnClick([this](plat::TObject*) { UpdateDataDelivery(); });
  Label1 = Create<plat::TLabel>(panel);
  Label1->SetCaption("Timestamp  Message  Data1 Data2  Description            ");
  Place(Label1, 8, 91, 560, 18, kLeftTop);

  // Added to the design: in the room under the display switches, right of the note on the data
  // inputs (Label8); shown only while the log is paused, in the panel's font.
  PausedLabel = Create<plat::TLabel>(panel);
  PausedLabel->SetName("PausedLabel");
  PausedLabel->Widget()->setStyleSheet("color: #b00000;");
  static_cast<QLabel*>(PausedLabel->Widget())->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  PausedLabel->SetVisible(false);
  Place(PausedLabel, 820, 62, 196, 22, kTopRight);

  Button3 = Create<plat::TButton>(window_.get());
  Button3->SetCaption("Clear Log!");
  Button3->SetOnClick(Bind(this, &TForm1::Button3Click));
  Place(Button3, 922, 8, 94, 28, kTopRight);
  Button3->Widget()->raise();  // over the panel

  lstLog = Create<plat::TListBox>(window_.get());
  lstLog->SetItemHeight(16);
  lstLog->SetEnabled(false);  // takes neither focus, selection nor scrolling
  QWidget* list = lstLog->Widget();
  list->setFont(DesignFont("Courier", 13, true));
  list->setFocusPolicy(Qt::NoFocus);
  // Grey lines on black, the same grey while the list is disabled.
  QPalette colours = list->palette();
  colours.setColor(QPalette::Base, Qt::black);
  colours.setColor(QPalette::Text, QColor(0xc0, 0xc0, 0xc0));
  list->setPalette(colours);
  Place(lstLog, 0, kPanelHeight, kClientWidth, kLogHeight, kAllSides);
}

void TForm1::CreateNoteControls() {
  QWidget* strip = window_.get();
  constexpr int top = kStripTop;
  Bevel2 = Create<plat::TBevel>(strip);
  Bevel2->SetShape(plat::bsFrame);
  Bevel2->Widget()->setToolTip("Note, welche taktsynchron gesendet wird");
  Place(Bevel2, 8, top + 6, 236, 58, kLeftBottom);

  auto makeEdit = [&](plat::TLabel*& label, const char* caption, plat::TSpinEdit*& edit,
                      std::int32_t max, std::int32_t value, int left) {
    label = Create<plat::TLabel>(strip);
    label->SetCaption(caption);
    Place(label, left, top + 11, 68, 16, kLeftBottom);
    edit = Create<plat::TSpinEdit>(strip);
    edit->SetMinValue(0);
    edit->SetMaxValue(max);
    edit->SetValue(value);
    Place(edit, left, top + 30, 68, 26, kLeftBottom);
  };
  makeEdit(Label5, "Bank", Bank, 0, 0, 16);  // equal bounds: no limit
  makeEdit(Label6, "Pitch", Pitch, 127, 64, 92);
  makeEdit(Label7, "Velocity", Velocity, 127, 127, 168);
  for (plat::TSpinEdit* edit : {Bank, Pitch, Velocity}) {
    edit->SetOnChange(Bind(this, &TForm1::NoteEditChange));
  }

  CheckBox3 = Create<plat::TCheckBox>(strip);
  CheckBox3->SetCaption("Stand alone !");
  CheckBox3->SetOnClick(Bind(this, &TForm1::CheckBox3Click));
  Place(CheckBox3, 8, top + 104, 236, 20, kLeftBottom);
  CheckBox2 = Create<plat::TCheckBox>(strip);
  CheckBox2->SetCaption("Minimized at startup !");
  Place(CheckBox2, 8, top + 126, 236, 20, kLeftBottom);
}

void TForm1::CreateBeatControls() {
  QWidget* strip = window_.get();
  constexpr int top = kStripTop;
  Label2 = Create<plat::TLabel>(strip);
  Label2->SetCaption("BPM ...");
  Label2->Widget()->setFont(DesignFont("System", 16, true));
  Place(Label2, 8, top + 72, 130, 26, kLeftBottom);

  BitBtn1 = Create<plat::TBitBtn>(strip);
  BitBtn1->SetCaption("SYNC !");
  BitBtn1->Widget()->setToolTip("Nur Anzeige, wenn \"Takt\" Note gesendet !");
  BitBtn1->SetVisible(false);
  Place(BitBtn1, 144, top + 70, 100, 28, kLeftBottom);

  Button1 = Create<plat::TButton>(strip);
  Button1->SetCaption("RESYNC !");
  Button1->Widget()->setToolTip(kResyncHint);
  Button1->Widget()->setFont(DesignFont("System", 37, true, true));
  Button1->Widget()->setStyleSheet("color: red;");
  Button1->SetOnClick(Bind(this, &TForm1::Button1Click));
  Place(Button1, 256, top + 6, 413, 79, kLeftBottom);

  Label4 = Create<plat::TLabel>(strip);
  Label4->SetCaption("Delay:");
  Place(Label4, 256, top + 94, 52, 18, kLeftBottom);
  ScrollBar1 = Create<plat::TScrollBar>(strip);
  ScrollBar1->SetMin(0);
  ScrollBar1->SetMax(400);
  ScrollBar1->SetPageSize(0);
  ScrollBar1->SetPosition(0);
  ScrollBar1->Widget()->setToolTip("Delay, max. 400 msec.");
  ScrollBar1->SetOnChange(Bind(this, &TForm1::ScrollBar1Change));
  Place(ScrollBar1, 312, top + 95, 357, 17, kLeftBottom);

  Panel1 = Create<plat::TPanel>(strip);
  QWidget* group = Panel1->Widget();
  group->setObjectName("Panel1");
  group->setToolTip("Teiler bzw. Multiplikator, \"1\" = 24 Clocks pro Note");
  new TAnchorLayout(group, QSize(413, 30));  // the panel owns it
  Place(Panel1, 256, top + 118, 413, 30, kLeftBottom);
  const char* captions[] = {"/4", "/2", "1", "*2", "*4"};
  plat::TRadioButton** buttons[] = {&RadioButton1, &RadioButton2, &RadioButton3, &RadioButton4,
                                    &RadioButton5};
  for (int i = 0; i < 5; ++i) {
    auto* radio = Create<plat::TRadioButton>(group);
    radio->SetCaption(captions[i]);
    Place(radio, 12 + i * 80, 5, 70, 20, kLeftTop);
    *buttons[i] = radio;
  }
  // The design's selection is set before the handler is bound, as stored designs were loaded.
  RadioButton3->SetChecked(true);
  for (auto** radio : buttons) (*radio)->SetOnClick(Bind(this, &TForm1::RadioButton1Click));
}

void TForm1::CreateHealthControls() {
  // The strip's room right of RESYNC, the delay and the divider (which end at 669): the first
  // hundred pixels beside RESYNC stay free for a "Learn" button (RESYNC from a MIDI note or
  // controller) with its state under it, the health takes the rest, anchored to the window's
  // right edge, so that it has the width a window has beyond 785 + its own. Narrower than
  // that it is gone, and the design stands as it was.
  constexpr int top = kStripTop;
  HealthPanel = Create<TClockHealthPanel>(window_.get());
  HealthPanel->SetName("HealthPanel");
  Place(HealthPanel, 785, top + 6, 231, 142, akLeft | akRight | akBottom);
}

void TForm1::CreateLearnControls() {
  // The room the health panel leaves beside RESYNC: design x 677 .. 777.
  constexpr int top = kStripTop;
  btnLearn = Create<plat::TButton>(window_.get());
  btnLearn->SetName("btnLearn");
  btnLearn->SetCaption("Learn");
  btnLearn->Widget()->setToolTip(
      "RESYNC from MIDI: the next pad struck (a Note On) or switch pressed (a control change of "
      "64 or more) on any open input becomes RESYNC's trigger. Escape stops listening.");
  btnLearn->SetOnClick(Bind(this, &TForm1::btnLearnClick));
  Place(btnLearn, 677, top + 6, 100, 36, akLeft | akBottom);
  lblTrigger = Create<plat::TLabel>(window_.get());
  lblTrigger->SetName("lblTrigger");
  static_cast<QLabel*>(lblTrigger->Widget())->setWordWrap(true);
  Place(lblTrigger, 677, top + 46, 100, 60, akLeft | akBottom);
  FLearnEscape = std::make_unique<QShortcut>(QKeySequence(Qt::Key_Escape), window_.get());
  FLearnEscape->setContext(Qt::WindowShortcut);
  FLearnEscape->setEnabled(false);
  QObject::connect(FLearnEscape.get(), &QShortcut::activated,
                   [this] { plat::Guard([this] { SetLearning(false); }); });
  mnuForget->Action()->setEnabled(false);
}

void TForm1::ShowLearnWhereItFits() {
  if (btnLearn == nullptr) return;  // a resize while the design is still being built
  // Whole or not at all: a window narrower than the button's right edge and a margin has the
  // menu's items instead.
  const bool fits = window_->width() >= 777 + 8;
  btnLearn->SetVisible(fits);
  lblTrigger->SetVisible(fits);
}

void TForm1::RefreshTimerTimer(plat::TObject* /*Sender*/) {
  HealthPanel->Show(TClockHealthFigures::Of(FHealth, plat::SteadyNowNs()));
  ShowPausedCount();
  ShowLink();
}
