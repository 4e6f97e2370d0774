// LZW strips (compression 5): codes of 9 to 12 bits, most significant bit
// first, Clear 256, End 257, the width growing one code early.
//
// Bounds: the table never grows past its 4096 entries (adding simply stops
// until the next Clear); a code that is neither in the table nor the next one
// to be added ends the strip as damaged, so every entry's prefix is an older
// entry and every string ends at a root (the strip is then reported as
// failed, -1, so that a load does not pass garbage off as an image); a strip
// without an End code ends where its stored bytes end; the sink keeps at
// most the strip's rows.
#include <cstddef>
#include <cstring>

#include "tiff/alloc.h"
#include "tiff/decode/strips.h"

namespace {

struct LzwString {
  uint16_t prefix_code;
  uint16_t color_ix;
  uint16_t first_ix;
  uint16_t length;   // bytes in the string, | kRepeated when they are all the same byte
};

constexpr uint16_t kRepeated = 0x8000;
constexpr uint16_t kLengthMask = 0x7FFF;

constexpr uint16_t kTableSize = 4096;
constexpr uint16_t kClear = 256;
constexpr uint16_t kEnd = 257;
constexpr uint16_t kFirstFree = 258;

struct LzwTable {
  LzwString entry[kTableSize];
  // Where in the strip's output the string of each code added in this
  // strip was last written (kNowhere: unknown); a later use copies it from
  // there instead of following the prefix links byte by byte.
  uint32_t written_at[kTableSize];
};

constexpr uint32_t kNowhere = UINT32_MAX;

// A string that does not fit the sink's current block: built on the stack,
// then handed to the sink, which writes the block or drops what is past the
// strip's end.
__attribute__((noinline)) void EmitThroughSink(const LzwString* entry, uint32_t code, uint32_t len) {
  uint8_t stack[kTableSize];
  uint8_t* p = stack + len;
  uint32_t c = code;
  while (c > 255) {
    *--p = static_cast<uint8_t>(entry[c].color_ix);
    c = entry[c].prefix_code;
  }
  *--p = static_cast<uint8_t>(c);
  PutBytes(stack, len);
}

// Copies a string of len bytes from where it was written before (`from`,
// an output offset) when all of it is still in the sink's block. All but the
// last byte were written before `at`; the last one is the first of the
// string (the code being defined) or was written too.
__attribute__((noinline)) bool CopyEarlier(uint8_t* op, uint32_t len, uint64_t from, uint64_t at,
                                           const uint8_t* home, uint64_t block_start) {
  if (from == kNowhere || from < block_start || from + len - 1 > at) return false;
  const uint8_t* src = home + (from - block_start);
  std::memcpy(op, src, len - 1);
  op[len - 1] = from + len - 1 < at ? src[len - 1] : src[0];
  return true;
}

}  // namespace

int16_t AllocLzwTable() {
  auto* table = static_cast<LzwTable*>(MxAlloc(sizeof(LzwTable)));
  if (!table) return -1;
  for (uint16_t i = 0; i < 256; ++i) {
    table->entry[i] = LzwString{i, i, i, static_cast<uint16_t>(1 | kRepeated)};
  }
  g_lib.lzw_table = table;
  return 0;
}

