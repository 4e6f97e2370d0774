// The decoders' byte source: a strip's stored bytes, read whole into
// strip_buffer or streamed through the 20480-byte window.
//
// Bounds: nothing outside strip_buffer (the window) is read into or handed
// out, and never more than the strip's stored bytes (StripByteCounts, cut at
// the end of the file). Past them the source hands out 0 and counts
// (past_end), so a decoder can stop instead of spinning.
#include <algorithm>

#include "tiff/decode/strip_io.h"
#include "tiff/decode/strips.h"

namespace {

// The next window of the strip's stored bytes: how many were read (0 at
// the end of them or of the file), or -1 on a read error.
ssize_t FillWindow(StripCodec& c) {
  if (c.stored_left == 0) return 0;
  const uint32_t n = std::min({c.stored_left, kWindowSize, c.window_size});
  const ssize_t got = ReadAt(c.fd, c.window, n, c.file_pos);
  if (got < 0) return -1;
  c.file_pos += static_cast<uint64_t>(got);
  // A short read: the file ends inside the strip.
  c.stored_left = got < static_cast<ssize_t>(n) ? 0 : c.stored_left - static_cast<uint32_t>(got);
  c.read_ptr = c.window;
  c.read_end = c.window + got;
  return got;
}

}  // namespace

int16_t BeginSource(StripCodec& c, const StripEntry& entry, uint8_t* buffer, uint32_t buffer_size,
                    bool windowed) {
  c.past_end = 0;
  c.windowed = windowed ? 1 : 0;
  c.window = buffer;
  c.window_size = buffer_size;
  if (windowed) {
    c.file_pos = entry.offset;
    c.stored_left = entry.byte_count;
    c.read_ptr = c.read_end = buffer;
    return FillWindow(c) < 0 ? -1 : 0;
  }
  const uint32_t n = std::min(entry.byte_count, buffer_size);
  const ssize_t got = ReadAt(c.fd, buffer, n, entry.offset);
  if (got < 0) return -1;
  c.stored_left = 0;
  c.read_ptr = buffer;
  c.read_end = buffer + got;
  return 0;
}

void BeginSpanSource(StripCodec& c, const uint8_t* in, uint32_t n) {
  c.past_end = 0;
  c.windowed = 0;
  c.stored_left = 0;
  c.read_ptr = in;
  c.read_end = in + n;
}

uint8_t NextByteSlow(StripCodec& c) {
  if (c.windowed && FillWindow(c) > 0) return *c.read_ptr++;
  c.stored_left = 0;   // a read error ends the strip's bytes too
  if (c.past_end != UINT32_MAX) c.past_end++;
  return 0;
}
