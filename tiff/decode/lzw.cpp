// LZW strips (compression 5): codes of 9 to 12 bits, most significant bit
// first, Clear 256, End 257, the width growing one code early.
//
// Bounds: the table never grows past its 4096 entries (adding simply stops
// until the next Clear); a code that is neither in the table nor the next one
// to be added ends the strip as damaged, so every entry's prefix is an older
// entry and every string ends at a root; a strip without an End code ends
// where its stored bytes end; the sink keeps at most the strip's rows.
#include <cstddef>
#include <cstring>

#include "tiff/alloc.h"
#include "tiff/decode/strips.h"

namespace {

struct LzwString {
  uint16_t prefix_code;
  uint16_t color_ix;
  uint16_t first_ix;
};

constexpr uint16_t kTableSize = 4096;
constexpr uint16_t kClear = 256;
constexpr uint16_t kEnd = 257;
constexpr uint16_t kFirstFree = 258;

struct LzwTable {
  LzwString entry[kTableSize];
  uint16_t length[kTableSize];   // bytes in the string of each code
};

}  // namespace

int16_t AllocLzwTable() {
  auto* table = static_cast<LzwTable*>(MxAlloc(sizeof(LzwTable)));
  if (!table) return -1;
  for (uint16_t i = 0; i < 256; ++i) {
    table->entry[i] = LzwString{i, i, i};
    table->length[i] = 1;
  }
  g_lib.lzw_table = table;
  return 0;
}

int16_t DecodeLzw(uint8_t* strip_memory) {
  BeginSink(strip_memory);
  auto* table = static_cast<LzwTable*>(g_lib.lzw_table);
  if (!table) return 0;
  LzwString* entry = table->entry;
  uint16_t* length = table->length;
  StripReader& s = g_lib.strip;

  uint32_t bit_buffer = 0;
  uint16_t bit_count = 0;
  uint16_t width = 9;
  uint16_t limit = 512;
  uint16_t next_free = kFirstFree;

  auto get_code = [&]() -> uint16_t {
    while (bit_count < width) {
      bit_buffer |= static_cast<uint32_t>(NextByte()) << (24 - bit_count);
      bit_count = static_cast<uint16_t>(bit_count + 8);
    }
    uint16_t code = static_cast<uint16_t>(bit_buffer >> (32 - width));
    bit_buffer <<= width;
    bit_count = static_cast<uint16_t>(bit_count - width);
    return code;
  };

  // The string of a code, last byte first from its end backwards.
  auto emit = [&](uint16_t code) {
    uint32_t len = length[code];
    uint8_t* out;
    uint8_t stack[kTableSize];
    bool direct = s.write_end - s.write_ptr >= static_cast<ptrdiff_t>(len);
    out = direct ? s.write_ptr : stack;
    uint8_t* p = out + len;
    uint16_t c = code;
    while (c > 255) {
      *--p = static_cast<uint8_t>(entry[c].color_ix);
      c = entry[c].prefix_code;
    }
    *--p = static_cast<uint8_t>(c);
    if (direct) {
      s.write_ptr += len;
    } else {
      PutBytes(stack, len);
    }
  };

  auto add = [&](uint16_t old, uint16_t k) {
    if (next_free >= kTableSize) return;   // full: wait for Clear
    entry[next_free] = LzwString{old, k, entry[old].first_ix};
    length[next_free] = static_cast<uint16_t>(length[old] + 1);
    ++next_free;
    if (next_free == limit - 1 && width < 12) {
      ++width;
      limit = static_cast<uint16_t>(limit * 2);
    }
  };

  uint16_t old = 0;
  bool restart = true;
  for (;;) {
    if (restart) {
      next_free = kFirstFree;
      width = 9;
      limit = 512;
      uint16_t code = get_code();
      while (code == kClear && s.past_end == 0) code = get_code();
      if (s.past_end || code == kEnd) return 0;
      if (code > 255) return 0;   // no string yet: damaged
      emit(code);
      old = code;
      restart = false;
      continue;
    }
    if (SinkFull()) return 0;
    uint16_t x = get_code();
    if (s.past_end) return 0;   // stored bytes used up without an End code
    if (x == kEnd) return 0;
    if (x == kClear) {
      restart = true;
      continue;
    }
    if (x < next_free) {
      emit(x);
      add(old, entry[x].first_ix);
    } else if (x == next_free) {
      // The code being defined: old's string and its own first byte.
      add(old, entry[old].first_ix);
      emit(x);
    } else {
      return 0;   // a code from nowhere: damaged
    }
    old = x;
  }
}
