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
#include <algorithm>
#include <cstddef>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "tiff/alloc.h"
#include "tiff/decode/cpu_lanes.h"
#include "tiff/decode/short_copy.h"
#include "tiff/decode/strips.h"
#include "tiff/messages.h"

namespace {

// What the decoder looks at for every code, packed in one word: where the
// code's string was last written in the strip's output (bits 0-31, or
// kNowhere), its length (bits 32-47) and its first byte (bits 48-55). A
// string is copied from there while that is still in the sink's block.
using LzwString = uint64_t;

constexpr uint32_t kTableSize = 4096;
constexpr uint32_t kClear = 256;
constexpr uint32_t kEnd = 257;
constexpr uint32_t kFirstFree = 258;
constexpr uint32_t kNowhere = UINT32_MAX;
constexpr uint64_t kOneByteMore = uint64_t{1} << 32;
constexpr uint64_t kWhereMask = 0xFFFFFFFFu;
// Output a temp-file strip may produce before its positions are counted
// afresh; positions stay below kEpochSpan plus one block.
constexpr uint64_t kEpochSpan = uint64_t{1} << 24;
static_assert(kEpochSpan + kWindowSize < kNowhere);

constexpr LzwString Pack(uint32_t at, uint32_t length, uint8_t first) {
  return at | static_cast<uint64_t>(length) << 32 | static_cast<uint64_t>(first) << 48;
}
constexpr uint32_t WrittenAt(LzwString e) { return static_cast<uint32_t>(e); }
constexpr uint32_t Length(LzwString e) { return static_cast<uint32_t>(e >> 32) & 0xFFFF; }
constexpr uint8_t First(LzwString e) { return static_cast<uint8_t>(e >> 48); }

// The head of a string `len` bytes long followed by byte k.
__attribute__((always_inline)) inline uint64_t HeadPlus(uint64_t head, uint32_t len, uint8_t k) {
  return len < 8 ? head | static_cast<uint64_t>(k) << (8 * len) : head;
}

// One slot past the codes: once the table is full, additions land there
// and are never looked up (codes have at most 12 bits).
constexpr uint32_t kSlots = kTableSize + 1;

struct LzwTable {
  LzwString entry[kSlots];
  // A string's first 8 bytes, zero past its length: a string of up to 8
  // bytes is written from here as one word, not read back from where it
  // was written (a read of bytes stored a moment ago, in several pieces,
  // waits for the stores). Kept for strip memory, whose decode takes it.
  uint64_t head[kSlots];
  // The prefix links: every string is its prefix code's string and one
  // more byte. Kept and walked only for the temp file, whose earlier blocks
  // are gone (strip memory holds every string written).
  uint16_t prefix_code[kSlots];
  uint8_t color_ix[kSlots];
};

// A string that does not fit the sink's current block, built on the stack
// from the links, then handed to the sink, which writes the block or drops
// what is past the strip's end.
__attribute__((noinline)) void EmitThroughSink(StripCodec& s, const LzwTable* t, uint32_t code, uint32_t len) {
  uint8_t stack[kTableSize];
  uint8_t* p = stack + len;
  uint32_t c = code;
  while (c > 255) {
    *--p = t->color_ix[c];
    c = t->prefix_code[c];
  }
  *--p = static_cast<uint8_t>(c);
  PutBytes(s, stack, len);
}

// The same for a string still in strip memory: len - 1 bytes at src, then
// the last one (the first byte again for the code being defined).
__attribute__((noinline)) void EmitCopyThroughSink(StripCodec& s, const uint8_t* src, uint32_t len, uint8_t last) {
  uint8_t stack[kTableSize];
  std::memcpy(stack, src, len - 1);
  stack[len - 1] = last;
  PutBytes(s, stack, len);
}

// Builds a string from its end backwards along the prefix links.
__attribute__((noinline)) void BuildFromLinks(const LzwTable* t, uint32_t code, uint32_t len, uint8_t* op) {
  uint8_t* p = op + len;
  uint32_t c = code;
  while (c > 255) {
    *--p = t->color_ix[c];
    c = t->prefix_code[c];
  }
  *--p = static_cast<uint8_t>(c);
}

// The reader's top-up, whatever the count: it keeps the buffer's bits
// and leaves at least 56. Eight bytes at rp must be readable.
__attribute__((always_inline)) inline void TopUp(uint64_t& bits, uint32_t& count, const uint8_t*& rp) {
  uint64_t word;
  std::memcpy(&word, rp, 8);
  bits |= __builtin_bswap64(word) >> count;
  rp += (63 - count) >> 3;
  count |= 56;
}

// The bit reader: codes of `width` bits, most significant bit first.
//
// The bit buffer holds at least bit_count unread bits, left-aligned; the
// bits below them are the stream's next bits or zero. While eight stored
// bytes are at hand it is topped up with one 64-bit load; near the end of
// the buffer bytes come one at a time through NextByte, so that past_end
// tells exactly when a code needed bytes the strip does not hold (the code
// then reads as kExhausted). The pointers live here, not in the codec
// (byte stores could alias it), and are written back around every call
// into the source.
constexpr uint32_t kExhausted = 0x10000;

struct CodeReader {
  StripCodec& s;
  const uint8_t* rp;
  const uint8_t* rend;
  uint64_t bit_buffer = 0;
  uint32_t bit_count = 0;

  explicit CodeReader(StripCodec& codec) : s(codec), rp(codec.read_ptr), rend(codec.read_end) {}
  void Sync() { s.read_ptr = rp; }

  __attribute__((always_inline)) uint32_t Next(uint32_t width) {
    if (bit_count < width) {
      if (rend - rp >= 8) {
        TopUp(bit_buffer, bit_count, rp);
      } else if (!TopUpByBytes(width)) {
        return kExhausted;
      }
    }
    uint32_t code = static_cast<uint32_t>(bit_buffer >> (64 - width));
    bit_buffer <<= width;
    bit_count -= width;
    return code;
  }

  bool TopUpByBytes(uint32_t width) {
    bit_buffer &= bit_count ? ~uint64_t{0} << (64 - bit_count) : 0;
    s.read_ptr = rp;
    while (bit_count < width) {
      bit_buffer |= static_cast<uint64_t>(NextByte(s)) << (56 - bit_count);
      bit_count += 8;
    }
    rp = s.read_ptr;
    rend = s.read_end;
    return s.past_end == 0;
  }
};

// The string table's growth: the next code to be defined and the code
// width, which grows one code early (at 511, 1023, 2047) and stops at 12.
struct CodeSpace {
  uint32_t width = 9;
  uint32_t next_free = kFirstFree;
  uint32_t grow_at = (1u << 9) - 1;   // next_free at which the width grows

  void Reset() { *this = CodeSpace{}; }
  bool Defined(uint32_t code) const { return code - kFirstFree < next_free - kFirstFree; }
  // One entry more; a full table waits for Clear.
  __attribute__((always_inline)) void Grow() {
    next_free += next_free < kTableSize;
    if (next_free == grow_at) {
      ++width;
      grow_at = width < 12 ? (1u << width) - 1 : kSlots + 1;
    }
  }
};

// The output side: the sink's block [op, oend) starting at home, and where
// positions noted in the table count from.
//
// Output positions in the table count from `epoch`, in 32 bits; `block` is
// where the sink's current block begins. Strip memory is one block from 0.
// A temp-file strip may run past 4 GiB: long before positions could reach
// kNowhere (every 16 MiB, so that ordinary files take this path too), epoch
// moves to the current block and every position noted so far is forgotten
// (those strings come from the links again).
template <bool kInMemory>
struct StringWriter {
  StripCodec& s;
  LzwTable* table;
  uint8_t* op;
  uint8_t* oend;
  uint8_t* home;
  uint64_t epoch;
  uint32_t block = 0;
  bool forgot = false;   // epoch moved: positions in flight are void

