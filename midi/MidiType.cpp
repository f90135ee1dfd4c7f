// SPDX-License-Identifier: GPL-2.0-or-later
#include "midi/MidiType.h"

#include <cstring>
#include <new>

#include "midi/CircBuf.h"

TMyMidiHdr::TMyMidiHdr(std::uint16_t size) {
  if (size == 0) return;
  // Both ports expect a fully built buffer or none: a half-built one would hand the driver a
  // header without data. So a missing block undoes what was taken and raises.
  void* headerBlock = SharedAlloc(plat::kMidiHdrSize, HeaderMem);
  if (headerBlock == nullptr) {
    HeaderMem = nullptr;
    throw std::bad_alloc();
  }
  Header = ::new (headerBlock) plat::MIDIHDR{};
  DataBlock = static_cast<std::uint8_t*>(SharedAlloc(size, DataMem));
  if (DataBlock == nullptr) {
    SharedFree(HeaderMem);
    HeaderMem = nullptr;
    Header = nullptr;
    DataMem = nullptr;
    throw std::bad_alloc();
  }
  Header->lpData = reinterpret_cast<char*>(DataBlock);
  Header->dwBufferLength = size;
}

TMyMidiHdr::~TMyMidiHdr() {
  SharedFree(HeaderMem);
  SharedFree(DataMem);
}

std::string TMidiIO::DeviceName(const char (&name)[plat::MAXPNAMELEN]) {
  return std::string(name, strnlen(name, plat::MAXPNAMELEN));
}

std::string TMidiIO::ServiceErrorText(plat::MMRESULT (*getText)(plat::MMRESULT, char*, plat::UINT),
                                      plat::MMRESULT code) {
  char text[plat::MAXERRORLENGTH] = {};
  if (getText(code, text, sizeof text) != plat::MMSYSERR_NOERROR) {
    return "Specified error number is out of range";
  }
  return std::string(text, strnlen(text, sizeof text));
}
