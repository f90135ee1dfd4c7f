#include "app/MainForm.h"

#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <utility>

#include "app/midiglobal.h"
#include "platform/Application.h"

std::uint32_t TapTime = 0;
std::uint32_t PreviousTapTime = 0;
TForm1* Form1 = nullptr;

namespace {

// The design's sizes: the client area is 1024 x 675, the top panel 113 high, and the log list
// 410 high between the panel and the bottom strip (so 24 log lines at 16 pixels each).
constexpr int kClientWidth = 1024;
constexpr int kClientHeight = 675;
constexpr int kPanelHeight = 113;
constexpr int kLogHeight = 410;
constexpr int kStripHeight = kClientHeight - kPanelHeight - kLogHeight;

QFont DesignFont(const char* family, int pixels, bool bold, bool italic = false) {
  QFont font(family);
  font.setPixelSize(pixels);
  font.setBold(bold);
  font.setItalic(italic);
  if (std::string(family) == "Courier") font.setStyleHint(QFont::TypeWriter);
  return font;
}

template <class Handler>
plat::TNotifyEvent Bind(TForm1* form, Handler handler) {
  return [form, handler](plat::TObject* sender) { (form->*handler)(sender); };
}

}  // namespace

TFormWindow::TFormWindow(std::function<void()> onResize) : onResize_(std::move(onResize)) {}

void TFormWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The layout has placed the children by now, so the log list already has its new height.
  if (onResize_) plat::Guard(onResize_);
}

TForm1::TForm1(plat::TComponent* owner)
    : plat::TComponent(owner),
      window_(std::make_unique<TFormWindow>([this] { FormResize(this); })) {
  SetName("Form1");
  window_->setWindowTitle("Brasquel");
  window_->setFont(DesignFont("System", 13, false));
  window_->resize(kClientWidth, kClientHeight);

  auto* panel = new QWidget(window_.get());  // pnlColumnHeading; Qt's parent owns it
  auto* strip = new QWidget(window_.get());
  CreatePorts();
  CreateTimers();
  CreateLogControls(panel);
  CreateNoteControls(strip);
  CreateBeatControls(strip);
  LayOut(panel, strip);
}

