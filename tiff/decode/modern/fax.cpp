// Fax decoding on lines of changing elements: a row is the list of positions
// where the colour changes (white first), the reference row is the previous
// row's list, and the packed output is filled span by span from it.
//
// Codes are read from a 64-bit window (most significant bit next) with one
// table look-up per code: 12 bits for white runs, 13 for black, 7 for the
// two-dimensional modes.
#include "tiff/decode/modern/fax.h"

#include <array>
#include <bit>
#include <cstring>

#include "tiff/alloc.h"
#include "tiff/decode/fax_codes.h"

namespace {

using Code = FaxCode;

constexpr int16_t kNoCode = -1;
constexpr int16_t kEol = -2;        // 000000000001
constexpr int16_t kExtension = -3;  // 000000001111: the one-dimensional uncompressed mode

struct RunEntry {
  int16_t run = kNoCode;
  uint8_t length = 0;
};

template <int Bits>
struct RunTable {
  std::array<RunEntry, (1u << Bits)> entries{};
};

template <int Bits>
constexpr void Enter(RunTable<Bits>& t, Code c, int16_t run) {
  const uint32_t first = uint32_t{c.value} << (Bits - c.length);
  const uint32_t count = 1u << (Bits - c.length);
  for (uint32_t i = 0; i < count; ++i) t.entries[first + i] = RunEntry{run, c.length};
}

template <int Bits>
constexpr RunTable<Bits> MakeRunTable(const Code (&term)[64], const Code (&makeup)[27]) {
  RunTable<Bits> t;
  for (int i = 0; i < 64; ++i) Enter(t, term[i], static_cast<int16_t>(i));
  for (int i = 0; i < 27; ++i) Enter(t, makeup[i], static_cast<int16_t>(64 * (i + 1)));
  for (int i = 0; i < 13; ++i) Enter(t, kFaxExtendedMakeup[i], static_cast<int16_t>(1792 + 64 * i));
  Enter(t, kFaxEol, kEol);
  Enter(t, Code{0x00F, 12}, kExtension);
  return t;
}

constexpr int kWhiteBits = 12;
constexpr int kBlackBits = 13;
constexpr RunTable<kWhiteBits> kWhite = MakeRunTable<kWhiteBits>(kFaxWhiteTerm, kFaxWhiteMakeup);
constexpr RunTable<kBlackBits> kBlack = MakeRunTable<kBlackBits>(kFaxBlackTerm, kFaxBlackMakeup);

enum Mode : uint8_t { kModeNone, kPass, kHorizontal, kVertical, kModeExtension };

struct ModeEntry {
  Mode mode = kModeNone;  // kModeNone: seven zeros (an EOL, or damage)
  int8_t delta = 0;       // a1 - b1 of a vertical mode
  uint8_t length = 0;
};

constexpr int kModeBits = 7;
constexpr std::array<ModeEntry, 128> MakeModeTable() {
  std::array<ModeEntry, 128> t{};
  struct {
    uint8_t value, length;
    ModeEntry entry;
  } const codes[] = {
      {0x1, 1, {kVertical, 0, 1}},  {0x3, 3, {kVertical, 1, 3}},  {0x2, 3, {kVertical, -1, 3}},
      {0x1, 3, {kHorizontal, 0, 3}}, {0x1, 4, {kPass, 0, 4}},      {0x3, 6, {kVertical, 2, 6}},
      {0x2, 6, {kVertical, -2, 6}}, {0x3, 7, {kVertical, 3, 7}},  {0x2, 7, {kVertical, -3, 7}},
      {0x1, 7, {kModeExtension, 0, 7}},
  };
  for (const auto& c : codes) {
    const uint32_t first = uint32_t{c.value} << (kModeBits - c.length);
    for (uint32_t i = 0; i < (1u << (kModeBits - c.length)); ++i) t[first + i] = c.entry;
  }
  return t;
}
constexpr std::array<ModeEntry, 128> kModes = MakeModeTable();

// The stored bits: `window` holds `bits` valid bits from its top; past the
// input, zero bytes are fed and counted.
struct BitReader {
  const uint8_t* p;
  const uint8_t* end;
  uint64_t window = 0;
  int bits = 0;
  uint32_t pad_bytes = 0;
  bool lsb_first = false;
};

inline uint8_t ReverseBits(uint8_t v) {
  v = static_cast<uint8_t>(((v >> 1) & 0x55) | ((v & 0x55) << 1));
  v = static_cast<uint8_t>(((v >> 2) & 0x33) | ((v & 0x33) << 2));
  return static_cast<uint8_t>((v >> 4) | (v << 4));
}

inline uint64_t ReverseBitsInBytes(uint64_t w) {
  w = ((w >> 1) & 0x5555555555555555ull) | ((w & 0x5555555555555555ull) << 1);
  w = ((w >> 2) & 0x3333333333333333ull) | ((w & 0x3333333333333333ull) << 2);
  return ((w >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((w & 0x0F0F0F0F0F0F0F0Full) << 4);
}

// Afterwards at least 57 bits are valid.
inline void Refill(BitReader& r) {
  if (r.bits > 56) return;
  if (r.end - r.p >= 8) {
    uint64_t w;
    std::memcpy(&w, r.p, 8);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    if (r.lsb_first) w = ReverseBitsInBytes(w);
    const int take = (64 - r.bits) / 8;
    const int keep = r.bits + 8 * take;
    const uint64_t mask = keep == 64 ? ~uint64_t{0} : ~(~uint64_t{0} >> keep);
    r.window |= (w >> r.bits) & mask;
    r.bits = keep;
    r.p += take;
    return;
  }
  while (r.bits <= 56) {
    uint8_t v = 0;
    if (r.p < r.end) {
      v = *r.p++;
      if (r.lsb_first) v = ReverseBits(v);
    } else {
      ++r.pad_bytes;
    }
    r.window |= uint64_t{v} << (56 - r.bits);
    r.bits += 8;
  }
}

inline void Consume(BitReader& r, int n) {
  r.window <<= n;
  r.bits -= n;
}

// Some of the bits taken so far were not in the input.
inline bool Exhausted(const BitReader& r) { return r.pad_bytes * 8u > static_cast<uint32_t>(r.bits); }

// Fewer stored bits are left than the longest code: a code that failed
// there was cut off, not damaged.
inline bool NearEnd(const BitReader& r) {
  return static_cast<int64_t>(r.bits) - static_cast<int64_t>(r.pad_bytes) * 8 < 16;
}

enum class RowEnd { kRow, kEndOfData, kCorrupt, kUnsupported };

// One run of a colour: make-up codes, then the terminating code. -1 on a bad code.
template <int Bits>
inline int32_t ReadRun(BitReader& r, const RunTable<Bits>& t, RowEnd* end) {
  int32_t total = 0;
  for (;;) {
    Refill(r);
    const RunEntry e = t.entries[r.window >> (64 - Bits)];
    if (e.run < 0) {
      *end = e.run == kExtension ? RowEnd::kUnsupported : RowEnd::kCorrupt;
      return -1;
    }
    Consume(r, e.length);
    total += e.run;
    if (e.run < 64) return total;
    if (total > static_cast<int32_t>(kFaxMaxWidth)) {
      *end = RowEnd::kCorrupt;
      return -1;
    }
  }
}

inline int32_t ReadRunOf(BitReader& r, int colour, RowEnd* end) {
  return colour == 0 ? ReadRun(r, kWhite, end) : ReadRun(r, kBlack, end);
}

struct Line {
  uint32_t* changes;  // positions where the colour changes, white first
  uint32_t count;
};

// A row of runs, colours alternating from white.
RowEnd DecodeOneDRow(BitReader& r, uint32_t width, uint32_t capacity, Line* line) {
  uint32_t x = 0, n = 0;
  int colour = 0;
  RowEnd end = RowEnd::kRow;
  while (x < width) {
    const int32_t run = ReadRunOf(r, colour, &end);
    if (run < 0) return end;
    x += static_cast<uint32_t>(run);
    if (x > width || n == capacity) return RowEnd::kCorrupt;
    line->changes[n++] = x;
    colour ^= 1;
  }
  line->count = n;
  return RowEnd::kRow;
}

// A row coded against the reference row `ref`, whose changes end in three
// entries equal to the width.
//
// b1 is ref[bi]: the first reference change right of a0 whose colour is the
// opposite of a0's (even entries turn black, odd ones white), so bi's parity
// is always a0's colour; b2 is ref[bi + 1]. bi stays at most ref_count + 1,
// so b2 is never read past the end entries.
RowEnd DecodeTwoDRow(BitReader& r, uint32_t width, uint32_t capacity, const uint32_t* ref, uint32_t ref_count,
                     Line* line) {
  const int32_t w = static_cast<int32_t>(width);
  int32_t a0 = -1;  // the imaginary white element before the row
  uint32_t n = 0, bi = 0;
  uint32_t* out = line->changes;
  auto skip_to_a0 = [&] {
    while (static_cast<int32_t>(ref[bi]) <= a0 && static_cast<int32_t>(ref[bi]) < w) bi += 2;
  };
  while (a0 < w) {
    Refill(r);
    const ModeEntry m = kModes[r.window >> (64 - kModeBits)];
    if (m.mode == kVertical) {
      Consume(r, m.length);
      const int32_t a1 = static_cast<int32_t>(ref[bi]) + m.delta;
      if (a1 < (a0 < 0 ? 0 : a0) || a1 > w || n == capacity) return RowEnd::kCorrupt;
      out[n++] = static_cast<uint32_t>(a1);
      a0 = a1;
      // The colour changes, and so does the parity of b1's entry: the one
      // before b1 when it lies right of a1, else the one after.
      bi = bi > 0 && static_cast<int32_t>(ref[bi - 1]) > a1 ? bi - 1 : bi + 1;
      if (bi > ref_count + 1) bi -= 2;  // among the end entries: the one of this parity
      skip_to_a0();
      continue;
    }
    switch (m.mode) {
      case kPass:
        Consume(r, m.length);
        a0 = static_cast<int32_t>(ref[bi + 1]);
        if (a0 < w) {
          bi += 2;
          skip_to_a0();  // past entries equal to b2 (runs of length 0)
        }
        break;
      case kHorizontal: {
        Consume(r, m.length);
        const int colour = static_cast<int>(bi & 1u);
        RowEnd end = RowEnd::kRow;
        const int32_t run1 = ReadRunOf(r, colour, &end);
        if (run1 < 0) return end;
        const int32_t run2 = ReadRunOf(r, colour ^ 1, &end);
        if (run2 < 0) return end;
        const int32_t a1 = (a0 < 0 ? 0 : a0) + run1;
        const int32_t a2 = a1 + run2;
        if (a2 > w || n + 2 > capacity) return RowEnd::kCorrupt;
        out[n++] = static_cast<uint32_t>(a1);
        out[n++] = static_cast<uint32_t>(a2);
        a0 = a2;
        skip_to_a0();
        break;
      }
      case kModeExtension:
        // 0000001 111: uncompressed mode; the other extensions are undefined.
        return (r.window >> 54) == 0xF ? RowEnd::kUnsupported : RowEnd::kCorrupt;
      default:
        // An EOL (Group 4's EOFB) where a row would begin ends the data.
        if (a0 < 0 && (r.window >> 52) == 1) return RowEnd::kEndOfData;
        return RowEnd::kCorrupt;
    }
  }
  line->count = n;
  return RowEnd::kRow;
}

// Skips fill zeros and one EOL; false (nothing taken) when no EOL comes next.
bool TakeEol(BitReader& r) {
  for (;;) {
    Refill(r);
    const uint64_t top12 = r.window >> 52;
    if (top12 == 1) {
      Consume(r, 12);
      return true;
    }
    if (top12 != 0) return false;
    if (r.window == 0) {
      if (Exhausted(r)) return false;
      Consume(r, 56);
      continue;
    }
    Consume(r, std::countl_zero(r.window));  // at most 63: the window is not zero
    Consume(r, 1);
    return true;
  }
}

// Black spans [changes[2k], changes[2k+1]) set in a cleared row.
void FillRow(const Line& line, uint32_t width, uint8_t* row) {
  for (uint32_t k = 0; k < line.count; k += 2) {
    const uint32_t s = line.changes[k];
    const uint32_t e = k + 1 < line.count ? line.changes[k + 1] : width;
    if (s >= e) continue;
    const uint32_t sb = s >> 3, eb = e >> 3;
    const uint8_t head = static_cast<uint8_t>(0xFFu >> (s & 7));
    const uint8_t tail = static_cast<uint8_t>(~(0xFFu >> (e & 7)));
    if (sb == eb) {
      row[sb] |= static_cast<uint8_t>(head & tail);
      continue;
    }
    row[sb] |= head;
    if (eb > sb + 1) std::memset(row + sb + 1, 0xFF, eb - sb - 1);
    if (e & 7) row[eb] |= tail;
  }
}

}  // namespace

FaxResult DecodeFax(const FaxParams& params, std::span<const uint8_t> in, std::span<uint8_t> out) {
  FaxResult result;
  const uint32_t width = params.width;
  const size_t row_bytes = (static_cast<size_t>(width) + 7) / 8;
  if (width == 0 || width > kFaxMaxWidth ||
      static_cast<uint64_t>(params.rows) * row_bytes > out.size()) {
    result.status = CodecStatus::kBadParameters;
    return result;
  }
  if (params.rows != 0) std::memset(out.data(), 0, params.rows * row_bytes);
  if (params.rows == 0) return result;

  // Room for every change of a sound row, plus the three end entries.
  const uint32_t capacity = width + 1;
  const uint32_t stride = width + 8;
  auto* lines = static_cast<uint32_t*>(MxAlloc(2 * static_cast<size_t>(stride) * sizeof(uint32_t)));
  if (lines == nullptr) {
    result.status = CodecStatus::kNoMemory;
    return result;
  }
  Line ref{lines, 0}, cur{lines + stride, 0};
  ref.changes[0] = ref.changes[1] = ref.changes[2] = width;  // an all-white row

  BitReader r{in.data(), in.data() + in.size()};
  r.lsb_first = params.lsb_first;
  CodecStatus status = CodecStatus::kOk;
  for (uint32_t row = 0; row < params.rows; ++row) {
    bool two_d = params.coding == FaxCoding::kGroup4;
    if (params.rows_byte_aligned && two_d) {
      Refill(r);
      Consume(r, r.bits & 7);
    }
    if (params.coding != FaxCoding::kGroup4) {
      // Fill before an EOL is skipped by the search; aligned rows without
      // an EOL (libtiff aligns only those) start on the next byte.
      BitReader before = r;
      bool eol = TakeEol(r);
      if (!eol && params.rows_byte_aligned) {
        r = before;
        Refill(r);
        Consume(r, r.bits & 7);
        eol = TakeEol(r);
      }
      if (params.coding == FaxCoding::kGroup3TwoD) {
        Refill(r);
        two_d = (r.window >> 63) == 0;
        Consume(r, 1);
      }
      Refill(r);
      if ((eol && (r.window >> 52) == 1) || Exhausted(r)) {  // RTC, or nothing left
        status = CodecStatus::kTruncated;
        break;
      }
    }
    const RowEnd end = two_d ? DecodeTwoDRow(r, width, capacity, ref.changes, ref.count, &cur)
                             : DecodeOneDRow(r, width, capacity, &cur);
    if (end != RowEnd::kRow || Exhausted(r)) {
      status = end == RowEnd::kUnsupported ? CodecStatus::kUnsupported
               : (end == RowEnd::kEndOfData || NearEnd(r)) ? CodecStatus::kTruncated
                                                           : CodecStatus::kCorrupt;
      break;
    }
    uint8_t* dst = out.data() + row * row_bytes;
    FillRow(cur, width, dst);
    if (params.white_is_one) {
      for (size_t i = 0; i < row_bytes; ++i) dst[i] = static_cast<uint8_t>(~dst[i]);
      if (width & 7) dst[row_bytes - 1] &= static_cast<uint8_t>(0xFF00u >> (width & 7));
    }
    cur.changes[cur.count] = cur.changes[cur.count + 1] = cur.changes[cur.count + 2] = width;
    std::swap(ref, cur);
    result.rows_done = row + 1;
  }
  MxFree(lines);
  result.status = status;
  return result;
}
