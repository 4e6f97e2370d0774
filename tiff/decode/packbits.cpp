// PackBits strips (compression 32773): literal runs (control 0..127), repeat
// runs (-127..-1) and the no-op -128, one strip at a time.
//
// Bounds: the count of stored bytes never wraps (a run that claims more bytes
// than are left ends the strip), and the sink keeps at most the strip's rows.
#include <algorithm>
#include <cstddef>

#include "tiff/decode/strips.h"

int16_t DecodePackBits(uint8_t* strip_memory, uint32_t byte_count) {
  BeginSink(strip_memory);
  const TIFFIMG* img = g_lib.strip.current;
  const uint32_t bytes_per_row = img->strip_info->bytes_per_row;
  const uint32_t rows_per_strip = img->rows_per_strip;
  uint32_t remaining = byte_count;
  uint32_t in_row = 0;
  uint32_t rows_done = 0;
  StripReader& s = g_lib.strip;

  auto consume = [&remaining](uint32_t n) { remaining = n >= remaining ? 0 : remaining - n; };

  int8_t control = static_cast<int8_t>(NextByte());
  while (remaining != 0) {
    uint32_t n;
    if (control >= 0) {
      n = static_cast<uint32_t>(control) + 1;
      consume(1 + n);
      // The literal bytes straight from the buffer when they are all there.
      if (s.read_end - s.read_ptr > static_cast<ptrdiff_t>(n)) {
        PutBytes(s.read_ptr, n);
        s.read_ptr += n;
        control = static_cast<int8_t>(*s.read_ptr++);
      } else {
        uint8_t b = NextByte();
        for (uint32_t i = 0; i < n; ++i) {
          PutByte(b);
          b = NextByte();
        }
        control = static_cast<int8_t>(b);
      }
    } else if (control == -128) {
      control = static_cast<int8_t>(NextByte());
      consume(1);
      n = 0;
    } else {
      n = static_cast<uint32_t>(1 - control);
      PutRun(NextByte(), n);
      control = static_cast<int8_t>(NextByte());
      consume(2);
    }
    in_row += n;
    if (in_row >= bytes_per_row) {
      // A run may cover several rows.
      uint32_t whole = bytes_per_row ? in_row / bytes_per_row : 0;
      rows_done += whole;
      if (rows_done >= rows_per_strip) break;
      in_row -= whole * bytes_per_row;
    }
    if (s.past_end > 1) break;   // the stored bytes are used up
  }
  return 0;
}
