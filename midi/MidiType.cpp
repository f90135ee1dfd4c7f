#include "midi/MidiType.h"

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
