// CCITT strips: modified Huffman (compression 2, rows byte-aligned, no EOL)
// and one-dimensional Group 3 (compression 3, every row after an EOL).
// Rows come out as packed bilevel rows, most significant bit first.
//
// Bounds: a bit pattern with no code within 15 bits ends the strip; the EOL
// search ends where the stored bytes end; runs past the row width are an
// error; the sink keeps at most the strip's rows.
#include <algorithm>
#include <cstring>

#include "tiff/alloc.h"
#include "tiff/classify.h"
#include "tiff/decode/fax_codes.h"
#include "tiff/decode/strips.h"
#include "tiff/errors.h"
#include "tiff/messages.h"
#include "tiff/values.h"

namespace {

using Code = FaxCode;

constexpr int kLevels = 16;

struct CodeLevel {
  int16_t max;        // largest code value of this length; -1: none
  int16_t runs[256];  // run of each code value; 0 where there is none
};

struct ShortCode {
  uint8_t length;   // 0: no code of 8 bits or fewer starts the pattern
  int16_t run;
};

// Codes of up to 8 bits by the next 8 bits of the stream: the same answers
// the levels 1 to 8 give, looked up at once.
struct ShortCodes {
  ShortCode code[256];
};

struct CodeTable {
  CodeLevel level[kLevels];
  ShortCodes quick;
};

void BuildTable(CodeTable* t, const Code* term, const Code* makeup) {
  for (auto& l : t->level) {
    l.max = -1;
    std::memset(l.runs, 0, sizeof l.runs);
  }
  auto enter = [t](Code c, int16_t run) {
    CodeLevel& l = t->level[c.length];
    if (c.value > l.max) l.max = c.value;
    l.runs[c.value] = run;
  };
  for (int i = 0; i < 64; ++i) enter(term[i], static_cast<int16_t>(i));
  for (int i = 0; i < 27; ++i) enter(makeup[i], static_cast<int16_t>(64 * (i + 1)));
  for (int i = 0; i < 13; ++i) enter(kFaxExtendedMakeup[i], static_cast<int16_t>(1792 + 64 * i));
  enter(kFaxEol, 2624);   // the EOL, read as a make-up of 2624
  // The shortcut, from the levels themselves: for each 8-bit pattern the
  // first length whose level knows the pattern's leading bits.
  const int colour = term == kFaxWhiteTerm ? 0 : 1;
  for (uint32_t p = 0; p < 256; ++p) {
    t->quick.code[p] = {0, 0};
    for (uint32_t length = 1; length <= 8; ++length) {
      uint32_t value = p >> (8 - length);
      const CodeLevel& l = t->level[length];
      if (l.max < static_cast<int32_t>(value)) continue;
      int16_t run = l.runs[value];
      bool zero = colour == 0 ? (length == 8 && value == 0x35) : false;
      if (run != 0 || zero) {
        t->quick.code[p] = {static_cast<uint8_t>(length), run};
        break;
      }
    }
  }
}

// Bytes with their bits in reverse order (FillOrder 2 streams).
struct ReversedBytes {
  uint8_t v[256];
  constexpr ReversedBytes() : v() {
    for (int i = 0; i < 256; ++i) {
      uint8_t r = 0;
      for (int b = 0; b < 8; ++b)
        if (i & (1 << b)) r = static_cast<uint8_t>(r | (0x80 >> b));
      v[i] = r;
    }
  }
};
constexpr ReversedBytes kReversed;

// Per strip: the bit reader and the bit writer.
//
// The reader keeps unread bits left-aligned in a 64-bit buffer and counts
// the bits it has consumed, so the stored bytes a row started on
// (`remaining`) and the end of the real stored bytes are known exactly even
// though it fetches ahead.
struct BitReader {
  uint64_t acc = 0;
  uint32_t nbits = 0;       // valid bits in acc
  uint64_t fetched = 0;     // bytes taken from the source
  uint64_t consumed = 0;    // bits used
  uint32_t byte_count = 0;
  bool lsb_first = false;
  StripCodec* codec = nullptr;

