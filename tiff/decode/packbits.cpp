// PackBits strips (compression 32773): literal runs (control 0..127), repeat
// runs (-127..-1) and the no-op -128, one strip at a time.
//
// Bounds: the count of stored bytes never wraps (a run that claims more bytes
// than are left ends the strip), and the sink keeps at most the strip's rows.
//
// Speed: where the sink's room is scratch, the runs well inside both the
// source's buffer and the room are copied or filled in whole blocks and
// counted once for the stretch (BlockRuns); elsewhere a run whose stored
// bytes (and the next control byte) are in the buffer and whose decoded
// bytes fit the sink's block is one copy or one fill after one check; only
// the runs at the edges of a window, of the sink's block or of the stored
// bytes take the source and sink calls.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "tiff/decode/cpu_lanes.h"
#include "tiff/decode/short_copy.h"
#include "tiff/decode/strips.h"

namespace {

constexpr ptrdiff_t kMaxRun = 128;

// n (0..128) bytes copied, or filled with v, B (16 or 32) at a time: up to
// B - 1 bytes past them are written too (B for n = 0).
typedef uint8_t Block16 __attribute__((vector_size(16)));
typedef uint8_t Block32 __attribute__((vector_size(32)));
template <uint32_t B>
struct BlockOf {
  using type = Block16;
};
template <>
struct BlockOf<32> {
  using type = Block32;
};
template <uint32_t B>
using Block = typename BlockOf<B>::type;
template <uint32_t B>
inline __attribute__((always_inline)) void CopyBlocks(uint8_t* dst, const uint8_t* src, uint32_t n) {
  uint32_t i = 0;
  do {
    Block<B> v;
    std::memcpy(&v, src + i, B);
    std::memcpy(dst + i, &v, B);
    i += B;
  } while (i < n);
}
template <uint32_t B>
inline __attribute__((always_inline)) void FillBlocks(uint8_t* dst, uint8_t v, uint32_t n) {
  Block<B> block;
  std::memset(&block, v, B);
  uint32_t i = 0;
  do {
    std::memcpy(dst + i, &block, B);
    i += B;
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

  // Runs in whole B-byte blocks, while the source's buffer holds a longest
  // run (and B bytes) past the run's stored bytes and the sink's room a
  // longest run and B bytes short of its end and of where the strip's rows
  // are complete: then no run can reach either end nor complete the rows,
  // so each is one copy or fill without a branch on its length, and their
  // bytes are counted once, at the end. Only where the room past them is
  // scratch (what the next run overwrites, or the sink's owner clears).
  // False once the strip's stored bytes are counted off.
  template <uint32_t B>
  __attribute__((always_inline)) bool BlockRuns(int8_t& control) {
    constexpr ptrdiff_t kSpare = kMaxRun + B;
    if (bytes_per_row == 0) return true;
    // Count() ends the strip at the first whole row past the last one
    // (past the first, when the strip claims none).
    const uint64_t rows = std::max<uint32_t>(rows_per_strip, 1);
    const uint64_t done = uint64_t{rows_done} * bytes_per_row + in_row;
    const uint64_t until = rows * bytes_per_row - done;
    const uint64_t room = std::min<uint64_t>(static_cast<uint64_t>(oend - op), until);
    if (room < kSpare || rend - rp <= kSpare) return true;
    // Held in locals: the bytes stored could alias the members.
    uint8_t* o = op;
    const uint8_t* p = rp;
    int8_t next = control;
    uint8_t* const last_o = o + (room - kSpare);
    const uint8_t* const last_p = rend - (kSpare + 1);
    uint32_t left = remaining;
    do {
      // The run kinds apart, on the control byte itself: a flag for them
      // would be one more value held across the copy.
      const int8_t control_byte = next;
      uint32_t k;   // stored bytes counted: the control byte and the run's
      if (control_byte >= 0) {
        const uint32_t n = static_cast<uint32_t>(control_byte) + 1;
        // Short runs (most of a bilevel strip's) in one 16-byte block:
        // wider stores there cost more than they save.
        if (B > 16 && n <= 16) CopyBlocks<16>(o, p, n);
        else CopyBlocks<B>(o, p, n);
        o += n;
        p += n;
        k = n + 1;
      } else {
        const bool noop = control_byte == -128;
        const uint32_t n = noop ? 0 : static_cast<uint32_t>(1 - control_byte);
        if (B > 16 && n <= 16) FillBlocks<16>(o, *p, n);
        else FillBlocks<B>(o, *p, n);
        o += n;
        p += noop ? 0 : 1;
        k = noop ? 1 : 2;
      }
      left = k >= left ? 0 : left - k;
      next = static_cast<int8_t>(*p++);
    } while (left != 0 && o <= last_o && p <= last_p);
    Count(static_cast<uint32_t>(o - op));
    op = o;
    rp = p;
    control = next;
    remaining = left;
    return left != 0;
  }
  bool BlockRuns16(int8_t& control) { return BlockRuns<16>(control); }
#if defined(__x86_64__)
  __attribute__((target("avx2"))) bool BlockRuns32(int8_t& control) { return BlockRuns<32>(control); }
#endif

  void Decode() {
    bool (PackBitsDecode::*block_runs)(int8_t&) = nullptr;
    if (s.scratch_room) {
      block_runs = &PackBitsDecode::BlockRuns16;
#if defined(__x86_64__)
      if (HaveAvx2()) block_runs = &PackBitsDecode::BlockRuns32;
#endif
    }
    Sync();
    int8_t control = static_cast<int8_t>(NextByte(s));
    Reload();
    while (remaining != 0) {
      if (block_runs && !(this->*block_runs)(control)) break;
      const Run r = RunOf(control);
      Consume(r);
      // One check per run: its stored bytes and the next control byte in the
      // buffer, its decoded bytes in the block.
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
