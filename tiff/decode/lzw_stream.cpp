// A large LZW strip on one thread: decoded from its start as its rows are
// fetched, into a block that is filled again when the rows pass its end.
//
// Before any row, every code of the strip is checked (CheckLzwSpan): with
// no bad code in its stored bytes, no decode of the strip fails, so the
// strip's rows can be handed out as they are decoded, and its decoded size
// is where the decode ends. A strip with a bad code, or a Run too long for
// the window, goes to the walk of strip_stream.cpp, which tells exactly
// what a whole decode makes of it.
//
// The stored bytes are read a window at a time, once for the check and once
// for the decode, whose window is moved back to a Run's start when the Run
// might pass its end. A Run that crosses the end of a block is decoded on
// in the next block from its start, its bytes already handed out only
// building the table.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "tiff/alloc.h"
#include "tiff/decode/strip_io.h"
#include "tiff/decode/strips.h"

namespace {

constexpr uint32_t kStreamWindow = 128u << 10;
constexpr uint64_t kBlockTarget = 128u << 10;
// Room past it for the Run that passes it (most Runs decode to less).
constexpr uint64_t kBlockSpare = 64u << 10;
// Stored bytes a window keeps past the longest Run: the reader's top-up
// reads eight bytes ahead.
constexpr uint32_t kRunSlack = 64;

}  // namespace

struct LzwStream {
  StripCodec codec;        // the decodes' (its table the stream's own)
  int fd = -1;
  uint64_t strip_from = 0, strip_end = 0;   // the stored bytes, cut at the end of the file
  uint64_t need = 0;
  uint32_t bytes_per_row = 0;
  uint32_t reserve = 0;    // stored bytes a Run may take from its start, and the slack
  uint8_t* window_mem = nullptr;
  uint8_t* window = nullptr;   // [at, at + n) of the file
  uint64_t window_at = 0;
  uint32_t window_n = 0;
  bool window_end = false;     // the window holds the end of the strip's bytes
  uint8_t* block = nullptr;
  uint64_t block_size = 0;
  uint64_t block_at = 0;       // strip offset of the block's first byte
  uint64_t block_len = 0;      // bytes of it filled (0: none yet)
  // Where the decode stands: the next Run (or the Run crossing the last
  // block's end, `split` of its bytes already handed out); ended: the strip's
  // decoded bytes are all out, what follows is zero.
  uint64_t next_bit = 0;
  uint64_t split = 0;
  bool ended = false;
};

namespace {

// The window moved to `byte` (its read lands aligned). False on a read error.
bool ReadWindow(LzwStream* st, uint64_t byte) {
  const uint64_t want = byte < st->strip_end ? std::min<uint64_t>(kStreamWindow, st->strip_end - byte) : 0;
  st->window = st->window_mem + ReadSkew(st->window_mem, byte);
  const ssize_t got = ReadAt(st->fd, st->window, static_cast<size_t>(want), byte);
  if (got < 0) return false;
  st->window_at = byte;
  st->window_n = static_cast<uint32_t>(got);
  st->window_end = static_cast<uint64_t>(got) < want || byte + static_cast<uint64_t>(got) >= st->strip_end;
  return true;
}

// The window holding a whole Run from bit p.
bool WindowAt(LzwStream* st, uint64_t p) {
  const uint64_t byte = p / 8;
  const bool held = byte >= st->window_at && byte <= st->window_at + st->window_n &&
                    (st->window_end || st->window_at + st->window_n - byte >= st->reserve);
  return held || ReadWindow(st, byte);
}

// Every code of the strip checked. 0: clean; kWalkFirst: a bad code or
// a Run longer than a window allows; kNotStreamed: a read error.
int16_t CheckStrip(LzwStream* st) {
  LzwCheck v{};
  v.bit = v.run_bit = st->strip_from * 8;
  for (;;) {
    if (!ReadWindow(st, v.bit / 8)) return kNotStreamed;
    const uint64_t before = v.bit;
    CheckLzwSpan(st->window, st->window_n, st->window_at, st->window_end, &v);
    if (v.verdict == LzwCheck::kBad) return kWalkFirst;
    if (v.verdict == LzwCheck::kClean) break;
    if (v.bit <= before) return kWalkFirst;   // no progress: cannot be, but never loop
  }
  const uint64_t longest = (v.longest_run + 7) / 8 + 2;
  if (longest + kRunSlack > kStreamWindow / 2) return kWalkFirst;
  st->reserve = static_cast<uint32_t>(longest + kRunSlack);
  return 0;
}

// The next block: the strip's bytes from where the last one ended, whole
// Runs until kBlockTarget bytes are passed (a Run that does not fit the
// block is cut at its end), zero past its decoded ones. False: a read
// error, or the bytes are not those checked.
bool FillBlock(LzwStream* st) {
  st->block_at += st->block_len;
  st->block_len = 0;
  const uint64_t room = std::min(st->block_size, st->need - st->block_at);
  const uint64_t target = std::min(kBlockTarget, room);
  uint64_t pos = 0;
  while (pos < target && !st->ended) {
    if (!WindowAt(st, st->next_bit)) return false;
    LzwBlock r;
    if (st->split != 0) {
      DecodeLzwRunRest(st->codec, st->window, st->window_n, st->window_at, st->window_end, st->next_bit, st->split,
                       st->block + pos, room - pos, &r);
    } else {
      DecodeLzwRuns(st->codec, st->window, st->window_n, st->window_at, st->window_end, st->next_bit, st->reserve,
                    target - pos, st->block + pos, room - pos, &r);
    }
    pos += r.written;
    switch (r.end) {
      case LzwBlock::kFailed: return false;
      case LzwBlock::kEnded: st->ended = true; break;
      case LzwBlock::kAtRun:
        st->next_bit = r.run_bit;
        st->split = 0;
        break;
      case LzwBlock::kFull:
        st->split = st->split != 0 && r.run_bit == st->next_bit ? st->split + r.run_written : r.run_written;
        st->next_bit = r.run_bit;
        break;
    }
  }
  if (st->ended && pos < room) {
    // The rest of the strip's rows are zero.
    std::memset(st->block + pos, 0, static_cast<size_t>(room - pos));
    pos = room;
  }
  if (st->block_at + pos >= st->need) st->ended = true;
  st->block_len = pos;
  return pos != 0;
}

// The bytes are not those checked (the file changed under us): this row
// fails, and so do the later ones.
const uint8_t* Fail(LzwStream* st) {
  st->block_len = 0;
  st->ended = true;
  st->need = 0;
  return nullptr;
}

// Back to the strip's start (rows asked again from an earlier one).
void Rewind(LzwStream* st) {
  st->block_at = 0;
  st->block_len = 0;
  st->next_bit = st->strip_from * 8;
  st->split = 0;
  st->ended = false;
}

}  // namespace