  void Fill(uint32_t need) {
    StripCodec& s = *codec;
    if (nbits >= need) return;
    if (s.read_end - s.read_ptr >= 8) {
      const uint8_t* rp = s.read_ptr;
      if (!lsb_first) {
        // The whole bytes that fit, in one load; the bits below them are
        // the next byte's leading bits, which a later byte-wise fill ORs in
        // again unchanged.
        uint64_t w;
        std::memcpy(&w, rp, 8);
        acc |= __builtin_bswap64(w) >> nbits;
        uint32_t take = (64 - nbits) >> 3;
        s.read_ptr = rp + take;
        nbits += take * 8;
        fetched += take;
        return;
      }
      while (nbits <= 56) {
        uint8_t b = *rp++;
        acc |= static_cast<uint64_t>(lsb_first ? kReversed.v[b] : b) << (56 - nbits);
        nbits += 8;
        ++fetched;
      }
      s.read_ptr = rp;
      return;
    }
    while (nbits < need) {
      uint8_t b = NextByte(s);
      acc |= static_cast<uint64_t>(lsb_first ? kReversed.v[b] : b) << (56 - nbits);
      nbits += 8;
      ++fetched;
    }
  }
  uint32_t Peek(uint32_t n) const { return static_cast<uint32_t>(acc >> (64 - n)); }
  void Skip(uint32_t n) {
    acc <<= n;
    nbits -= n;
    consumed += n;
  }
  uint32_t Bit() {
    Fill(1);
    uint32_t bit = Peek(1);
    Skip(1);
    return bit;
  }
  // Stored bytes not yet started, as the row loop counts them.
  uint32_t Remaining() const {
    uint64_t started = (consumed + 7) / 8;
    return started >= byte_count ? 0 : static_cast<uint32_t>(byte_count - started);
  }
  // True once a consumed bit lies beyond the stored bytes.
  bool PastEnd() const {
    uint64_t real = fetched - std::min<uint64_t>(fetched, codec->past_end);
    return consumed > real * 8;
  }
  void AlignToByte() { Skip(nbits % 8); }
};

// Bits go into a 64-bit word, most significant first, that is stored as
// eight bytes when full; a run's bits are those of its fill byte at the same
// places, so the word takes the fill byte repeated under a mask.
struct BitWriter {
  uint64_t word = 0;
  uint32_t bits = 0;   // bits of word in use
  // With room for the whole row in the sink's block, bytes go straight
  // there (a row never exceeds bytes_per_row); otherwise through the sink.
  uint8_t* op = nullptr;
  StripCodec* codec = nullptr;