  StringWriter(StripCodec& codec, LzwTable* t)
      : s(codec), table(t), op(codec.write_ptr), oend(codec.write_end), home(codec.sink_home),
        epoch(codec.sink_block_start) {}

  void Sync() { s.write_ptr = op; }
  // After a call into the sink, which may have moved to its next block.
  void Reload(LzwString* old_string) {
    op = s.write_ptr;
    oend = s.write_end;
    home = s.sink_home;
    if constexpr (!kInMemory) {
      uint64_t start = s.sink_block_start - epoch;
      if (start >= kEpochSpan) {
        epoch = s.sink_block_start;
        start = 0;
        for (uint32_t i = 0; i < kSlots; ++i) table->entry[i] |= kWhereMask;
        *old_string |= kWhereMask;
        forgot = true;
        oend = op;   // the next Done() notices
      }
      block = static_cast<uint32_t>(start);
    }
  }

  // The current output position, as kept in the table.
  __attribute__((always_inline)) uint32_t Here() const { return block + static_cast<uint32_t>(op - home); }

  // A one-byte string (a root code).
  __attribute__((always_inline)) void Root(uint8_t b, LzwString* old_string) {
    if (op < oend) {
      *op++ = b;
      return;
    }
    Sync();
    PutByte(s, b);
    Reload(old_string);
  }

  // A string written before at src; when `defining`, its last byte is its
  // first.
  static __attribute__((always_inline)) void CopyWritten(uint8_t* dst, const uint8_t* src, uint32_t len,
                                                         bool defining) {
    if (defining) {
      CopyShort(dst, src, len - 1);
      dst[len - 1] = src[0];
    } else {
      CopyShort(dst, src, len);
    }
  }

  // A string of two or more bytes: copied from where it was written before
  // when that is still in the sink's block, else built from the links; one
  // that does not fit the block goes through the sink. `defining`: the code
  // being defined, whose last byte is its first and follows right after the
  // rest.
  __attribute__((always_inline)) void String(uint32_t code, LzwString e, bool defining,
                                             LzwString* old_string) {
    const uint32_t len = Length(e);
    const uint32_t from = WrittenAt(e);
    if constexpr (kInMemory) {
      const uint8_t* src = home + from;
      if (oend - op < static_cast<ptrdiff_t>(len)) {
        Sync();
        EmitCopyThroughSink(s, src, len, defining ? src[0] : src[len - 1]);
        Reload(old_string);
        return;
      }
      CopyWritten(op, src, len, defining);
    } else {
      if (oend - op < static_cast<ptrdiff_t>(len)) {
        Sync();
        EmitThroughSink(s, table, code, len);
        Reload(old_string);
        return;
      }
      // Still in this block (kNowhere and earlier blocks wrap to large).
      if (from - block < static_cast<uint32_t>(op - home)) {
        CopyWritten(op, home + (from - block), len, defining);
      } else {
        // Written in an earlier block: from the links, and noted here.
        BuildFromLinks(table, code, len, op);
        table->entry[code] = (table->entry[code] & ~kWhereMask) | Here();
      }
    }
    op += len;
  }

  // True once the strip's rows are complete.
  __attribute__((always_inline)) bool Done(LzwString* old_string) {
    if constexpr (kInMemory) {
      (void)old_string;
      return op >= oend;
    } else {
      if (op < oend) return false;
      if (forgot) {
        // The previous string's place was taken before epoch moved.
        *old_string |= kWhereMask;
        oend = s.write_end;
        forgot = false;
      }
      return op >= oend && s.sink_left == 0;
    }
  }
};

enum class Segment { kCleared, kEnded, kDamaged };

// One strip. kInMemory: the sink is strip memory, one block from offset 0
// that holds every string written; otherwise the temp file's blocks.
template <bool kInMemory>
struct LzwDecode {
  LzwTable* table;
  CodeReader in;
  CodeSpace codes;
  StringWriter<kInMemory> out;
  // The previous code and its string (where it begins, its length, its
  // first byte), kept here rather than looked up again.
  uint32_t old = 0;
  LzwString old_string = 0;
  uint64_t old_head = 0;   // strip memory: the head of old's string

  LzwDecode(StripCodec& s, LzwTable* t) : table(t), in(s), out(s, t) {}

  // Adds old's string followed by k (the first byte of what came after it).
  __attribute__((always_inline)) void Add(uint8_t k) {
    table->entry[codes.next_free] = old_string + kOneByteMore;
    if constexpr (!kInMemory) {
      table->prefix_code[codes.next_free] = static_cast<uint16_t>(old);
      table->color_ix[codes.next_free] = k;
    } else {
      table->head[codes.next_free] = HeadPlus(old_head, Length(old_string), k);
    }
    codes.Grow();
  }

  // From a strip's start or a Clear code to the next Clear, the End or
  // where the strip ends.
  Segment Run() {
    codes.Reset();
    uint32_t code = in.Next(codes.width);
    while (code == kClear) code = in.Next(codes.width);
    if (code == kExhausted || code == kEnd) return Segment::kEnded;
    if (code > 255) return Segment::kDamaged;   // no string yet
    old_string = Pack(out.Here(), 1, static_cast<uint8_t>(code));
    old_head = code;
    out.Root(static_cast<uint8_t>(code), &old_string);
    old = code;
    return Continue();
  }

  // The codes after the first of a Run, until it ends: in bursts where the
  // sink's room is scratch strip memory, each code checked near either end.
  Segment Continue() {
    if constexpr (kInMemory) {
      if (out.s.scratch_room) {
        for (;;) {
          if (out.Done(&old_string)) return Segment::kEnded;
          if (TryBurst()) continue;
          // Too near the end of the stored bytes at hand or of the room, or
          // a code a burst leaves: a few codes checked, then a burst is tried
          // again.
          for (uint32_t i = 0; i < kCheckedRun; ++i) {
            Segment end;
            if (!Checked(&end)) return end;
            if (out.Done(&old_string)) return Segment::kEnded;
          }
        }
      }
    }
    Segment end;
    while (!out.Done(&old_string))
      if (!Checked(&end)) return end;
    return Segment::kEnded;   // the strip's rows are complete
  }

  // ---- Bursts (strip memory with scratch room) ---------------------------
  //
  // A burst decodes n codes of one width with no check but one per code
  // for a code that is not a string of at most 15 bytes (or 15 bytes and
  // more, with room checked). n is such that their bits are at hand (n
  // codes and 16 bytes more, as TopUp reads 8), that the width does not grow
  // on the way, and that 16 bytes a code fit the room: a string is copied as
  // one 16-byte block, the bytes past it being scratch that the next string
  // overwrites. A Clear, End or undefined code is left unread for the
  // checked path, so the rows cannot fill and the input cannot run out
  // inside a burst.

  // Codes checked before a burst is tried again.
  static constexpr uint32_t kCheckedRun = 8;
  // The fewest codes a burst is worth.
  static constexpr uint32_t kMinBurst = 8;

  // One burst if its codes are enough: true when it took them all; false
  // when none was run or it left a code for the checked path.
  bool TryBurst() {
    switch (codes.width) {
      case 9: return BurstOf<9>();
      case 10: return BurstOf<10>();
      case 11: return BurstOf<11>();
      default: return BurstOf<12>();
    }
  }

  template <uint32_t kWidth>
  __attribute__((always_inline)) bool BurstOf() {
    const ptrdiff_t bytes = in.rend - in.rp;
    uint64_t n = bytes >= 16 ? static_cast<uint64_t>(bytes - 16) * 8 / kWidth : 0;
    n = std::min<uint64_t>(n, static_cast<uint64_t>(out.oend - out.op) / 16);
    const bool grows = codes.next_free < kTableSize;
    if (kWidth < 12 || grows) n = std::min<uint64_t>(n, (kWidth < 12 ? codes.grow_at : kTableSize) - codes.next_free);
    if (n < kMinBurst) return false;
    // Only 12-bit codes find the table full.
    if constexpr (kWidth == 12) {
      if (!grows) return Burst<12, false>(static_cast<uint32_t>(n));
    }
    return Burst<kWidth, true>(static_cast<uint32_t>(n));
  }

