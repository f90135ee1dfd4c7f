// SPDX-License-Identifier: GPL-2.0-or-later
// Ableton Link in the window: the "Link" and "Clock leads Link" switches, the label with the
// session's peers, the session's tempo on the tempo label while it beats in the metronome's
// place, and the [LINK] section of the settings file. What the beat note does with the session
// is the room's (midi/realtime/LinkSource.h); the window only hands it the session and its
// settings.
#include <QHBoxLayout>
#include <QMenuBar>
#include <QString>
#include <QWidget>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/MainForm.h"
#include "platform/Kernel.h"
#include "platform/ProfileStrings.h"
#include "platform/SysUtils.h"

namespace {

constexpr char kLinkSection[] = "LINK";
// A key's default that no value in a file is: the key is not there.
constexpr char kAbsent[] = "\x7F";

constexpr char kLinkHint[] =
    "Ableton Link: the beat and tempo shared with the Link programs on the local network. "
    "Nothing goes on the network while it is off.\n"
    "With \"Stand alone !\" on, the beat note follows the session's beats in the metronome's "
    "place, and RESYNC taps its tempo.";
constexpr char kLeadHint[] =
    "The MIDI clock leads the Link session (with \"Stand alone !\" off): at each beat clock the "
    "session's beat and tempo become the clock's, whatever any other peer says.";

// Sets the flag for the scope's life.
class TFlagScope {
 public:
  explicit TFlagScope(bool& flag) : flag_(flag) { flag_ = true; }
  ~TFlagScope() { flag_ = false; }
  TFlagScope(const TFlagScope&) = delete;
  TFlagScope& operator=(const TFlagScope&) = delete;

 private:
  bool& flag_;
};

}  // namespace

void TForm1::CreateLinkControls() {
  // The menu bar's corner: the bottom strip has no room beside "Stand alone !" at the window's
  // first size, and the menu bar is there, with room, at every size.
  auto* bar = static_cast<QMenuBar*>(MainMenu1->Widget());
  auto* corner = new QWidget(bar);  // the menu bar owns it
  corner->setObjectName("LinkBar");
  auto* row = new QHBoxLayout(corner);  // the corner owns it
  row->setContentsMargins(0, 0, 8, 0);
  row->setSpacing(12);
  LinkSwitch = Create<plat::TCheckBox>(corner);
  LinkSwitch->SetName("LinkSwitch");
  LinkSwitch->SetCaption("Link");
  LinkSwitch->Widget()->setToolTip(kLinkHint);
  LinkSwitch->SetOnClick([this](plat::TObject* sender) { LinkSwitchClick(sender); });
  LeadSwitch = Create<plat::TCheckBox>(corner);
  LeadSwitch->SetName("LeadSwitch");
  LeadSwitch->SetCaption("Clock leads Link");
  LeadSwitch->Widget()->setToolTip(kLeadHint);
  LeadSwitch->SetOnClick([this](plat::TObject* sender) { LeadSwitchClick(sender); });
  LinkLabel = Create<plat::TLabel>(corner);
  LinkLabel->SetName("LinkLabel");
  LinkLabel->SetVisible(false);
  for (plat::TControl* control :
       {static_cast<plat::TControl*>(LinkSwitch), static_cast<plat::TControl*>(LeadSwitch),
        static_cast<plat::TControl*>(LinkLabel)}) {
    control->Widget()->setFont(window_->font());
    row->addWidget(control->Widget());
  }
  bar->setCornerWidget(corner, Qt::TopRightCorner);
}

void TForm1::LinkSwitchClick(plat::TObject* /*Sender*/) {
  if (FLinkSwitching) return;  // the switch set back by a turn-on that failed
  if (LinkSwitch->Checked()) {
    TurnLinkOn();
  } else {
    TurnLinkOff();
  }
  FLinkEnabled = LinkSwitch->Checked();
  FLinkChanged = true;
}

void TForm1::LeadSwitchClick(plat::TObject* /*Sender*/) {
  FCore->Link().SetLead(LeadSwitch->Checked());
  FLinkChanged = true;
  ShowLink();
}

void TForm1::TurnLinkOn() {
  if (FLink) return;
  // A session of our own starts at the metronome's tempo; one we join keeps its own.
  const std::uint32_t interval = FCore->MetronomeInterval();
  std::string why;
  FLink = JoinLinkSession(interval != 0 ? 60000.0 / interval : 120.0, FLinkStartStop, why);
  if (!FLink) {
    {
      const TFlagScope setBack(FLinkSwitching);
      LinkSwitch->SetChecked(false);
    }
    throw std::runtime_error(why);
  }
  FLinkPeers.Reset();
  FCore->Link().SetSession(FLink.get());
  ShowLink();
}

