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
ssize_t FillWindow() {
  StripReader& s = g_lib.strip;
  if (s.stored_left == 0) return 0;
  const uint32_t n = std::min({s.stored_left, kWindowSize, s.buffer_size});
  const ssize_t got = ReadAt(s.read_fd, s.window, n, s.file_pos);
  if (got < 0) return -1;
  s.file_pos += static_cast<uint64_t>(got);
  // A short read: the file ends inside the strip.
  s.stored_left = got < static_cast<ssize_t>(n) ? 0 : s.stored_left - static_cast<uint32_t>(got);
  s.read_ptr = s.window;
  s.read_end = s.window + got;
  return got;
}

}  // namespace

int16_t BeginSource(const StripEntry& entry) {
  StripReader& s = g_lib.strip;
  uint8_t* buf = s.current->strip_info->strip_buffer;
  s.past_end = 0;
  if (s.windowed) {
    s.window = buf;
    s.file_pos = entry.offset;
    s.stored_left = entry.byte_count;
    s.read_ptr = s.read_end = buf;
    return FillWindow() < 0 ? -1 : 0;
  }
  const uint32_t n = std::min(entry.byte_count, s.buffer_size);
  const ssize_t got = ReadAt(s.read_fd, buf, n, entry.offset);
  if (got < 0) return -1;
  s.stored_left = 0;
  s.read_ptr = buf;
  s.read_end = buf + got;
  return 0;
}

uint8_t NextByteSlow() {
  StripReader& s = g_lib.strip;
  if (s.windowed && FillWindow() > 0) return *s.read_ptr++;
  s.stored_left = 0;   // a read error ends the strip's bytes too
  if (s.past_end != UINT32_MAX) s.past_end++;
  return 0;
}