  template <uint32_t kWidth, bool kGrows>
  __attribute__((noinline)) bool Burst(uint32_t n) {
    constexpr uint32_t kGroup = 56 / kWidth;
    LzwString* const entry = table->entry;
    uint8_t* const home = out.home;
    uint8_t* const oend = out.oend;
    uint8_t* op = out.op;
    uint32_t next_free = codes.next_free;
    LzwString prev = old_string;
    uint64_t prev_head = old_head;
    uint64_t* const heads = table->head;
    uint64_t bits = in.bit_buffer;
    uint32_t count = in.bit_count;
    const uint8_t* rp = in.rp;
    uint32_t left = n;
    bool stopped = false;
    // One code: false, with nothing done but a table entry past the
    // defined ones written, when the checked path must take it.
    auto step = [&](uint32_t x) __attribute__((always_inline)) {
      LzwString e = entry[x];
      uint64_t head = heads[x];
      if constexpr (kGrows) {
        const uint32_t prev_length = Length(prev);
        if (__builtin_expect(x >= next_free, 0)) {
          if (x > next_free) return false;
          // The code being defined: the previous string and its own first
          // byte.
          e = prev + kOneByteMore;
          head = HeadPlus(prev_head, prev_length, First(prev));
        }
        entry[next_free] = prev + kOneByteMore;
        heads[next_free] = HeadPlus(prev_head, prev_length, First(e));
      }
      const uint32_t len = Length(e);
      if (__builtin_expect(len - 1 < 8, 1)) {
        std::memcpy(op, &head, 8);
      } else {
        // Clear and End have no length; a long string needs its room.
        if (len == 0) return false;
        const uint8_t* const src = home + WrittenAt(e);
        if (len < 16) {
          short_copy::Copy16(op, src);
        } else {
          if (oend - op < static_cast<ptrdiff_t>(len + 16 * left)) return false;
          for (uint32_t i = 0; i < len; i += 16) short_copy::Copy16(op + i, src + i);
        }
        // The code being defined ends with its first byte, which the copy
        // read from where it is only now written.
        if constexpr (kGrows) op[len - 1] = x == next_free ? First(e) : op[len - 1];
      }
      prev = (e & ~kWhereMask) | static_cast<uint32_t>(op - home);
      prev_head = head;
      op += len;
      if constexpr (kGrows) ++next_free;
      --left;
      return true;
    };
    while (left >= kGroup) {
      TopUp(bits, count, rp);
      uint32_t taken = kGroup;
#pragma GCC unroll 8
      for (uint32_t i = 0; i < kGroup; ++i) {
        if (!step(static_cast<uint32_t>((bits << (kWidth * i)) >> (64 - kWidth)))) {
          taken = i;
          stopped = true;
          break;
        }
      }
      bits <<= kWidth * taken;
      count -= kWidth * taken;
      if (stopped) break;
    }
    while (!stopped && left != 0) {
      if (count < kWidth) TopUp(bits, count, rp);
      if (!step(static_cast<uint32_t>(bits >> (64 - kWidth)))) {
        stopped = true;
        break;
      }
      bits <<= kWidth;
      count -= kWidth;
    }
    in.bit_buffer = bits;
    in.bit_count = count;
    in.rp = rp;
    out.op = op;
    old_string = prev;
    old_head = prev_head;
    // As CodeSpace::Grow leaves it.
    codes.next_free = next_free;
    if (kWidth < 12 && next_free == codes.grow_at) {
      ++codes.width;
      codes.grow_at = codes.width < 12 ? (1u << codes.width) - 1 : kSlots + 1;
    }
    return !stopped;
  }

  // One code, checked: false when the Run ends (why in *end).
  __attribute__((always_inline)) bool Checked(Segment* end) {
    const uint32_t x = in.Next(codes.width);
    const uint32_t at = out.Here();
    LzwString x_string;
    uint64_t x_head = 0;
    if (x < 256) {
      Add(static_cast<uint8_t>(x));
      out.Root(static_cast<uint8_t>(x), &old_string);
      x_string = Pack(at, 1, static_cast<uint8_t>(x));
      x_head = x;
    } else if (codes.Defined(x)) {
      const LzwString e = table->entry[x];
      Add(First(e));
      out.String(x, e, false, &old_string);
      x_string = (e & ~kWhereMask) | at;
      if constexpr (kInMemory) x_head = table->head[x];
    } else if (x == codes.next_free) {
      // The code being defined: old's string and its own first byte.
      const LzwString e = old_string + kOneByteMore;
      Add(First(old_string));
      out.String(x, e, true, &old_string);
      x_string = (e & ~kWhereMask) | at;
      if constexpr (kInMemory) x_head = HeadPlus(old_head, Length(old_string), First(old_string));
    } else if (x == kClear) {
      *end = Segment::kCleared;
      return false;
    } else if (x == kEnd || x == kExhausted) {
      *end = Segment::kEnded;   // without an End code the stored bytes end the strip
      return false;
    } else {
      *end = Segment::kDamaged;   // a code from nowhere
      return false;
    }
    old = x;
    old_string = x_string;
    old_head = x_head;
    return true;
  }
};

// skip_bits: bits of the first stored byte that precede the first code (a
// decode picked up after a Clear code).
template <bool kInMemory>
int16_t DecodeLzwStrip(StripCodec& s, LzwTable* table, uint32_t skip_bits = 0) {
  LzwDecode<kInMemory> d(s, table);
  if (skip_bits != 0) d.in.Next(skip_bits);
  Segment end;
  do end = d.Run();
  while (end == Segment::kCleared);
  d.out.Sync();
  d.in.Sync();
  return end == Segment::kDamaged ? -1 : 0;
}

// The file offset, in bits, of the next code of a reader begun on the span
// at `start`, file offset `base`.
uint64_t ReaderBit(const CodeReader& in, const uint8_t* start, uint64_t base) {
  return (base + static_cast<uint64_t>(in.rp - start)) * 8 - in.bit_count;
}

// Whether the walk may take codes in vector lanes (AVX2, found at run time).
bool WalkLanes();
// ScanCodes in vector lanes, from bit `offset` of p: n codes of `width`
// bits (the width not growing on the way, their bits and 16 bytes more at
// hand), up to and with the first that is no string, returned (otherwise
// kNoStop), *taken the codes read. next_free: the table not full, each
// code defines the next entry.
uint32_t WalkCodesInLanes(uint16_t* length, const uint8_t* p, uint32_t offset, uint32_t width, uint32_t& next_free,
                          uint32_t& old_length, uint64_t& total, uint32_t n, uint32_t* taken);

// The walk of ScanLzw: the decoder's codes, table growth and string
// lengths, with nothing written. It must reach exactly the decoder's
// verdict and decoded size, so it follows DecodeLzwStrip step for step.
struct Scan {
  StripCodec& s;
  CodeReader in;
  CodeSpace codes;
  uint64_t base;          // file offset of `start` (not windowed)
  const uint8_t* start;   // the stored bytes at hand when the walk began
  // Codes cut out in vector lanes, tested there for being strings (the
  // stored bytes are then one span from `start`, so that the reader can be
  // moved by its offset).
  bool lanes;
  // The string lengths of the codes: 0 for Clear and End. Codes one at a
  // time, also 0 for every entry not yet defined in this Run, so that one
  // lookup tells a code's length and whether it is a string at all; in
  // lanes an entry is looked up only once defined, and none is cleared.
  uint16_t length[kSlots];