int16_t DecodeLzw(uint8_t* strip_memory) {
  BeginSink(strip_memory);
  auto* table = static_cast<LzwTable*>(g_lib.lzw_table);
  if (!table) return 0;
  LzwString* entry = table->entry;
  uint32_t* written_at = table->written_at;
  StripReader& s = g_lib.strip;

  // The reader's and the sink's pointers live in locals (byte stores could
  // alias the library state otherwise) and are written back around every
  // call into the source or the sink.
  //
  // The bit buffer holds at least bit_count unread bits, left-aligned; the
  // bits below them are the stream's next bits or zero. While eight stored
  // bytes are at hand it is topped up with one 64-bit load; near the end of
  // the buffer bytes come one at a time through NextByte, so that past_end
  // tells exactly when a code needed bytes the strip does not hold (the
  // code then reads as kExhausted).
  constexpr uint32_t kExhausted = 0x10000;
  const uint8_t* rp = s.read_ptr;
  const uint8_t* rend = s.read_end;
  uint64_t bit_buffer = 0;
  uint32_t bit_count = 0;
  uint32_t width = 9;
  uint32_t next_free = kFirstFree;

  uint8_t* op = s.write_ptr;
  uint8_t* oend = s.write_end;
  uint8_t* home = s.sink_home;
  uint64_t block_start = s.sink_block_start;
  auto sync_out = [&] { s.write_ptr = op; };
  auto load_out = [&] {
    op = s.write_ptr;
    oend = s.write_end;
    home = s.sink_home;
    block_start = s.sink_block_start;
  };

  auto get_code = [&]() __attribute__((always_inline)) -> uint32_t {
    if (bit_count < width) {
      if (rend - rp >= 8) {
        uint64_t w;
        std::memcpy(&w, rp, 8);
        bit_buffer |= __builtin_bswap64(w) >> bit_count;
        rp += (63 - bit_count) >> 3;
        bit_count |= 56;
      } else {
        bit_buffer &= bit_count ? ~uint64_t{0} << (64 - bit_count) : 0;
        s.read_ptr = rp;
        while (bit_count < width) {
          bit_buffer |= static_cast<uint64_t>(NextByte()) << (56 - bit_count);
          bit_count += 8;
        }
        rp = s.read_ptr;
        rend = s.read_end;
        if (s.past_end != 0) return kExhausted;
      }
    }
    uint32_t code = static_cast<uint32_t>(bit_buffer >> (64 - width));
    bit_buffer <<= width;
    bit_count -= width;
    return code;
  };

  // Output offset of the current position, within the strip.
  auto here = [&]() -> uint64_t { return block_start + static_cast<uint64_t>(op - home); };
  uint64_t old_at = 0;   // where the previous code's string begins

  // The string of a code of two or more bytes: short ones spelled out, runs
  // of one byte set, long ones copied from where they were written before
  // when that is still in the sink's block, others built from their end
  // backwards.
  auto emit_string = [&](uint32_t code) __attribute__((always_inline)) {
    const LzwString& e = entry[code];
    uint32_t len = e.length & kLengthMask;
    if (oend - op < static_cast<ptrdiff_t>(len)) {
      sync_out();
      EmitThroughSink(entry, code, len);
      load_out();
      return;
    }
    if (len == 2) {
      op[0] = static_cast<uint8_t>(e.first_ix);
      op[1] = static_cast<uint8_t>(e.color_ix);
      op += 2;
      return;
    }
    if (len == 3) {
      op[0] = static_cast<uint8_t>(e.first_ix);
      op[1] = static_cast<uint8_t>(entry[e.prefix_code].color_ix);
      op[2] = static_cast<uint8_t>(e.color_ix);
      op += 3;
      return;
    }
    if (e.length & kRepeated) {
      std::memset(op, e.color_ix, len);
      op += len;
      return;
    }
    if (len >= 8 && CopyEarlier(op, len, written_at[code], here(), home, block_start)) {
      op += len;
      return;
    }
    uint8_t* p = op + len;
    uint32_t c = code;
    while (c > 255) {
      *--p = static_cast<uint8_t>(entry[c].color_ix);
      c = entry[c].prefix_code;
    }
    *--p = static_cast<uint8_t>(c);
    op += len;
  };

  auto add = [&](uint32_t old, uint32_t k) __attribute__((always_inline)) {
    if (next_free >= kTableSize) return;   // full: wait for Clear
    const LzwString& o = entry[old];
    LzwString& e = entry[next_free];
    e.prefix_code = static_cast<uint16_t>(old);
    e.color_ix = static_cast<uint16_t>(k);
    e.first_ix = o.first_ix;
    uint16_t repeated = (o.length & kRepeated) && o.color_ix == k ? kRepeated : 0;
    e.length = static_cast<uint16_t>(((o.length & kLengthMask) + 1) | repeated);
    // old's string, followed by the first byte of what came after it.
    written_at[next_free] = old_at <= UINT32_MAX - kTableSize ? static_cast<uint32_t>(old_at) : kNowhere;
    ++next_free;
    if (next_free == (1u << width) - 1 && width < 12) ++width;
  };

  uint32_t old = 0;
  bool damaged = false;
  for (;;) {
    // (Re)initialisation: a strip's start, or a Clear code.
    next_free = kFirstFree;
    width = 9;
    uint32_t code = get_code();
    while (code == kClear) code = get_code();
    if (code == kExhausted || code == kEnd) break;
    if (code > 255) {   // no string yet: damaged
      damaged = true;
      break;
    }
    old_at = here();
    if (op < oend) {
      *op++ = static_cast<uint8_t>(code);
    } else {
      sync_out();
      PutByte(static_cast<uint8_t>(code));
      load_out();
    }
    old = code;
    for (;;) {
      if (op >= oend && s.sink_left == 0) goto done;   // the strip's rows are complete
      uint32_t x = get_code();
      uint64_t at = here();
      if (x < 256) {
        add(old, x);
        if (op < oend) {
          *op++ = static_cast<uint8_t>(x);
        } else {
          sync_out();
          PutByte(static_cast<uint8_t>(x));
          load_out();
        }
      } else if (x >= kFirstFree && x < next_free) {
        add(old, entry[x].first_ix);
        emit_string(x);
      } else if (x == next_free && x >= kFirstFree) {
        // The code being defined: old's string and its own first byte.
        add(old, entry[old].first_ix);
        emit_string(x);
      } else if (x == kClear) {
        break;
      } else if (x == kEnd || x == kExhausted) {
        goto done;   // without an End code the stored bytes end the strip
      } else {
        damaged = true;   // a code from nowhere
        goto done;
      }
      old = x;
      old_at = at;
    }
  }
done:
  sync_out();
  s.read_ptr = rp;
  return damaged ? -1 : 0;
}