TForm1::~TForm1() {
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

void TForm1::CreatePorts() {
  const TMidiMsgFilter activeSensingOnly{msgActiveSensing};
  auto makeInput = [&](const char* name, void (TForm1::*handler)(plat::TObject*)) {
    auto* port = Create<TMidiInput>();
    port->SetName(name);
    port->SetCapacity(500);
    port->SetSysexBufferSize(200);
    port->SetSysexBufferCount(10);
    port->SetFilteredMessages(activeSensingOnly);
    port->OnMidiInput = Bind(this, handler);
    return port;
  };
  MIDIInput1 = makeInput("MIDIInput1", &TForm1::MIDIInput1MidiInput);
  MidiInput2 = makeInput("MidiInput2", &TForm1::MidiInput2MidiInput);
  MidiInput3 = makeInput("MidiInput3", &TForm1::MidiInput2MidiInput);
  MidiOutput1 = Create<TMidiOutput>();
  MidiOutput1->SetName("MidiOutput1");
}

void TForm1::CreateTimers() {
  auto makeTimer = [&](const char* name, std::uint32_t interval, bool enabled,
                       void (TForm1::*handler)(plat::TObject*)) {
    auto* timer = Create<plat::TTimer>();
    timer->SetName(name);
    timer->SetEnabled(false);
    timer->SetInterval(interval);
    if (handler != nullptr) timer->SetOnTimer(Bind(this, handler));
    timer->SetEnabled(enabled);
    return timer;
  };
  Timer1 = makeTimer("Timer1", 1200, true, &TForm1::Timer1Timer);
  Timer2 = makeTimer("Timer2", 1000, false, nullptr);
  Timer3 = makeTimer("Timer3", 1000, true, &TForm1::Timer3Timer);
  Timer4 = makeTimer("Timer4", 700, false, &TForm1::Timer4Timer);
}

void TForm1::CreateLogControls(QWidget* panel) {
  panel->setFont(DesignFont("Courier", 13, true));
  CheckBox1 = Create<plat::TCheckBox>(panel);
  CheckBox1->SetCaption("Show Clock!");
  CheckBox4 = Create<plat::TCheckBox>(panel);
  CheckBox4->SetCaption("Show Data !");
  Label1 = Create<plat::TLabel>(panel);
  Label1->SetCaption("Timestamp  Message  Data1 Data2  Description            ");

  Button3 = Create<plat::TButton>(window_.get());
  Button3->SetCaption("Clear Log!");
  Button3->SetOnClick(Bind(this, &TForm1::Button3Click));

  lstLog = Create<plat::TListBox>(window_.get());
  lstLog->SetItemHeight(16);
  lstLog->SetEnabled(false);  // takes neither focus, selection nor scrolling
  QWidget* list = lstLog->Widget();
  list->setFont(DesignFont("Courier", 13, true));
  list->setFocusPolicy(Qt::NoFocus);
  list->setMinimumHeight(1);  // the window may make it smaller than two lines: logging stops
  list->setStyleSheet(
      "QListWidget { background: black; color: #c0c0c0; border: 1px solid #808080; }"
      "QListWidget:disabled { color: #c0c0c0; }");
}

void TForm1::CreateNoteControls(QWidget* strip) {
  Label5 = Create<plat::TLabel>(strip);
  Label5->SetCaption("Bank");
  Label6 = Create<plat::TLabel>(strip);
  Label6->SetCaption("Pitch");
  Label7 = Create<plat::TLabel>(strip);
  Label7->SetCaption("Velocity");
  Bank = Create<plat::TSpinEdit>(strip);
  Bank->SetMinValue(0);
  Bank->SetMaxValue(0);  // equal bounds: no limit
  Bank->SetValue(0);
  Pitch = Create<plat::TSpinEdit>(strip);
  Pitch->SetMinValue(0);
  Pitch->SetMaxValue(127);
  Pitch->SetValue(64);
  Velocity = Create<plat::TSpinEdit>(strip);
  Velocity->SetMinValue(0);
  Velocity->SetMaxValue(127);
  Velocity->SetValue(127);
  for (auto* edit : {Bank, Pitch, Velocity})
    edit->Widget()->setToolTip("Note, welche taktsynchron gesendet wird");

  CheckBox3 = Create<plat::TCheckBox>(strip);
  CheckBox3->SetCaption("Stand alone !");
  CheckBox3->SetOnClick(Bind(this, &TForm1::CheckBox3Click));
  CheckBox2 = Create<plat::TCheckBox>(strip);
  CheckBox2->SetCaption("Minimized at startup !");
}

void TForm1::CreateBeatControls(QWidget* strip) {
  Label4 = Create<plat::TLabel>(strip);
  Label4->SetCaption("Delay:");
  ScrollBar1 = Create<plat::TScrollBar>(strip);
  ScrollBar1->SetMin(0);
  ScrollBar1->SetMax(400);
  ScrollBar1->SetPageSize(0);
  ScrollBar1->SetPosition(0);
  ScrollBar1->Widget()->setToolTip("Delay, max. 400 msec.");
  ScrollBar1->SetOnChange(Bind(this, &TForm1::ScrollBar1Change));

  auto* panel1 = new QWidget(strip);  // Panel1, the divider's group; Qt's parent owns it
  panel1->setObjectName("Panel1");
  panel1->setToolTip("Teiler bzw. Multiplikator, \"1\" = 24 Clocks pro Note");
  auto* radios = new QHBoxLayout(panel1);
  const char* captions[] = {"/4", "/2", "1", "*2", "*4"};
  plat::TRadioButton** buttons[] = {&RadioButton1, &RadioButton2, &RadioButton3, &RadioButton4,
                                    &RadioButton5};
  for (int i = 0; i < 5; ++i) {
    auto* radio = Create<plat::TRadioButton>(panel1);
    radio->SetCaption(captions[i]);
    radios->addWidget(radio->Widget());
    *buttons[i] = radio;
  }
  // The design's selection is set before the handler is bound, as stored designs were loaded.
  RadioButton3->SetChecked(true);
  for (auto** radio : buttons) (*radio)->SetOnClick(Bind(this, &TForm1::RadioButton1Click));

  Button1 = Create<plat::TButton>(strip);
  Button1->SetCaption("RESYNC !");
  Button1->Widget()->setToolTip(
      "Startet 24 Clock Sequenz neu, wie \"Midi-Clock-Start\" Globale Taste : \"Print Screen\"");
  Button1->Widget()->setFont(DesignFont("System", 37, true, true));
  Button1->Widget()->setStyleSheet("color: red;");
  Button1->Widget()->setFixedSize(413, 79);
  Button1->SetOnClick(Bind(this, &TForm1::Button1Click));

  Label2 = Create<plat::TLabel>(strip);
  Label2->SetCaption("BPM ...");
  Label2->Widget()->setFont(DesignFont("System", 16, true));

  BitBtn1 = Create<plat::TBitBtn>(strip);
  BitBtn1->SetCaption("SYNC !");
  BitBtn1->Widget()->setToolTip("Nur Anzeige, wenn \"Takt\" Note gesendet !");
  BitBtn1->SetVisible(false);
}

void TForm1::LayOut(QWidget* panel, QWidget* strip) {
  auto* top = new QHBoxLayout(panel);
  top->setContentsMargins(8, 4, 8, 2);
  auto* heading = new QVBoxLayout;
  heading->addStretch(1);
  heading->addWidget(Label1->Widget());
  top->addLayout(heading, 1);
  auto* switches = new QVBoxLayout;
  switches->addWidget(CheckBox1->Widget());
  switches->addWidget(CheckBox4->Widget());
  switches->addStretch(1);
  top->addLayout(switches);
  auto* clear = new QVBoxLayout;
  clear->addWidget(Button3->Widget());
  clear->addStretch(1);
  top->addLayout(clear);
  panel->setFixedHeight(kPanelHeight);

  auto* bottom = new QHBoxLayout(strip);
  bottom->setContentsMargins(8, 4, 8, 4);
  auto* note = new QGridLayout;
  note->addWidget(Label5->Widget(), 0, 0);
  note->addWidget(Bank->Widget(), 1, 0);
  note->addWidget(Label6->Widget(), 0, 1);
  note->addWidget(Pitch->Widget(), 1, 1);
  note->addWidget(Label7->Widget(), 0, 2);
  note->addWidget(Velocity->Widget(), 1, 2);
  note->addWidget(CheckBox3->Widget(), 2, 0, 1, 3);
  note->addWidget(CheckBox2->Widget(), 3, 0, 1, 3);
  bottom->addLayout(note);
  auto* tempo = new QVBoxLayout;
  tempo->addWidget(Label2->Widget());
  tempo->addWidget(BitBtn1->Widget());
  tempo->addStretch(1);
  bottom->addLayout(tempo);
  bottom->addWidget(Button1->Widget());
  auto* delay = new QVBoxLayout;
  delay->addWidget(Label4->Widget());
  delay->addWidget(ScrollBar1->Widget());
  delay->addWidget(RadioButton1->Widget()->parentWidget());
  delay->addStretch(1);
  bottom->addLayout(delay, 1);
  strip->setFixedHeight(kStripHeight);

  auto* column = new QVBoxLayout(window_.get());
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(panel);
  column->addWidget(lstLog->Widget(), 1);
  column->addWidget(strip);
}
