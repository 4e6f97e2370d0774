// PackBits strips (compression 32773): literal runs (control 0..127), repeat
// runs (-127..-1) and the no-op -128, one strip at a time.
//
// Bounds: the count of stored bytes never wraps (a run that claims more bytes
// than are left ends the strip), and the sink keeps at most the strip's rows.
//
// Speed: a run whose stored bytes (and the next control byte) are in the
// source's buffer and whose decoded bytes fit the sink's block is one copy
// or one fill after one check; only the runs at the edges of a window, of
// the sink's block or of the stored bytes take the source and sink calls.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "tiff/decode/short_copy.h"
#include "tiff/decode/strips.h"

namespace {

constexpr ptrdiff_t kMaxRun = 128;

// n (1..128) bytes copied, or filled with v, 16 at a time: up to 15 bytes
// past them are written too.
inline __attribute__((always_inline)) void CopyBlocks(uint8_t* dst, const uint8_t* src, uint32_t n) {
  uint32_t i = 0;
  do {
    short_copy::Copy16(dst + i, src + i);
    i += 16;
  } while (i < n);
}
inline __attribute__((always_inline)) void FillBlocks(uint8_t* dst, uint8_t v, uint32_t n) {
  short_copy::Block16 block;
  std::memset(block.b, v, sizeof block.b);
  uint32_t i = 0;
  do {
    std::memcpy(dst + i, &block, 16);
    i += 16;
  } while (i < n);
}

// What a control byte announces: n decoded bytes, from `stored` bytes after
// it (the literal bytes, the repeated byte, or none for the no-op -128).
struct Run {
  uint32_t n;
  uint32_t stored;
  bool literal;
};

inline __attribute__((always_inline)) Run RunOf(int8_t control) {
  if (control >= 0) return {static_cast<uint32_t>(control) + 1, static_cast<uint32_t>(control) + 1, true};
  if (control == -128) return {0, 0, false};
  return {static_cast<uint32_t>(1 - control), 1, false};
}

struct PackBitsDecode {
  StripCodec& s;
  const uint32_t bytes_per_row;
  const uint32_t rows_per_strip;
  uint32_t remaining;   // stored bytes not yet counted
  uint32_t in_row = 0;
  uint32_t rows_done = 0;
  // The source's buffer and the sink's block, held here while runs are
  // copied (byte stores could alias the codec's fields); Sync() hands them
  // back before the source or sink is called, Reload() takes them again.
  const uint8_t* rp;
  const uint8_t* rend;
  uint8_t* op;
  uint8_t* oend;

  PackBitsDecode(StripCodec& codec, uint32_t byte_count)
      : s(codec), bytes_per_row(codec.bytes_per_row), rows_per_strip(codec.rows), remaining(byte_count),
        rp(codec.read_ptr), rend(codec.read_end), op(codec.write_ptr), oend(codec.write_end) {}

  void Sync() {
    s.read_ptr = rp;
    s.write_ptr = op;
  }
  void Reload() {
    rp = s.read_ptr;
    rend = s.read_end;
    op = s.write_ptr;
    oend = s.write_end;
  }

  // The control byte and the run's stored bytes are counted off the strip's
  // stored size, which never wraps.
  __attribute__((always_inline)) void Consume(const Run& r) {
    const uint32_t k = 1 + r.stored;
    remaining = k >= remaining ? 0 : remaining - k;
  }

  // A run's bytes go into the row count; false once the strip's rows are
  // complete (a run may cover several rows).
  __attribute__((always_inline)) bool Count(uint32_t n) {
    in_row += n;
    if (in_row >= bytes_per_row) {
      uint32_t whole = bytes_per_row ? in_row / bytes_per_row : 0;
      rows_done += whole;
      if (rows_done >= rows_per_strip) return false;
      in_row -= whole * bytes_per_row;
    }
    return true;
  }

  // ---- Runs at an edge, through the source and the sink (synced) ----------

  // n literal bytes: as much at a time as the source's buffer holds; the
  // source refills its window or, past the stored bytes, hands out zeros.
  void EdgeLiteral(uint32_t n) {
    while (n > 0) {
      if (s.read_ptr < s.read_end) {
        const uint32_t k = static_cast<uint32_t>(std::min<ptrdiff_t>(s.read_end - s.read_ptr, n));
        PutBytes(s, s.read_ptr, k);
        s.read_ptr += k;
        n -= k;
      } else {
        const uint8_t b = NextByteSlow(s);
        PutBytes(s, &b, 1);
        --n;
      }
    }
  }

  // One run and the control byte after it, any of them at an edge; false
  // once the source has been asked for more than one byte past the stored
  // ones (the strip's bytes are used up).
  bool EdgeRun(const Run& r, int8_t& control) {
    Sync();
    if (r.literal) {
      EdgeLiteral(r.n);
    } else if (r.n) {
      PutRun(s, NextByte(s), r.n);
    }
    control = static_cast<int8_t>(NextByte(s));
    Reload();
    return s.past_end <= 1;
  }

  void Decode() {
    const bool scratch = s.scratch_room != 0;
    Sync();
    int8_t control = static_cast<int8_t>(NextByte(s));
    Reload();
    while (remaining != 0) {
      const Run r = RunOf(control);
      Consume(r);
      // One check per run: its stored bytes and the next control byte in the
      // buffer, its decoded bytes in the block. Where the sink's room is
      // scratch and both have a longest run to spare, whole 16-byte blocks
      // (what the next run overwrites, or the sink's owner clears), without
      // a branch on the run's length.
      if (scratch && rend - rp > kMaxRun + 16 && oend - op >= kMaxRun + 16) {
        if (r.literal) CopyBlocks(op, rp, r.n);
        else FillBlocks(op, *rp, r.n);
        op += r.n;
        rp += r.stored;
        control = static_cast<int8_t>(*rp++);
        if (!Count(r.n)) break;
        continue;
      }
      if (rend - rp > static_cast<ptrdiff_t>(r.stored) && oend - op >= static_cast<ptrdiff_t>(r.n)) {
        if (r.literal) CopyUpTo128(op, rp, r.n);
        else if (r.n) FillUpTo128(op, *rp, r.n);
        op += r.n;
        rp += r.stored;
        control = static_cast<int8_t>(*rp++);
        if (!Count(r.n)) break;
        continue;
      }
      const bool more = EdgeRun(r, control);
      if (!Count(r.n) || !more) break;
    }
    Sync();
  }
};

}  // namespace

int16_t DecodePackBits(StripCodec& s, uint32_t byte_count) {
  PackBitsDecode(s, byte_count).Decode();
  return 0;
}
