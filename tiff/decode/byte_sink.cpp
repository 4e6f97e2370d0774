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

// Strip memory is full: the surplus of a damaged strip is dropped.
void DropByte(StripCodec&, uint8_t) {}

// Writes the bytes of the current temp-file block where they belong in the
// file and empties the block; returns how many there were.
size_t WriteTempBlock(StripCodec& c) {
  uint8_t* home = c.sink_home;
  size_t pending = static_cast<size_t>(c.write_ptr - home);
  if (pending) {
    if (!WriteAllAt(c.temp_fd, home, pending, c.sink_block_start)) c.sink_error = 1;
    c.temp_length = c.sink_block_start + pending;
  }
  c.write_ptr = home;
  return pending;
}

// Writes the pending block and opens the next one (at most sink_left bytes).
void TempNextBlock(StripCodec& c) {
  c.sink_block_start += WriteTempBlock(c);
  uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(kWindowSize, c.sink_left));
  c.sink_left -= len;
  c.write_end = c.write_ptr + len;
}

void TempPutByte(StripCodec& c, uint8_t b) {
  if (c.write_ptr >= c.write_end) {
    if (c.sink_left == 0) return;   // the strip's rows are complete
    TempNextBlock(c);
  }
  *c.write_ptr++ = b;
}

// n bytes into the sink a block at a time, moving to the next block when one
// is full; store(dst, k) writes k of them. Stops once the sink is used up.
template <typename Store>
inline __attribute__((always_inline)) void PutBlocks(StripCodec& c, uint32_t n, Store store) {
  while (n > 0) {
    if (c.write_ptr >= c.write_end) {
      if (c.sink_left == 0) return;
      TempNextBlock(c);
    }
    uint32_t room = static_cast<uint32_t>(c.write_end - c.write_ptr);
    uint32_t k = std::min(room, n);
    store(c.write_ptr, k);
    c.write_ptr += k;
    n -= k;
  }
}

}  // namespace

void BeginMemorySink(StripCodec& c, uint8_t* out, uint64_t size) {
  c.sink_error = 0;
  c.in_memory = 1;
  c.scratch_room = 0;
  c.write_ptr = out;
  c.write_end = out + size;
  c.sink_home = out;
  c.sink_block_start = 0;
  c.sink_left = 0;
  c.put_byte = DropByte;
}

void BeginTempSink(StripCodec& c, uint8_t* block, int fd, uint64_t need) {
  c.sink_error = 0;
  c.in_memory = 0;
  c.scratch_room = 1;   // a block is written only as far as it was filled
  c.temp_fd = fd;
  c.sink_left = need;
  c.write_ptr = block;
  c.write_end = block;
  c.sink_home = block;
  c.sink_block_start = 0;
  c.temp_length = 0;
  c.put_byte = TempPutByte;
  TempNextBlock(c);
}

void PutBytes(StripCodec& c, const uint8_t* src, uint32_t n) {
  PutBlocks(c, n, [&src](uint8_t* dst, uint32_t k) {
    std::memcpy(dst, src, k);
    src += k;
  });
}

void PutRun(StripCodec& c, uint8_t value, uint32_t n) {
  PutBlocks(c, n, [value](uint8_t* dst, uint32_t k) { std::memset(dst, value, k); });
}

bool SinkFull(const StripCodec& c) { return c.write_ptr >= c.write_end && c.sink_left == 0; }

int16_t FlushTempWrite(StripCodec& c) {
  WriteTempBlock(c);
  return c.sink_error ? -1 : 0;
}