  Scan(StripCodec& codec, uint64_t stored_at, bool no_lanes)
      : s(codec), in(codec), base(stored_at), start(codec.read_ptr), lanes(!no_lanes && !codec.windowed && WalkLanes()) {
    for (uint32_t i = 0; i < 256; ++i) length[i] = 1;
    length[kClear] = length[kEnd] = 0;
    if (!lanes) std::memset(length + kFirstFree, 0, sizeof length - kFirstFree * sizeof length[0]);
  }
  // A new Run: the entries the last one defined are undefined again.
  void NewRun() {
    if (!lanes) std::memset(length + kFirstFree, 0, (codes.next_free - kFirstFree + 1) * sizeof length[0]);
    codes.Reset();
  }
  // The file offset, in bits, of the next code.
  uint64_t Bit() const {
    if (!s.windowed) return ReaderBit(in, start, base);
    return (s.file_pos - static_cast<uint64_t>(in.rend - in.rp)) * 8 - in.bit_count;
  }
  // The offset just past the stored bytes read (the bits handed out past
  // them are not the file's).
  uint64_t EndBit() const { return Bit() + in.bit_count; }
  // The reader moved to file bit b, at least 16 bytes short of the span's end.
  void Seek(uint64_t b) {
    in.rp = start + (b / 8 - base);
    in.bit_buffer = 0;
    in.bit_count = 0;
    if (b % 8) in.Next(static_cast<uint32_t>(b % 8));
  }
};

// What ScanWidth stopped at when it read no Clear, End or bad code.
constexpr uint32_t kNoStop = UINT32_MAX;

// The walk's codes while they are `kWidth` bits wide: until the width grows,
// the strip's bytes are all counted, or a code that is no string (returned;
// otherwise kNoStop). The width fixed, every shift is a constant.
//
// The bit reader, the count and the table's growth live in locals for the
// loop (the reader's and the caller's copies are written back after it),
// so that the only memory the loop touches is the stored bytes and the
// lengths: a code then costs a few cycles. While eight stored bytes are at
// hand the loop tops the reader up itself; nearer the end of the bytes at
// hand each code goes through CodeReader::Next, which refills the source.
// The length of code x's string, as entry `next_free` (old's string and
// one byte more) is defined. The entry is stored before the lookup, x being
// perhaps that entry itself (the KwKwK case): no entry is read before this
// Run has defined it.
__attribute__((always_inline)) inline uint32_t Define(uint16_t* length, uint32_t next_free, uint32_t x,
                                                      uint32_t old_length) {
  length[next_free] = static_cast<uint16_t>(old_length + 1);
  return length[x];
}

// n codes of kWidth bits walked without any other check, unless one is no
// string (returned; otherwise kNoStop): the caller has made sure that their
// bits are at hand (n codes and 16 bytes more), that the width does not
// grow and that the rows cannot fill on the way. kGrows: the table is not
// full, each code defines the next entry.
//
// The codes go in groups that fit the 56 bits a top-up gives at least:
// the reader is topped up once a group, and within it every shift is a
// constant. The entry a code defines is stored before the code's length is
// read (Define: the lookup waits for the store only when the code is that
// entry, which is rare), and the bytes are summed once, from the entries
// defined.
template <uint32_t kWidth, bool kGrows>
__attribute__((always_inline)) inline uint32_t ScanCodes(uint16_t* length, uint32_t& next_free_io,
                                                         uint32_t& old_length_io, uint64_t& total_io,
                                                         CodeReader& in, uint32_t n) {
  constexpr uint32_t kGroup = 56 / kWidth;
  uint32_t next_free = next_free_io;
  uint32_t old_length = old_length_io;
  uint64_t total = total_io;
  uint64_t bits = in.bit_buffer;
  uint32_t count = in.bit_count;
  const uint8_t* rp = in.rp;
  uint32_t stop = kNoStop;
  uint32_t taken = 0;   // codes of the group stopped in, the stopping one included
  for (uint32_t groups = n / kGroup; groups != 0 && stop == kNoStop; --groups) {
    TopUp(bits, count, rp);
    taken = kGroup;
#pragma GCC unroll 8
    for (uint32_t i = 0; i < kGroup; ++i) {
      const auto x = static_cast<uint32_t>((bits << (kWidth * i)) >> (64 - kWidth));
      uint32_t x_length;
      if constexpr (kGrows) {
        x_length = Define(length, next_free + i, x, old_length);
      } else {
        x_length = length[x];
      }
      if (__builtin_expect(x_length == 0, 0)) {
        stop = x;
        taken = i + 1;
        break;
      }
      old_length = x_length;
      if constexpr (!kGrows) total += x_length;
    }
    bits <<= kWidth * taken;
    count -= kWidth * taken;
    if constexpr (kGrows) next_free += taken - (stop != kNoStop);
  }
  // The codes short of a group, one by one.
  for (uint32_t left = stop == kNoStop ? n % kGroup : 0; left != 0; --left) {
    if (count < kWidth) TopUp(bits, count, rp);
    const auto x = static_cast<uint32_t>(bits >> (64 - kWidth));
    bits <<= kWidth;
    count -= kWidth;
    uint32_t x_length;
    if constexpr (kGrows) {
      x_length = Define(length, next_free, x, old_length);
    } else {
      x_length = length[x];
    }
    if (__builtin_expect(x_length == 0, 0)) {
      stop = x;
      break;
    }
    if constexpr (kGrows) ++next_free;
    old_length = x_length;
    if constexpr (!kGrows) total += x_length;
  }
  if constexpr (kGrows) {
    // Each code's length is one less than the entry the next code defines:
    // the lengths summed from those entries, the first code's and the
    // last one's set right.
    uint32_t defined = 0;
    for (uint32_t e = next_free_io; e < next_free; ++e) defined += length[e];
    total += defined - (next_free - next_free_io) + old_length - old_length_io;
  }
  in.bit_buffer = bits;
  in.bit_count = count;
  in.rp = rp;
  next_free_io = next_free;
  old_length_io = old_length;
  total_io = total;
  return stop;
}

template <uint32_t kWidth>
__attribute__((always_inline)) inline uint32_t ScanWidth(Scan& w, uint32_t& old_length_io, uint64_t& total_io,
                                                         uint64_t need) {
  uint16_t* const length = w.length;
  uint32_t next_free = w.codes.next_free;
  const uint32_t grow_at = w.codes.grow_at;
  uint32_t old_length = old_length_io;
  uint64_t total = total_io;
  uint32_t stop = kNoStop;
  for (;;) {
    // As many codes as are surely at hand, cannot grow the width and cannot
    // fill the rows (a string has fewer than kTableSize bytes), unchecked.
    const ptrdiff_t bytes = w.in.rend - w.in.rp;
    uint64_t n = bytes >= 16 ? static_cast<uint64_t>(bytes - 16) * 8 / kWidth : 0;
    n = std::min<uint64_t>(n, (need - total) / kTableSize);
    const bool grows = next_free < kTableSize;
    if (kWidth < 12 || grows) n = std::min<uint64_t>(n, (kWidth < 12 ? grow_at : kTableSize) - next_free);
    if (n >= 16) {
      if (w.lanes) {
        const uint64_t b = w.Bit();
        uint32_t taken;
        stop = WalkCodesInLanes(length, w.start + (b / 8 - w.base), static_cast<uint32_t>(b % 8), kWidth, next_free,
                                old_length, total, static_cast<uint32_t>(n), &taken);
        w.Seek(b + uint64_t{taken} * kWidth);
      } else {
        stop = grows ? ScanCodes<kWidth, true>(length, next_free, old_length, total, w.in, static_cast<uint32_t>(n))
                     : ScanCodes<kWidth, false>(length, next_free, old_length, total, w.in, static_cast<uint32_t>(n));
      }
      if (stop != kNoStop) break;
      if (kWidth < 12 && next_free == grow_at) break;
      continue;
    }
    // A few codes, each checked, while their bits are at hand without the
    // source.
    uint64_t bits = w.in.bit_buffer;
    uint32_t count = w.in.bit_count;
    const uint8_t* rp = w.in.rp;
    const uint8_t* const rend = w.in.rend;
    bool slow = false, grew = false;
    for (uint32_t i = 0; i < 16 && total < need; ++i) {
      if (count < kWidth) {
        if (rend - rp < 8) {
          slow = true;
          break;
        }
        TopUp(bits, count, rp);
      }
      const auto x = static_cast<uint32_t>(bits >> (64 - kWidth));
      bits <<= kWidth;
      count -= kWidth;
      if (__builtin_expect(x > next_free || x - kClear < 2, 0)) {
        stop = x;
        break;
      }
      old_length = Define(length, next_free, x, old_length);
      total += old_length;
      if constexpr (kWidth < 12) {
        if (++next_free == grow_at) {
          grew = true;
          break;
        }
      } else {
        next_free += next_free < kTableSize;
      }
    }
    w.in.bit_buffer = bits;
    w.in.bit_count = count;
    w.in.rp = rp;
    if (stop != kNoStop || grew || total >= need) break;
    if (!slow) continue;
    // One code through the source, which may refill it or run out.
    const uint32_t x = w.in.Next(kWidth);
    if (x > next_free || x - kClear < 2) {
      stop = x;
      break;
    }
    old_length = Define(length, next_free, x, old_length);
    total += old_length;
    if constexpr (kWidth < 12) {
      if (++next_free == grow_at) break;
    } else {
      next_free += next_free < kTableSize;
    }
    if (total >= need) break;
  }
  old_length_io = old_length;
  total_io = total;
  // As CodeSpace::Grow leaves it.
  w.codes.next_free = next_free;
  if (kWidth < 12 && next_free == grow_at) {
    ++w.codes.width;
    w.codes.grow_at = w.codes.width < 12 ? (1u << w.codes.width) - 1 : kSlots + 1;
  }
  return stop;
}

}  // namespace

