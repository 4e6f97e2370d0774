// The decoders' byte source: a strip's stored bytes, read whole into
// strip_buffer (or taken from the read-ahead) or streamed through the
// 20480-byte window.
//
// Bounds: nothing outside strip_buffer (the window, the read-ahead block) is
// read into or handed out, and never more than the strip's stored bytes
// (StripByteCounts, cut at the end of the file). Past them the source hands
// out 0 and counts (past_end), so a decoder can stop instead of spinning.
//
// Read-ahead: strips are mostly small and one after the other in the file,
// and a read of a few kilobytes costs about as much in the kernel as the
// copy; so a strip read whole is read together with what follows it, up to
// 16 times its own size and at most the block, and the strips that lie in
// what was read are taken from there. A file whose strips lie elsewhere
// costs at most those 16 times in reading, never a wrong byte: what is held
// is the file's bytes at known offsets, read for this load.
#include <algorithm>
#include <cstring>

#include "tiff/alloc.h"
#include "tiff/decode/strip_io.h"
#include "tiff/decode/strips.h"

namespace {

constexpr uint32_t kAheadFactor = 16;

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

// The n stored bytes at `offset` from the read-ahead, read anew when they
// are not all held. 0, or -1 on a read error.
int16_t BeginAheadSource(StripCodec& c, uint64_t offset, uint32_t n) {
  const bool held = offset >= c.ahead_pos && offset - c.ahead_pos <= c.ahead_len &&
                    n <= c.ahead_len - (offset - c.ahead_pos);
  if (!held) {
    const uint32_t ask = static_cast<uint32_t>(
        std::min<uint64_t>(c.ahead_size, std::max<uint64_t>(n, uint64_t{n} * kAheadFactor)));
    c.ahead_len = 0;
    c.ahead_bytes = c.ahead + ReadSkew(c.ahead, offset);
    const ssize_t got = ReadAt(c.fd, c.ahead_bytes, ask, offset);
    if (got < 0) return -1;
    c.ahead_pos = offset;
    c.ahead_len = static_cast<uint32_t>(got);
  }
  // Fewer than n only where the file ends inside the strip.
  const uint32_t at = static_cast<uint32_t>(offset - c.ahead_pos);
  const uint32_t have = std::min(n, c.ahead_len - at);
  c.stored_left = 0;
  c.read_ptr = c.ahead_bytes + at;
  c.read_end = c.read_ptr + have;
  return 0;
}

}  // namespace

void BeginReadAhead(StripCodec& c) {
  EndReadAhead(c);
  c.ahead = static_cast<uint8_t*>(MxAlloc(kReadAheadSize + kReadAlignment));
  c.ahead_size = c.ahead ? kReadAheadSize : 0;
}

void EndReadAhead(StripCodec& c) {
  MxFree(c.ahead);
  c.ahead = nullptr;
  c.ahead_bytes = nullptr;
  c.ahead_size = 0;
  c.ahead_len = 0;
  c.ahead_pos = 0;
}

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
  if (c.ahead && n <= c.ahead_size) return BeginAheadSource(c, entry.offset, n);
  const ssize_t got = ReadAt(c.fd, buffer, n, entry.offset);
  if (got < 0) return -1;
  c.stored_left = 0;
  c.read_ptr = buffer;
  c.read_end = buffer + got;
  return 0;
}

ssize_t ReadStored(StripCodec& c, uint8_t* out, uint32_t n, uint64_t offset) {
  if (!c.ahead || n > c.ahead_size) return ReadAt(c.fd, out, n, offset);
  if (BeginAheadSource(c, offset, n) != 0) return -1;
  const size_t got = static_cast<size_t>(c.read_end - c.read_ptr);
  std::memcpy(out, c.read_ptr, got);
  c.read_ptr = c.read_end;
  return static_cast<ssize_t>(got);
}

const uint8_t* StoredInPlace(StripCodec& c, uint32_t n, uint64_t offset) {
  if (!c.ahead || n > c.ahead_size || BeginAheadSource(c, offset, n) != 0) return nullptr;
  if (static_cast<size_t>(c.read_end - c.read_ptr) != n) return nullptr;
  const uint8_t* held = c.read_ptr;
  c.read_ptr = c.read_end;
  return held;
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