  void Begin(StripCodec& s, uint32_t row_bytes) {
    codec = &s;
    op = s.write_end - s.write_ptr >= static_cast<ptrdiff_t>(row_bytes) ? s.write_ptr : nullptr;
  }
  // The first n (0..8) bytes of the word.
  void Store(uint32_t n) {
    uint8_t b[8];
    uint64_t be = __builtin_bswap64(word);
    std::memcpy(b, &be, 8);
    if (op) {
      if (n == 8) std::memcpy(op, b, 8);
      else for (uint32_t i = 0; i < n; ++i) op[i] = b[i];
      op += n;
    } else {
      PutBytes(*codec, b, n);
    }
  }
  void Bytes(uint8_t fill, uint32_t n) {
    if (!op) {
      PutRun(*codec, fill, n);
    } else {
      std::memset(op, fill, n);
      op += n;
    }
  }
  void Run(uint32_t n, uint8_t fill) {
    const uint64_t pattern = fill * 0x0101010101010101ull;
    if (bits + n < 64) {   // most runs: within the word
      word |= pattern & (~uint64_t{0} >> bits) & ~(~uint64_t{0} >> (bits + n));
      bits += n;
      return;
    }
    while (n > 0) {
      if (bits == 0 && n >= 64) {
        // Whole words of the fill byte.
        Bytes(fill, n / 64 * 8);
        n %= 64;
        continue;
      }
      uint32_t k = 64 - bits < n ? 64 - bits : n;
      uint64_t upto = bits + k == 64 ? 0 : ~uint64_t{0} >> (bits + k);
      word |= pattern & (~uint64_t{0} >> bits) & ~upto;
      bits += k;
      n -= k;
      if (bits == 64) {
        Store(8);
        word = 0;
        bits = 0;
      }
    }
  }
  // The whole bytes so far (a row cut short keeps them).
  void Sync() {
    Store(bits / 8);
    word = bits / 8 == 8 ? 0 : word << (bits / 8 * 8);
    bits %= 8;
    if (op) codec->write_ptr = op;
  }
  void EndRow() {
    Store((bits + 7) / 8);
    word = 0;
    bits = 0;
    if (op) codec->write_ptr = op;
  }
};

// kRowCut: a code from nowhere inside a row, which ends the strip quietly
// (what was decoded stays); kRowInvalid: not one valid code from the row's
// first bit, so the data is damaged, not merely cut short.
enum RowResult { kRowDone, kRowCut, kRowInvalid, kRowError };

struct Lookup {
  int32_t run;      // -1: no code within the table's depth
  uint16_t length;
  uint16_t value;
};

bool IsZeroRun(int colour, uint32_t length, uint32_t value) {
  return colour == 0 ? (length == 8 && value == 0x35) : (length == 10 && value == 0x37);
}

// One code of the colour: the level of every length from 1 to 15 is asked
// in turn (the first whose Max admits the value and whose run is set); the
// first eight levels at once through the 256-entry shortcut of the table.
Lookup ReadCode(BitReader& in, const CodeTable* t, const ShortCodes* quick, int colour) {
  in.Fill(16);
  const ShortCode q = quick->code[in.Peek(8)];
  if (q.length) {
    uint32_t value = in.Peek(q.length);
    in.Skip(q.length);
    return {q.run, q.length, static_cast<uint16_t>(value)};
  }
  for (uint32_t length = 9; length < kLevels; ++length) {
    uint32_t value = in.Peek(length);
    const CodeLevel& l = t->level[length];
    if (l.max >= static_cast<int32_t>(value)) {
      int16_t run = l.runs[value];
      if (run != 0 || IsZeroRun(colour, length, value)) {
        in.Skip(length);
        return {run, static_cast<uint16_t>(length), static_cast<uint16_t>(value)};
      }
    }
  }
  in.Skip(kLevels - 1);
  return {-1, 0, 0};
}

__attribute__((always_inline)) inline RowResult DecodeRowWith(BitReader& in, uint32_t row) {
  StripCodec& codec = *in.codec;
  const uint32_t width = codec.width;
  const auto* white = static_cast<const CodeTable*>(g_lib.ccitt_white_table);
  const auto* black = static_cast<const CodeTable*>(g_lib.ccitt_black_table);
  const uint8_t fill[2] = {g_lib.run_fill[0], g_lib.run_fill[1]};
  BitWriter out;
  out.Begin(codec, codec.bytes_per_row);
  uint32_t x = 0, run_number = 0, makeup = 0;
  while (x < width) {
    int colour = run_number & 1;
    const CodeTable* t = colour ? black : white;
    Lookup c = ReadCode(in, t, &t->quick, colour);
    if (c.run < 0) {
      out.EndRow();
      return x == 0 && run_number == 0 && makeup == 0 ? kRowInvalid : kRowCut;
    }
    uint32_t run = static_cast<uint32_t>(c.run);
    if (run >= 64) {
      makeup = makeup > 0x7FFFFFFFu - run ? 0x7FFFFFFFu : makeup + run;
      continue;
    }
    run += makeup;
    if (run > width - x) {
      out.Sync();
      CodecReportF(codec, kFmtCcittRunError, static_cast<long>(static_cast<uint64_t>(x) + run),
                   static_cast<long>(row), colour, c.length, c.value, static_cast<int>(run));
      return kRowError;
    }
    x += run;
    out.Run(run, fill[colour]);
    makeup = 0;
    ++run_number;
  }
  out.EndRow();
  return kRowDone;
}

// The reader is worked on as a local copy, so that it can stay in
// registers while decoded bytes are stored.
RowResult DecodeRow(BitReader& reader, uint32_t row) {
  BitReader in = reader;
  RowResult r = DecodeRowWith(in, row);
  reader = in;
  return r;
}

// A damaged strip is reported here; a run past the width was reported by
// the row.
int16_t Damaged(StripCodec& c) {
  CodecReport(c, kMsgBadFileStructure);
  return -1;
}

int16_t Finish(StripCodec& c, RowResult r) {
  if (r == kRowInvalid) return Damaged(c);
  return r == kRowError ? -1 : 0;
}

}  // namespace