namespace {

enum class RunEnd { kCleared, kEnded, kDamaged };

// One Run of the walk (from a strip's start or a Clear code to the next
// Clear, the End, where the strip's bytes or rows end, or a bad code),
// `total` bytes counted before it. *has_segment: it gave a segment (at least
// one byte), in *seg.
RunEnd WalkRun(Scan& w, uint64_t& total, uint64_t need, LzwSegment* seg, bool* has_segment) {
  *has_segment = false;
  w.NewRun();
  uint64_t first_bit = w.Bit();
  uint32_t code = w.in.Next(w.codes.width);
  while (code == kClear) {
    first_bit = w.Bit();
    code = w.in.Next(w.codes.width);
  }
  if (code == kExhausted || code == kEnd) return RunEnd::kEnded;
  if (code > 255) return RunEnd::kDamaged;
  *seg = LzwSegment{first_bit, 0, total, 0};
  uint32_t old_length = 1;
  total += 1;
  uint32_t stop = kNoStop;
  while (stop == kNoStop && total < need) {
    switch (w.codes.width) {
      case 9: stop = ScanWidth<9>(w, old_length, total, need); break;
      case 10: stop = ScanWidth<10>(w, old_length, total, need); break;
      case 11: stop = ScanWidth<11>(w, old_length, total, need); break;
      default: stop = ScanWidth<12>(w, old_length, total, need); break;
    }
  }
  if (stop != kNoStop && stop != kClear && stop != kEnd && stop != kExhausted) return RunEnd::kDamaged;   // a code from nowhere
  // Where the segment's last code ends: before the Clear or End code just
  // read, at the end of the stored bytes, or after the code that filled
  // the strip.
  if (w.s.past_end) seg->end_bit = w.EndBit();
  else if (total >= need) seg->end_bit = w.Bit();
  else seg->end_bit = w.Bit() - w.codes.width;
  seg->size = std::min(total, need) - seg->out;
  *has_segment = true;
  return stop == kClear ? RunEnd::kCleared : RunEnd::kEnded;
}

}  // namespace

int16_t ScanLzw(StripCodec& c, uint64_t stored_at, uint64_t need, LzwSegmentFn segment, void* ctx,
                uint64_t* decoded, bool no_lanes) {
  Scan w(c, stored_at, no_lanes);
  uint64_t total = 0;
  int16_t result = 0;
  for (;;) {
    LzwSegment seg;
    bool has_segment;
    const RunEnd end = WalkRun(w, total, need, &seg, &has_segment);
    if (end == RunEnd::kDamaged) {
      result = -1;
      break;
    }
    if (has_segment && !segment(ctx, seg)) {
      w.in.Sync();
      return kScanStopped;
    }
    if (end != RunEnd::kCleared) break;
  }
  w.in.Sync();
  if (result != 0) CodecReport(c, kMsgBadFileStructure);   // as DecodeLzw reports it
  *decoded = std::min(total, need);
  return result;
}

void WalkLzwRun(const uint8_t* in, uint32_t n, uint64_t in_at, bool stored_end, uint64_t start_bit, uint64_t need,
                LzwRun* run, bool no_lanes) {
  StripCodec c{};
  const uint64_t from = start_bit / 8 - in_at;
  BeginSpanSource(c, in + from, static_cast<uint32_t>(n - from));
  Scan w(c, in_at + from, no_lanes);
  if (start_bit % 8) w.in.Next(static_cast<uint32_t>(start_bit % 8));
  uint64_t total = 0;
  bool has_segment = false;
  const RunEnd end = WalkRun(w, total, need, &run->segment, &has_segment);
  run->has_segment = has_segment;
  run->size = std::min(total, need);
  run->codes = w.codes.next_free;
  run->next_bit = w.Bit();
  if (c.past_end && !stored_end) run->end = LzwRun::kUnknown;   // the span ended, not the strip
  else if (end == RunEnd::kDamaged) run->end = LzwRun::kDamaged;
  else if (end == RunEnd::kCleared) run->end = LzwRun::kCleared;
  else run->end = LzwRun::kEnded;
}

int16_t DecodeLzwPiece(StripCodec& c, const uint8_t* in, uint32_t n, uint32_t skip_bits, uint8_t* out,
                       uint64_t size) {
  auto* table = static_cast<LzwTable*>(c.lzw_table);
  if (!table) return -1;
  BeginSpanSource(c, in, n);
  BeginMemorySink(c, out, size);
  // A piece is used only when it decodes whole, every byte of it written:
  // its room may be written ahead.
  c.scratch_room = 1;
  const int16_t result = DecodeLzwStrip<true>(c, table, skip_bits);
  // Every byte the walk counted must be there: otherwise the stored bytes
  // are not those the walk read.
  return result == 0 && c.write_ptr == c.write_end ? 0 : -1;
}

namespace {

// The table as it stands `skip` decoded bytes into a Run that begins at
// d's reader, built from the codes before that point with nothing written
// but the part of the string that crosses it (through the sink, from its
// start). False when the Run ends first.
bool SkipIntoRun(LzwDecode<false>& d, StripCodec& c, uint64_t skip) {
  LzwTable* const table = d.table;
  d.codes.Reset();
  uint32_t code = d.in.Next(d.codes.width);
  while (code == kClear) code = d.in.Next(d.codes.width);
  if (code > 255) return false;
  d.old = code;
  d.old_string = Pack(kNowhere, 1, static_cast<uint8_t>(code));
  uint64_t at = 1;
  while (at < skip) {
    const uint32_t x = d.in.Next(d.codes.width);
    LzwString e;
    if (x < 256) {
      e = Pack(kNowhere, 1, static_cast<uint8_t>(x));
    } else if (d.codes.Defined(x)) {
      e = table->entry[x] | kWhereMask;
    } else if (x == d.codes.next_free) {
      e = d.old_string + kOneByteMore;
    } else {
      return false;
    }
    d.Add(First(e));
    const uint32_t len = Length(e);
    if (at + len > skip) {
      // The string the point falls inside: its part from there on.
      uint8_t string[kTableSize];
      BuildFromLinks(table, x, len, string);
      const uint32_t from = static_cast<uint32_t>(skip - at);
      d.out.Sync();
      PutBytes(c, string + from, len - from);
      d.out.Reload(&d.old_string);
    }
    at += len;
    d.old = x;
    d.old_string = e;
  }
  return true;
}

}  // namespace

