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
  uint16_t length;   // bytes in the string (kept here: one 8-byte entry per code)
};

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
    table->entry[i] = LzwString{i, i, i, 1};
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
  // The bit buffer holds unread bits left-aligned. Whole bytes are taken
  // straight from the source buffer while at least eight are there; near
  // its end they come one at a time through NextByte, so that past_end
  // tells exactly when a code needed bytes the strip does not hold.
  const uint8_t* rp = s.read_ptr;
  const uint8_t* rend = s.read_end;
  bool exhausted = false;
  uint64_t bit_buffer = 0;
  uint32_t bit_count = 0;
  uint32_t width = 9;
  uint32_t limit = 512;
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
        while (bit_count <= 56) {
          bit_buffer |= static_cast<uint64_t>(*rp++) << (56 - bit_count);
          bit_count += 8;
        }
      } else {
        s.read_ptr = rp;
        while (bit_count < width) {
          bit_buffer |= static_cast<uint64_t>(NextByte()) << (56 - bit_count);
          bit_count += 8;
        }
        rp = s.read_ptr;
        rend = s.read_end;
        exhausted = s.past_end != 0;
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

  // The string of a code: copied from where it was written before when
  // that is still in the sink's block, else built from its end backwards.
  auto emit = [&](uint32_t code) __attribute__((always_inline)) {
    uint32_t len = entry[code].length;
    if (oend - op < static_cast<ptrdiff_t>(len)) {
      sync_out();
      EmitThroughSink(entry, code, len);
      load_out();
      return;
    }
    if (__builtin_expect(len >= 8, 0)) {   // short strings are quicker to build
      if (CopyEarlier(op, len, written_at[code], here(), home, block_start)) {
        op += len;
        return;
      }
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
    LzwString& e = entry[next_free];
    e.prefix_code = static_cast<uint16_t>(old);
    e.color_ix = static_cast<uint16_t>(k);
    e.first_ix = entry[old].first_ix;
    e.length = static_cast<uint16_t>(entry[old].length + 1);
    // old's string, followed by the first byte of what came after it.
    written_at[next_free] = old_at <= UINT32_MAX - kTableSize ? static_cast<uint32_t>(old_at) : kNowhere;
    ++next_free;
    if (next_free == limit - 1 && width < 12) {
      ++width;
      limit *= 2;
    }
  };

  uint32_t old = 0;
  bool damaged = false;
  for (;;) {
    // (Re)initialisation: a strip's start, or a Clear code.
    next_free = kFirstFree;
    width = 9;
    limit = 512;
    uint32_t code = get_code();
    while (code == kClear && !exhausted) code = get_code();
    if (exhausted || code == kEnd) break;
    if (code > 255) {   // no string yet: damaged
      damaged = true;
      break;
    }
    old_at = here();
    emit(code);
    old = code;
    for (;;) {
      if (op >= oend && s.sink_left == 0) goto done;   // the strip's rows are complete
      uint32_t x = get_code();
      if (exhausted || x == kEnd) goto done;   // no End code: the stored bytes end the strip
      if (x == kClear) break;
      uint64_t at = here();
      if (x < next_free) {
        emit(x);
        add(old, entry[x].first_ix);
      } else if (x == next_free) {
        // The code being defined: old's string and its own first byte.
        add(old, entry[old].first_ix);
        emit(x);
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
