// The decoders' byte sink: strip memory, or the temp file in blocks of
// 20480 bytes.
//
// Bounds: at most rows_per_strip x bytes_per_row decoded bytes are kept per
// strip, in strip memory and in the temp file alike; the surplus of a
// damaged strip is dropped.
#include <algorithm>
#include <cstring>

#include "tiff/decode/strip_io.h"
#include "tiff/decode/strips.h"

namespace {

StripReader& S() { return g_lib.strip; }

// Strip memory is full: the surplus of a damaged strip is dropped.
void DropByte(uint8_t) {}

// Writes the bytes of the current temp-file block where they belong in the
// file and empties the block; returns how many there were.
size_t WriteTempBlock() {
  StripReader& s = S();
  uint8_t* home = s.sink_home;
  size_t pending = static_cast<size_t>(s.write_ptr - home);
  if (pending) {
    if (!WriteAllAt(s.temp_fd, home, pending, s.sink_block_start)) s.sink_error = 1;
    s.temp_length = s.sink_block_start + pending;
  }
  s.write_ptr = home;
  return pending;
}

// Writes the pending block and opens the next one (at most sink_left bytes).
void TempNextBlock() {
  StripReader& s = S();
  s.sink_block_start += WriteTempBlock();
  uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(kWindowSize, s.sink_left));
  s.sink_left -= len;
  s.write_end = s.write_ptr + len;
}

void TempPutByte(uint8_t b) {
  StripReader& s = S();
  if (s.write_ptr >= s.write_end) {
    if (s.sink_left == 0) return;   // the strip's rows are complete
    TempNextBlock();
  }
  *s.write_ptr++ = b;
}

// n bytes into the sink a block at a time, moving to the next block when one
// is full; store(dst, k) writes k of them. Stops once the sink is used up.
template <typename Store>
inline __attribute__((always_inline)) void PutBlocks(uint32_t n, Store store) {
  StripReader& s = S();
  while (n > 0) {
    if (s.write_ptr >= s.write_end) {
      if (s.sink_left == 0) return;
      TempNextBlock();
    }
    uint32_t room = static_cast<uint32_t>(s.write_end - s.write_ptr);
    uint32_t k = std::min(room, n);
    store(s.write_ptr, k);
    s.write_ptr += k;
    n -= k;
  }
}

}  // namespace

void BeginMemorySink(uint8_t* out, uint64_t size) {
  StripReader& s = S();
  s.sink_error = 0;
  s.write_ptr = out;
  s.write_end = out + size;
  s.sink_home = out;
  s.sink_block_start = 0;
  s.sink_left = 0;
  s.put_byte = DropByte;
}

void BeginTempSink(uint64_t need) {
  StripReader& s = S();
  uint8_t* home = s.current->strip_info->temp_write_buffer;
  s.sink_error = 0;
  s.sink_left = need;
  s.write_ptr = home;
  s.write_end = home;
  s.sink_home = home;
  s.sink_block_start = 0;
  s.temp_length = 0;
  s.put_byte = TempPutByte;
  TempNextBlock();
}

void SinkFullSlow(uint8_t b) { S().put_byte(b); }

void PutBytes(const uint8_t* src, uint32_t n) {
  PutBlocks(n, [&src](uint8_t* dst, uint32_t k) {
    std::memcpy(dst, src, k);
    src += k;
  });
}

void PutRun(uint8_t value, uint32_t n) {
  PutBlocks(n, [value](uint8_t* dst, uint32_t k) { std::memset(dst, value, k); });
}

bool SinkFull() {
  const StripReader& s = g_lib.strip;
  return s.write_ptr >= s.write_end && s.sink_left == 0;
}

int16_t FlushTempWrite() {
  WriteTempBlock();
  return S().sink_error ? -1 : 0;
}