int16_t DecodeLzwPieceFrom(StripCodec& c, const uint8_t* in, uint32_t n, uint32_t skip_bits, uint64_t skip,
                           uint8_t* out, uint64_t size) {
  auto* table = static_cast<LzwTable*>(c.lzw_table);
  if (!table) return -1;
  BeginSpanSource(c, in, n);
  BeginMemorySink(c, out, size);
  // Positions count from the piece's start; strings written before it are
  // built from the links.
  c.in_memory = 0;
  LzwDecode<false> d(c, table);
  if (skip_bits != 0) d.in.Next(skip_bits);
  // The table as it stands where the piece begins, from the codes before
  // it, nothing written.
  if (!SkipIntoRun(d, c, skip)) return -1;   // the Run ends before the piece: not what the walk found
  const Segment end = d.Continue();
  d.out.Sync();
  d.in.Sync();
  (void)end;
  return c.write_ptr == c.write_end ? 0 : -1;
}

void* NewLzwTable() {
  auto* table = static_cast<LzwTable*>(MxAlloc(sizeof(LzwTable)));
  if (!table) return nullptr;
  for (uint32_t i = 0; i < 256; ++i) {
    table->entry[i] = Pack(kNowhere, 1, static_cast<uint8_t>(i));
    table->prefix_code[i] = static_cast<uint16_t>(i);
    table->head[i] = i;
    table->color_ix[i] = static_cast<uint8_t>(i);
  }
  return table;
}

int16_t DecodeLzw(StripCodec& c) {
  auto* table = static_cast<LzwTable*>(c.lzw_table);
  if (!table) return 0;
  const int16_t result = c.in_memory ? DecodeLzwStrip<true>(c, table) : DecodeLzwStrip<false>(c, table);
  if (result != 0) CodecReport(c, kMsgBadFileStructure);   // damaged, not cut short
  return result;
}

// ---- The check of a strip's codes alone ------------------------------------
//
// The decoder's codes and table growth, with no string lengths: whether any
// code of the stored bytes is neither Clear, End, a string nor the next one
// to be defined. None, and no decode of the strip, whatever its rows, can
// fail. Every code costs a few register operations; a group of codes is
// tested with one branch, and only a group with a Clear, End or bad code in
// it is taken again code by code.

