// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/MidiService.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "testing/VirtualMidi.h"

namespace plat {
namespace {

// Checks the texts for MIDI result codes, the two functions that copy them into a caller's buffer,
// and the switching of the backend behind the MIDI calls. The codes listed here are the known
// ones, and each must map to a text of its own. The backend is state shared by the whole process,
// so each test that installs one keeps the pointer it gets back and installs that again before it
// ends.
const MMRESULT kAllCodes[] = {
    MMSYSERR_NOERROR,      MMSYSERR_ERROR,        MMSYSERR_BADDEVICEID, MMSYSERR_NOTENABLED,
    MMSYSERR_ALLOCATED,    MMSYSERR_INVALHANDLE,  MMSYSERR_NODRIVER,    MMSYSERR_NOMEM,
    MMSYSERR_NOTSUPPORTED, MMSYSERR_BADERRNUM,    MMSYSERR_INVALFLAG,   MMSYSERR_INVALPARAM,
    MMSYSERR_HANDLEBUSY,   MMSYSERR_INVALIDALIAS, MIDIERR_UNPREPARED,   MIDIERR_STILLPLAYING,
    MIDIERR_NOMAP,         MIDIERR_NOTREADY,      MIDIERR_NODEVICE,     MIDIERR_INVALIDSETUP,
    MIDIERR_BADOPENMODE,   MIDIERR_DONT_CONTINUE,
};

using GetErrorText = MMRESULT (*)(MMRESULT, char*, UINT);

TEST(MidiResultTextTest, EveryKnownCodeHasItsOwnText) {
  std::set<std::string> texts;
  // A set keeps equal texts once, so two codes sharing a text would make its size smaller than the
  // list.
  for (MMRESULT code : kAllCodes) {
    const char* text = MidiResultText(code);
    ASSERT_NE(text, nullptr) << code;
    EXPECT_LT(std::strlen(text), MAXERRORLENGTH) << code;
    texts.insert(text);
  }
  EXPECT_EQ(texts.size(), std::size(kAllCodes));
  EXPECT_STREQ(MidiResultText(MMSYSERR_INVALHANDLE), "The specified device handle is invalid.");
  // These values lie in gaps between the known codes or far beyond them; the answer is null, not a
  // general text.
  for (MMRESULT unknown : {14u, 63u, 72u, 0xFFFFu, 0xFFFFFFFFu}) {
    EXPECT_EQ(MidiResultText(unknown), nullptr) << unknown;
  }
}

// The input and output functions have the same signature, so one test body runs for both through a
// function pointer.
class ErrorTextTest : public ::testing::TestWithParam<GetErrorText> {};

TEST_P(ErrorTextTest, CopiesCutsAndRefuses) {
  const GetErrorText get = GetParam();
  char text[MAXERRORLENGTH];
  ASSERT_EQ(get(MIDIERR_UNPREPARED, text, sizeof text), MMSYSERR_NOERROR);
  EXPECT_STREQ(text, MidiResultText(MIDIERR_UNPREPARED));

  char small[8];
  std::memset(small, 'z', sizeof small);
  ASSERT_EQ(get(MMSYSERR_INVALHANDLE, small, sizeof small), MMSYSERR_NOERROR);
  // Eight bytes hold seven characters and the NUL. The buffer was filled with 'z', so the
  // terminator must come from the call.
  EXPECT_STREQ(small, "The spe");

  char one[1] = {'z'};
  ASSERT_EQ(get(MMSYSERR_INVALHANDLE, one, 1), MMSYSERR_NOERROR);
  EXPECT_EQ(one[0], '\0');

  // An unknown code also empties the buffer, which still held the text copied at the start.
  EXPECT_EQ(get(72, text, sizeof text), MMSYSERR_BADERRNUM);
  EXPECT_STREQ(text, "");
  // A known code does not help when there is no buffer or no room for even the NUL.
  EXPECT_EQ(get(MMSYSERR_ERROR, nullptr, sizeof text), MMSYSERR_INVALPARAM);
  EXPECT_EQ(get(MMSYSERR_ERROR, text, 0), MMSYSERR_INVALPARAM);
}

INSTANTIATE_TEST_SUITE_P(InAndOut, ErrorTextTest,
                         ::testing::Values(&midiInGetErrorTextA, &midiOutGetErrorTextA));

TEST(MidiBackendTest, WithoutABackendThereAreNoDevicesAndCallsFailPlainly) {
  const auto previous = SetMidiBackend(nullptr);
  EXPECT_EQ(midiInGetNumDevs(), 0u);
  EXPECT_EQ(midiOutGetNumDevs(), 0u);
  MIDIINCAPSA inCaps{};
  MIDIOUTCAPSA outCaps{};
  EXPECT_EQ(midiInGetDevCapsA(0, &inCaps, sizeof inCaps), MMSYSERR_BADDEVICEID);
  EXPECT_EQ(midiOutGetDevCapsA(MIDI_MAPPER, &outCaps, sizeof outCaps), MMSYSERR_BADDEVICEID);
  HMIDIIN in = nullptr;
  HMIDIOUT out = nullptr;
  EXPECT_EQ(midiInOpen(&in, 0, nullptr, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);
  EXPECT_EQ(midiOutOpen(&out, 0, nullptr, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);
  // Both handles started as null and the opens failed, so neither names an open device.
  EXPECT_EQ(midiInClose(in), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(midiOutShortMsg(out, 0x90), MMSYSERR_INVALHANDLE);
  SetMidiBackend(previous);
}

TEST(MidiBackendTest, InstallingReturnsThePreviousBackendAndCallsFollowTheNewOne) {
  auto virtualBackend = std::make_shared<VirtualMidiBackend>();
  virtualBackend->AddOutput("Out");
  const auto previous = SetMidiBackend(virtualBackend);
  EXPECT_EQ(&CurrentMidiBackend(), virtualBackend.get());
  EXPECT_EQ(midiOutGetNumDevs(), 1u);

  const auto returned = SetMidiBackend(previous);
  // The backend comes back as the same shared object, so the caller can keep it alive and install
  // it again later.
  EXPECT_EQ(returned, virtualBackend);
  EXPECT_EQ(&CurrentMidiBackend(), previous.get());
  // A backend was already in place before this test, which is why the reference returned above
  // could be compared with it.
  EXPECT_NE(previous, nullptr);
}

}  // namespace
}  // namespace plat