int16_t BuildCodeTables(TIFFIMG* img) {
  auto* white = static_cast<CodeTable*>(MxAlloc(sizeof(CodeTable)));
  auto* black = static_cast<CodeTable*>(MxAlloc(sizeof(CodeTable)));
  if (!white || !black) {
    MxFree(white);
    MxFree(black);
    return -1;
  }
  BuildTable(white, kFaxWhiteTerm, kFaxWhiteMakeup);
  BuildTable(black, kFaxBlackTerm, kFaxBlackMakeup);
  g_lib.ccitt_white_table = white;
  g_lib.ccitt_black_table = black;
  g_lib.ccitt_lsb_first = img->fill_order == kFillLsbFirst ? 1 : 0;
  if (img->fill_order == kFillLsbFirst) img->fill_order = kFillMsbFirst;
  // A palette image has no bilevel table to derive the fill bytes from.
  if (img->tiff_class == kClassP1) {
    g_lib.run_fill[0] = 0x00;
    g_lib.run_fill[1] = 0xFF;
  }
  return 0;
}

int16_t DecodeModifiedHuffman(StripCodec& c, uint32_t byte_count) {
  const uint32_t rows_per_strip = c.rows;
  BitReader in;
  in.codec = &c;
  in.byte_count = byte_count;
  in.lsb_first = g_lib.ccitt_lsb_first != 0;
  for (uint32_t rows = 0; rows < rows_per_strip; ++rows) {
    in.AlignToByte();   // every row starts on a byte boundary
    if (in.Remaining() == 0 || in.PastEnd()) return 0;
    RowResult r = DecodeRow(in, rows);
    if (r != kRowDone) return Finish(c, r);
  }
  return 0;
}

int16_t DecodeGroup3(StripCodec& c, uint32_t byte_count) {
  const uint32_t rows_per_strip = c.rows;
  BitReader in;
  in.codec = &c;
  in.byte_count = byte_count;
  in.lsb_first = g_lib.ccitt_lsb_first != 0;
  for (uint32_t rows = 0; rows < rows_per_strip; ++rows) {
    if (in.Remaining() == 0 || in.PastEnd()) return 0;
    // EOL: at least 12 bits, the last of them a 1 after zeros.
    uint32_t acc = 0;
    uint32_t read = 0;
    for (;;) {
      acc = static_cast<uint32_t>(acc << 1) | in.Bit();
      ++read;
      // No EOL before the stored bytes end: the strip ends there, but a
      // strip from which not one row decodes is damaged, not a white page.
      if (in.PastEnd()) return rows == 0 && byte_count != 0 ? Damaged(c) : 0;
      if (read >= 12 && acc == 1) break;
    }
    RowResult r = DecodeRow(in, rows);
    if (r != kRowDone) return Finish(c, r);
  }
  return 0;
}