namespace {

// The width of the codes read while next_free is nf (a Run's first code
// aside, read with 9 bits).
constexpr uint32_t WidthAt(uint32_t nf) { return nf < 511 ? 9 : nf < 1023 ? 10 : nf < 2047 ? 11 : 12; }
// next_free at which the width grows past w, or kTableSize (12 bits).
constexpr uint32_t GrowAt(uint32_t w) { return w < 12 ? (1u << w) - 1 : kTableSize; }

// n codes of kWidth bits (their bits and 16 bytes more at hand, the width
// not growing on the way) taken while none of a group is Clear, End or
// past nf. True: a group has one; the reader is left at that group's start.
template <uint32_t kWidth, bool kGrows>
__attribute__((always_inline)) inline bool CheckCodes(CodeReader& in, uint32_t& nf_io, uint32_t n) {
  constexpr uint32_t kGroup = 56 / kWidth;
  uint64_t bits = in.bit_buffer;
  uint32_t count = in.bit_count;
  const uint8_t* rp = in.rp;
  uint32_t nf = nf_io;
  bool hit = false;
  for (uint32_t groups = n / kGroup; groups != 0; --groups) {
    uint64_t b = bits;
    uint32_t k = count;
    const uint8_t* p = rp;
    TopUp(b, k, p);
    uint32_t flag = 0;
#pragma GCC unroll 8
    for (uint32_t i = 0; i < kGroup; ++i) {
      const auto x = static_cast<uint32_t>((b << (kWidth * i)) >> (64 - kWidth));
      if constexpr (kGrows) flag |= static_cast<uint32_t>(x > nf + i);
      flag |= static_cast<uint32_t>(x - kClear < 2);
    }
    if (__builtin_expect(flag != 0, 0)) {
      hit = true;
      break;
    }
    bits = b << (kWidth * kGroup);
    count = k - kWidth * kGroup;
    rp = p;
    if constexpr (kGrows) nf += kGroup;
  }
  in.bit_buffer = bits;
  in.bit_count = count;
  in.rp = rp;
  nf_io = nf;
  return hit;
}

#if defined(__x86_64__)
// Eight codes at a time where the processor has AVX2: each code's three
// bytes moved into a 32-bit lane of its own, shifted into place, and the
// lanes compared at once. A group of eight stays at the same bit offset
// within its first byte (8 codes of w bits take w bytes), so the lanes'
// byte order and shifts are fixed for the width and that offset.
struct CodeLanes {
  alignas(32) uint8_t shuffle[32];
  alignas(32) uint32_t shift[8];
};

const CodeLanes& LanesFor(uint32_t width, uint32_t offset) {
  static const auto* table = [] {
    static CodeLanes t[4][8];
    for (uint32_t w = 9; w <= 12; ++w)
      for (uint32_t o = 0; o < 8; ++o)
        for (uint32_t i = 0; i < 8; ++i) {
          const uint32_t bit = o + w * i;
          CodeLanes& l = t[w - 9][o];
          // Little-endian lane: its top byte is the code's first.
          for (uint32_t b = 0; b < 4; ++b) l.shuffle[4 * i + b] = static_cast<uint8_t>(bit / 8 + 3 - b);
          l.shift[i] = bit % 8;
        }
    return t;
  }();
  return table[width - 9][offset];
}

// Codes from bit `offset` of p: whole groups of eight of n (the width not
// growing on the way, 16 bytes readable from each group's start), while
// no code of a group is Clear, End or past nf and the next ones (nf fixed
// at kTableSize: a full table). The codes taken.
__attribute__((target("avx2"))) uint32_t CheckCodesAvx2(const uint8_t* p, uint32_t offset, uint32_t width,
                                                        uint32_t nf, uint32_t n) {
  const CodeLanes& l = LanesFor(width, offset);
  const __m256i shuffle = _mm256_load_si256(reinterpret_cast<const __m256i*>(l.shuffle));
  const __m256i shift = _mm256_load_si256(reinterpret_cast<const __m256i*>(l.shift));
  const __m128i down = _mm_cvtsi32_si128(static_cast<int>(32 - width));
  const bool grows = nf < kTableSize;
  __m256i limit = _mm256_set1_epi32(static_cast<int>(nf));
  if (grows) limit = _mm256_add_epi32(limit, _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const __m256i step = _mm256_set1_epi32(grows ? 8 : 0);
  const __m256i clear = _mm256_set1_epi32(static_cast<int>(kClear >> 1));
  uint32_t taken = 0;
  for (; taken + 8 <= n; taken += 8, p += width) {
    __m256i v = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    v = _mm256_srl_epi32(_mm256_sllv_epi32(_mm256_shuffle_epi8(v, shuffle), shift), down);
    const __m256i stop = _mm256_or_si256(_mm256_cmpgt_epi32(v, limit),
                                         _mm256_cmpeq_epi32(_mm256_srli_epi32(v, 1), clear));
    if (!_mm256_testz_si256(stop, stop)) break;
    limit = _mm256_add_epi32(limit, step);
  }
  return taken;
}
#endif

struct Check {
  StripCodec s;
  CodeReader in;
  const uint8_t* start;
  uint64_t base;
  LzwCheck& v;

  Check(const uint8_t* p, uint32_t n, uint64_t at, LzwCheck& state) : s(Span(p, n)), in(s), start(p), base(at), v(state) {}
  static StripCodec Span(const uint8_t* p, uint32_t n) {
    StripCodec c{};
    BeginSpanSource(c, p, n);
    return c;
  }
  uint64_t Bit() const { return ReaderBit(in, start, base); }

  // One code, checked. False: the strip ends here (v.verdict set).
  bool Step() {
    const uint32_t width = v.next_free == 0 ? 9 : WidthAt(v.next_free);
    const uint32_t x = in.Next(width);
    if (x == kClear) {
      // A decode's Run takes the Clear codes that follow its start.
      const bool ends_run = v.next_free != 0;
      if (ends_run) {
        v.longest_run = std::max(v.longest_run, Bit() - v.run_bit);
        v.run_bit = Bit();
        v.run_codes = v.next_free;
      }
      v.next_free = 0;
      if (ends_run && v.stop_bit != 0 && v.run_bit >= v.stop_bit) {
        v.bit = v.run_bit;   // stopped where a Run begins (kMore)
        return false;
      }
      return true;
    }
    if (x == kEnd || x == kExhausted) {
      v.longest_run = std::max(v.longest_run, Bit() - v.run_bit);
      v.verdict = LzwCheck::kClean;
      return false;
    }
    if (v.next_free == 0) {
      if (x > 255) {
        v.verdict = LzwCheck::kBad;
        return false;
      }
      v.next_free = kFirstFree;
      return true;
    }
    if (x > v.next_free) {
      v.verdict = LzwCheck::kBad;
      return false;
    }
    v.next_free += v.next_free < kTableSize;
    return true;
  }

  // The reader moved to file bit b, inside the span.
  void Seek(uint64_t b) {
    in.rp = start + (b / 8 - base);
    in.bit_buffer = 0;
    in.bit_count = 0;
    if (b % 8) in.Next(static_cast<uint32_t>(b % 8));
  }

  // n codes of kWidth bits taken as CheckCodes takes them: kHit, or how
  // many are left to take one by one.
  static constexpr uint32_t kHit = UINT32_MAX;
  template <uint32_t kWidth>
  uint32_t Fast(uint32_t n) {
#if defined(__x86_64__)
    if (!v.no_lanes && HaveAvx2()) {
      const uint64_t b = Bit();
      const uint8_t* p = start + (b / 8 - base);
      const ptrdiff_t bytes = in.rend - p;
      const uint32_t most = bytes >= 16 + static_cast<ptrdiff_t>(kWidth)
                                ? static_cast<uint32_t>((bytes - 16) / kWidth) * 8
                                : 0;
      const uint32_t want = std::min(n, most) & ~7u;
      const uint32_t taken = CheckCodesAvx2(p, static_cast<uint32_t>(b % 8), kWidth, v.next_free, want);
      if (v.next_free < kTableSize) v.next_free += taken;
      Seek(b + static_cast<uint64_t>(taken) * kWidth);
      return taken < want || want == 0 ? kHit : n - taken;
    }
#endif
    const bool hit = v.next_free < kTableSize ? CheckCodes<kWidth, true>(in, v.next_free, n)
                                              : CheckCodes<kWidth, false>(in, v.next_free, n);
    return hit ? kHit : n % (56 / kWidth);
  }
};

}  // namespace

void CheckLzwSpan(const uint8_t* in, uint32_t n, uint64_t in_at, bool stored_end, LzwCheck* state) {
  LzwCheck& v = *state;
  const uint64_t from = v.bit / 8 - in_at;
  Check k(in + from, static_cast<uint32_t>(n - from), in_at + from, v);
  if (v.bit % 8) k.in.Next(static_cast<uint32_t>(v.bit % 8));
  v.verdict = LzwCheck::kMore;
  for (;;) {
    const ptrdiff_t bytes = k.in.rend - k.in.rp;
    // Short of the span's end, the rest is left for the next span, which
    // starts at the next code (a Step reads at most 12 bits a code).
    if (!stored_end && bytes < 32) break;
    uint32_t steps = 8;
    if (v.next_free != 0 && bytes >= 32) {
      const uint32_t width = WidthAt(v.next_free);
      uint64_t codes = static_cast<uint64_t>(bytes - 16) * 8 / width;
      if (v.next_free < kTableSize) codes = std::min<uint64_t>(codes, GrowAt(width) - v.next_free);
      if (codes >= 8) {
        uint32_t left;
        switch (width) {
          case 9: left = k.Fast<9>(static_cast<uint32_t>(codes)); break;
          case 10: left = k.Fast<10>(static_cast<uint32_t>(codes)); break;
          case 11: left = k.Fast<11>(static_cast<uint32_t>(codes)); break;
          default: left = k.Fast<12>(static_cast<uint32_t>(codes)); break;
        }
        // After a group with a stop in it, that group one by one; else
        // the codes up to the width's growth or near the bytes' end.
        if (left != Check::kHit) steps = std::min<uint32_t>(left, 7) + 1;
      }
    }
    bool going = true;
    for (uint32_t i = 0; i < steps && going; ++i) going = k.Step();
    if (!going) return;
  }
  v.bit = k.Bit();
}

// ---- A strip's Runs decoded block by block ---------------------------------

__attribute__((flatten)) void DecodeLzwRuns(StripCodec& c, const uint8_t* in, uint32_t n, uint64_t in_at,
                                            bool stored_end, uint64_t start_bit, uint32_t reserve, uint64_t soft,
                                            uint8_t* out, uint64_t room, LzwBlock* r, uint64_t stop_bit) {
  *r = LzwBlock{};
  auto* table = static_cast<LzwTable*>(c.lzw_table);
  const uint64_t from = start_bit / 8 - in_at;
  const uint8_t* start = in + from;
  BeginSpanSource(c, start, static_cast<uint32_t>(n - from));
  BeginMemorySink(c, out, room);
  c.scratch_room = 1;
  LzwDecode<true> d(c, table);
  if (start_bit % 8) d.in.Next(static_cast<uint32_t>(start_bit % 8));
  for (;;) {
    r->run_bit = ReaderBit(d.in, start, in_at + from);
    r->run_written = d.out.Here();
    // Enough for this block, or the Run may go past the span.
    if (r->run_written >= soft || r->run_bit >= stop_bit || (!stored_end && in_at + n - r->run_bit / 8 < reserve)) {
      r->end = LzwBlock::kAtRun;
      break;
    }
    const Segment end = d.Run();
    if (end == Segment::kDamaged || (c.past_end && !stored_end)) {
      r->end = LzwBlock::kFailed;
      break;
    }
    if (end == Segment::kEnded) {
      r->end = d.out.Here() >= room ? LzwBlock::kFull : LzwBlock::kEnded;
      break;
    }
  }
  r->written = d.out.Here();
  r->run_written = r->written - r->run_written;
  d.out.Sync();
  d.in.Sync();
}

void DecodeLzwRunRest(StripCodec& c, const uint8_t* in, uint32_t n, uint64_t in_at, bool stored_end, uint64_t run_bit,
                      uint64_t skip, uint8_t* out, uint64_t room, LzwBlock* r) {
  *r = LzwBlock{};
  r->end = LzwBlock::kFailed;
  r->run_bit = run_bit;
  auto* table = static_cast<LzwTable*>(c.lzw_table);
  const uint64_t from = run_bit / 8 - in_at;
  const uint8_t* start = in + from;
  BeginSpanSource(c, start, static_cast<uint32_t>(n - from));
  BeginMemorySink(c, out, room);
  // Positions count from the block's start; strings written before it are
  // built from the links.
  c.in_memory = 0;
  LzwDecode<false> d(c, table);
  if (run_bit % 8) d.in.Next(static_cast<uint32_t>(run_bit % 8));
  // The table as it stands `skip` bytes into the Run.
  if (!SkipIntoRun(d, c, skip)) return;   // the Run ends before: not the bytes decoded before
  const Segment end = d.Continue();
  d.out.Sync();
  d.in.Sync();
  r->written = static_cast<uint64_t>(c.write_ptr - out);
  r->run_written = r->written;
  if (end == Segment::kDamaged || (c.past_end && !stored_end)) return;
  if (end == Segment::kCleared) {
    r->end = LzwBlock::kAtRun;
    r->run_bit = ReaderBit(d.in, start, in_at + from);
    r->run_written = 0;
  } else {
    r->end = r->written >= room ? LzwBlock::kFull : LzwBlock::kEnded;
  }
}

// ---- The walk's codes in vector lanes ------------------------------------
//
// The codes of a stretch are cut out of the stored bytes eight to a vector,
// as the check cuts them, and tested there for being strings (not Clear,
// End, nor past the entry their own code defines); their lengths then
// follow one code at a time from the codes so cut, the entry a code defines
// stored before its own length is read (the code may be that entry). So
// no length is tested, nor any entry cleared for a new Run; and the bytes
// decoded are summed from the entries defined, each code's length being
// one less than the entry the next code defines.

namespace {

#if defined(__x86_64__)
bool WalkLanes() { return HaveAvx2(); }

// Codes cut at a time, kept on the stack.
constexpr uint32_t kCutCodes = 256;

// Eight codes from the 16 bytes at q, each in a lane of its own, as the
// check takes them.
__attribute__((target("avx2"), always_inline)) inline __m256i CutEight(const uint8_t* q, __m256i shuffle,
                                                                        __m256i shift, __m128i down) {
  const __m256i x = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
  return _mm256_srl_epi32(_mm256_sllv_epi32(_mm256_shuffle_epi8(x, shuffle), shift), down);
}

__attribute__((target("avx2"))) uint32_t WalkCodesInLanes(uint16_t* length, const uint8_t* p, uint32_t offset,
                                                          uint32_t width, uint32_t& next_free, uint32_t& old_length,
                                                          uint64_t& total, uint32_t n, uint32_t* taken_out) {
  const CodeLanes& l = LanesFor(width, offset);
  const __m256i shuffle = _mm256_load_si256(reinterpret_cast<const __m256i*>(l.shuffle));
  const __m256i shift = _mm256_load_si256(reinterpret_cast<const __m256i*>(l.shift));
  const __m128i down = _mm_cvtsi32_si128(static_cast<int>(32 - width));
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  uint32_t nf = next_free;
  const bool grows = nf < kTableSize;
  const __m256i clear = _mm256_set1_epi32(static_cast<int>(kClear >> 1));
  const __m256i clear16 = _mm256_set1_epi16(static_cast<int16_t>(kClear >> 1));
  const __m256i step = _mm256_set1_epi32(grows ? 8 : 0);
  const __m256i step16 = _mm256_set1_epi16(grows ? 16 : 0);
  alignas(32) uint32_t cut[kCutCodes];
  const uint32_t first_free = nf, first_length = old_length;
  uint32_t old = old_length;
  uint64_t sum = 0;
  uint32_t taken = 0, stop = kNoStop;
  while (stop == kNoStop && taken < n) {
    const uint32_t want = std::min(n - taken, kCutCodes);
    // Past its lane's own entry a code is from nowhere (none is, the
    // table full).
    __m256i limit = _mm256_set1_epi32(static_cast<int>(nf));
    if (grows) limit = _mm256_add_epi32(limit, lane);
    // Thirty-two at a time while none is a stop, tested in 16-bit lanes
    // (codes and limits stay below 2^15)...
    __m256i limit16 = _mm256_packus_epi32(limit, _mm256_add_epi32(limit, step));
    const __m256i step32 = _mm256_add_epi16(step16, step16);
    uint32_t* c = cut;
    for (uint32_t* const end = cut + (want & ~31u); c != end; c += 32, p += 4 * width) {
      const __m256i x0 = CutEight(p, shuffle, shift, down), x1 = CutEight(p + width, shuffle, shift, down);
      const __m256i x2 = CutEight(p + 2 * width, shuffle, shift, down);
      const __m256i x3 = CutEight(p + 3 * width, shuffle, shift, down);
      const __m256i a = _mm256_packus_epi32(x0, x1), b = _mm256_packus_epi32(x2, x3);
      const __m256i past = _mm256_or_si256(_mm256_cmpgt_epi16(a, limit16),
                                           _mm256_cmpgt_epi16(b, _mm256_add_epi16(limit16, step16)));
      const __m256i cleared = _mm256_or_si256(_mm256_cmpeq_epi16(_mm256_srli_epi16(a, 1), clear16),
                                              _mm256_cmpeq_epi16(_mm256_srli_epi16(b, 1), clear16));
      const __m256i stops = _mm256_or_si256(past, cleared);
      if (!_mm256_testz_si256(stops, stops)) break;
      _mm256_store_si256(reinterpret_cast<__m256i*>(c), x0);
      _mm256_store_si256(reinterpret_cast<__m256i*>(c + 8), x1);
      _mm256_store_si256(reinterpret_cast<__m256i*>(c + 16), x2);
      _mm256_store_si256(reinterpret_cast<__m256i*>(c + 24), x3);
      limit16 = _mm256_add_epi16(limit16, step32);
    }
    uint32_t m = static_cast<uint32_t>(c - cut);   // codes cut, none of them a stop
    // ...then eight, to the stop or the last code wanted.
    if (grows) limit = _mm256_add_epi32(limit, _mm256_set1_epi32(static_cast<int>(m)));
    for (; m < want; m += 8, p += width) {
      const __m256i x = CutEight(p, shuffle, shift, down);
      __m256i stops = _mm256_or_si256(_mm256_cmpgt_epi32(x, limit),
                                      _mm256_cmpeq_epi32(_mm256_srli_epi32(x, 1), clear));
      _mm256_store_si256(reinterpret_cast<__m256i*>(cut + m), x);
      if (__builtin_expect(!_mm256_testz_si256(stops, stops), 0) || want - m < 8) {
        // The lanes past what is wanted are no codes of this stretch.
        stops = _mm256_andnot_si256(_mm256_cmpgt_epi32(lane, _mm256_set1_epi32(static_cast<int>(want - m - 1))),
                                    stops);
        const auto mask = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(stops)));
        if (mask != 0) {
          const auto k = static_cast<uint32_t>(__builtin_ctz(mask));
          stop = cut[m + k];
          m += k;
        } else {
          m = want;
        }
        break;
      }
      limit = _mm256_add_epi32(limit, step);
    }
    if (grows) {
      uint16_t* const defined = length + nf;
      uint32_t i = 0;
      for (; i + 8 <= m; i += 8) {
#pragma GCC unroll 8
        for (uint32_t k = 0; k < 8; ++k) {
          defined[i + k] = static_cast<uint16_t>(old + 1);
          old = length[cut[i + k]];
        }
      }
      for (; i < m; ++i) {
        defined[i] = static_cast<uint16_t>(old + 1);
        old = length[cut[i]];
      }
      nf += m;
    } else {
      for (uint32_t i = 0; i < m; ++i) {
        old = length[cut[i]];
        sum += old;
      }
    }
    taken += m;
  }
  if (grows) {
    // Sixteen lengths (below 2^15) at a time, summed in pairs.
    __m256i pairs = _mm256_setzero_si256();
    uint32_t e = first_free;
    for (; e + 16 <= nf; e += 16)
      pairs = _mm256_add_epi32(pairs, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(length + e)),
                                                        _mm256_set1_epi16(1)));
    alignas(32) uint32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), pairs);
    uint32_t lengths = 0;
    for (uint32_t v : lanes) lengths += v;
    for (; e < nf; ++e) lengths += length[e];
    sum = uint64_t{lengths} - (nf - first_free) + old - first_length;
  }
  next_free = nf;
  old_length = old;
  total += sum;
  *taken_out = taken + (stop != kNoStop);
  return stop;
}
#else
bool WalkLanes() { return false; }

uint32_t WalkCodesInLanes(uint16_t*, const uint8_t*, uint32_t, uint32_t, uint32_t&, uint32_t&, uint64_t&, uint32_t,
                          uint32_t* taken) {
  *taken = 0;
  return kNoStop;
}
#endif

}  // namespace