int16_t StartLzwStream(int fd, const StripEntry& entry, uint64_t need, uint32_t bytes_per_row, LzwStream** out) {
  *out = nullptr;
  void* mem = MxAlloc(sizeof(LzwStream));
  if (!mem) return kNotStreamed;
  auto* st = new (mem) LzwStream;
  struct stat sb;
  const uint64_t size = fstat(fd, &sb) == 0 ? static_cast<uint64_t>(sb.st_size) : 0;
  st->fd = fd;
  st->need = need;
  st->bytes_per_row = bytes_per_row;
  st->strip_from = entry.offset;
  st->strip_end = std::max<uint64_t>(entry.offset, std::min<uint64_t>(entry.offset + entry.byte_count, size));
  st->block_size = kBlockTarget + kBlockSpare;
  st->window_mem = static_cast<uint8_t*>(MxAlloc(kStreamWindow + kReadAlignment));
  st->block = static_cast<uint8_t*>(MxAlloc(static_cast<size_t>(st->block_size)));
  st->codec.lzw_table = NewLzwTable();
  int16_t result = !st->window_mem || !st->block || !st->codec.lzw_table ? kNotStreamed : CheckStrip(st);
  if (result != 0) {
    StopLzwStream(st);
    return result;
  }
  Rewind(st);
  *out = st;
  return 0;
}

const uint8_t* LzwStreamRow(LzwStream* st, uint32_t row, uint8_t* row_buffer) {
  const uint32_t bpr = st->bytes_per_row;
  uint64_t at = static_cast<uint64_t>(row) * bpr;
  const uint64_t end = at + bpr;
  if (end > st->need) return nullptr;
  if (at < st->block_at) Rewind(st);
  // The blocks before the row's.
  while (at >= st->block_at + st->block_len)
    if (!FillBlock(st)) return Fail(st);
  if (end <= st->block_at + st->block_len) return st->block + (at - st->block_at);
  // A row across blocks.
  uint8_t* dst = row_buffer;
  for (;;) {
    const uint64_t n = std::min(end, st->block_at + st->block_len) - at;
    std::memcpy(dst, st->block + (at - st->block_at), static_cast<size_t>(n));
    dst += n;
    at += n;
    if (at == end) return row_buffer;
    if (!FillBlock(st)) return Fail(st);
  }
}

void StopLzwStream(LzwStream* st) {
  if (!st) return;
  MxFree(st->window_mem);
  MxFree(st->block);
  MxFree(st->codec.lzw_table);
  st->~LzwStream();
  MxFree(st);
}