void TForm1::TurnLinkOff() {
  if (!FLink) return;
  FCore->Link().SetSession(nullptr);
  // The room leaves the session within its cycle (or the clock thread's next look) and calls it
  // no more once it is out; only then may it go.
  while (FCore->Link().InSession()) std::this_thread::yield();
  FLink.reset();
  // The session beat in the metronome's place: the metronome again, its first note one interval
  // from now, as when the mode is switched on.
  if (CheckBox3->Checked()) FCore->SetStandAlone(true, plat::SteadyNowNs());
  ShowLink();
}

// The menu bar places its corner at the size the corner asked for when it was set, and does
// not ask again when what is in it changes: without a new placing, the label shown squeezes
// the switches beside it ("Clock leads Link" cut to "Clock") and is cut itself.
void TForm1::PlaceLinkBar() {
  auto* bar = static_cast<QMenuBar*>(MainMenu1->Widget());
  if (QWidget* corner = bar->cornerWidget(Qt::TopRightCorner)) {
    corner->adjustSize();
    bar->setCornerWidget(corner, Qt::TopRightCorner);
  }
}

void TForm1::ShowLink() {
  if (!FLink) {
    if (LinkLabel->Visible()) {
      LinkLabel->SetVisible(false);
      PlaceLinkBar();
    }
    return;
  }
  const std::size_t peers = FLinkPeers.Update(FLink->Peers(), plat::SteadyNowNs());
  const std::string text = LinkLabelText(peers, FCore->Link().Leading(CheckBox3->Checked()));
  const bool resized = LinkLabel->Caption() != text || !LinkLabel->Visible();
  if (LinkLabel->Caption() != text) LinkLabel->SetCaption(text);
  LinkLabel->SetVisible(true);
  if (resized) PlaceLinkBar();
  const double tempo = FLink->Tempo();
  char hint[64];
  std::snprintf(hint, sizeof hint, "The Link session's tempo: %.1f BPM", tempo);
  if (LinkLabel->Widget()->toolTip() != QString(hint)) LinkLabel->Widget()->setToolTip(hint);
  // Following, the session's notes write no tempo of their own as the metronome's do.
  if (FCore->FollowingLink()) {
    const std::string bpm = SessionTempoText(tempo);
    if (Label2->Caption() != bpm) Label2->SetCaption(bpm);
  }
}

void TForm1::ReadLinkSettings(const std::string& fileName) {
  const auto read = [&](const char* key) -> std::optional<std::string> {
    char buffer[20];
    const std::uint32_t count = plat::GetPrivateProfileStringA(kLinkSection, key, kAbsent, buffer,
                                                               sizeof buffer, fileName.c_str());
    const std::string text(buffer, count);
    if (text == kAbsent) return std::nullopt;
    FLinkInFile = true;
    return text;
  };
  // Only "1" switches on; a value that is no number keeps the built-in one.
  const auto on = [](const std::optional<std::string>& text) {
    return text && plat::StrToIntDef(*text, 0) == 1;
  };
  const auto enabled = read("ENABLED");
  const auto lead = read("LEAD");
  const auto quantum = read("QUANTUM");
  const auto startStop = read("STARTSTOP");
  if (quantum && FCore->Link().SetQuantum(plat::StrToIntDef(*quantum, 0))) {
    FLinkQuantum = FCore->Link().Quantum();
  }
  FLinkStartStop = on(startStop);
  FCore->Link().SetStartStopSync(FLinkStartStop);
  // The switches run their handlers as a click would; what the file says is no change of this
  // run's. A Link that may not go on here says so in a box, and start-up goes on.
  const bool changed = FLinkChanged;
  LeadSwitch->SetChecked(on(lead));
  LinkSwitch->SetChecked(on(enabled));
  FLinkChanged = changed;
  // Saved as the file says, also where Link could not go on in this run.
  FLinkEnabled = on(enabled);
}

void TForm1::AddLinkSettings(std::vector<plat::TProfileEntry>& entries) const {
  if (!FLinkInFile && !FLinkChanged) return;
  entries.push_back({kLinkSection, "ENABLED", FLinkEnabled ? "1" : "0"});
  entries.push_back({kLinkSection, "LEAD", LeadSwitch->Checked() ? "1" : "0"});
  entries.push_back({kLinkSection, "QUANTUM", std::to_string(FLinkQuantum)});
  entries.push_back({kLinkSection, "STARTSTOP", FLinkStartStop ? "1" : "0"});
}
