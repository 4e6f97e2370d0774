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
//
// Map: with file maps on, the main thread's codec takes those bytes where a
// window of the mapped file holds them instead (MappedBytes), which saves
// the kernel's copy; what is handed out is the same, the file's bytes.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>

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
  const bool starts_held = offset >= c.ahead_pos && offset - c.ahead_pos <= c.ahead_len;
  const bool held = starts_held && n <= c.ahead_len - (offset - c.ahead_pos);
  if (!held) {
    const uint32_t ask = static_cast<uint32_t>(
        std::min<uint64_t>(c.ahead_size, std::max<uint64_t>(n, uint64_t{n} * kAheadFactor)));
    // The next of strips one after another begins in what is held: that
    // part is moved to the block's start and only the rest read, not read
    // again.
    const uint32_t kept = starts_held ? c.ahead_len - static_cast<uint32_t>(offset - c.ahead_pos) : 0;
    uint8_t* bytes = c.ahead + ReadSkew(c.ahead, offset);
    if (kept) std::memmove(bytes, c.ahead_bytes + (offset - c.ahead_pos), kept);
    c.ahead_len = 0;
    c.ahead_bytes = bytes;
    const ssize_t got = ReadAt(c.fd, bytes + kept, ask - kept, offset + kept);
    if (got < 0) return -1;
    const uint64_t end = offset + kept + static_cast<uint64_t>(got);
    // With the map on, a file that ends short of its length when the load
    // began was shortened under us: a read error, as bytes lost under the
    // map are.
    if (c.map && static_cast<uint64_t>(got) < ask - kept && end < c.map->load_size) c.map->damaged = 1;
    c.ahead_pos = offset;
    c.ahead_len = kept + static_cast<uint32_t>(got);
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

void BeginFileMap(StripCodec& c) {
  EndFileMap(c);
  if (!FileMapsEnabled()) return;
  struct stat st;
  if (fstat(c.fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (void* mem = MxAlloc(sizeof(StoredMap))) {
    c.map = new (mem) StoredMap{};
    c.map->load_size = static_cast<uint64_t>(st.st_size);
  }
}

void EndFileMap(StripCodec& c) {
  if (!c.map) return;
  UnmapFileWindow(&c.map->window);
  MxFree(c.map);
  c.map = nullptr;
}

bool MapWindowDamaged(const StoredMap& m) { return m.damaged || FileWindowDamaged(m.window); }

bool InMappedWindow(const StripCodec& c, const uint8_t* p) {
  if (!c.map || !c.map->window.bytes) return false;
  const uint8_t* begin = c.map->window.bytes;
  return p >= begin && p < begin + c.map->window.length;
}

const uint8_t* MappedBytes(StripCodec& c, uint64_t pos, uint64_t n, uint64_t* have) {
  StoredMap* m = c.map;
  if (!m || m->failed) return nullptr;
  const uint64_t granule = FileMapGranule();
  // Any n bytes lie in one window from the page that holds their first.
  if (n > kMapWindowSize - granule) return nullptr;
  FileWindow& w = m->window;
  // Held: in the window, or past its end where that is the file's end.
  const uint64_t window_end = w.offset + w.length;
  const bool held = w.bytes && pos >= w.offset && (pos + n <= window_end || window_end == m->file_size);
  if (!held) {
    // The window moves there; bytes of the old one lost under us stay a
    // read error for the rest of the load.
    if (UnmapFileWindow(&w)) m->damaged = 1;
    struct stat st;
    if (fstat(c.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      m->failed = 1;
      return nullptr;
    }
    m->file_size = static_cast<uint64_t>(st.st_size);
    // Shortened since the load began: what a window would have held is lost.
    if (m->file_size < m->load_size) m->damaged = 1;
    if (pos < m->file_size) {
      const uint64_t base = pos - pos % granule;
      const size_t length = static_cast<size_t>(std::min(kMapWindowSize, m->file_size - base));
      if (!MapFileWindow(c.fd, base, length, &w)) {
        m->failed = 1;
        return nullptr;
      }
    }
  }
  if (pos >= m->file_size) {
    // Nothing of them is in the file, as a read finds.
    static const uint8_t kNothing = 0;
    *have = 0;
    return &kNothing;
  }
  *have = std::min(n, m->file_size - pos);
  return w.bytes + (pos - w.offset);
}

int16_t BeginMappedSource(StripCodec& c, const StripEntry& entry, uint32_t buffer_size, bool windowed) {
  const uint32_t n = windowed ? entry.byte_count : std::min(entry.byte_count, buffer_size);
  uint64_t have = 0;
  const uint8_t* p = MappedBytes(c, entry.offset, n, &have);
  if (!p) return 1;
  c.past_end = 0;
  c.windowed = 0;
  c.stored_left = 0;
  c.read_ptr = p;
  c.read_end = p + have;
  return 0;
}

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
  uint64_t have = 0;
  if (const uint8_t* p = MappedBytes(c, offset, n, &have)) {
    std::memcpy(out, p, static_cast<size_t>(have));
    return static_cast<ssize_t>(have);
  }
  if (!c.ahead || n > c.ahead_size) return ReadAt(c.fd, out, n, offset);
  if (BeginAheadSource(c, offset, n) != 0) return -1;
  const size_t got = static_cast<size_t>(c.read_end - c.read_ptr);
  std::memcpy(out, c.read_ptr, got);
  c.read_ptr = c.read_end;
  return static_cast<ssize_t>(got);
}

const uint8_t* StoredInPlace(StripCodec& c, uint32_t n, uint64_t offset) {
  uint64_t have = 0;
  if (const uint8_t* p = MappedBytes(c, offset, n, &have)) return have == n ? p : nullptr;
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
