// The decoders on crafted strips: PackBits, LZW and CCITT, good and damaged.
// Each strip goes through the whole load path (classify, prepare, read,
// fetch), and the decoded source rows are compared byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/decode_support.h"
#include "support/tiff_builder.h"

namespace {

const char kDamaged[] = "fileの構造に異常があるか、内部でｴﾗｰが発生しました";

// An 8-bit grey image (or bilevel, bps 1) of one strip with these stored bytes.
TiffBuilder OneStrip(uint16_t width, uint16_t height, uint16_t compression, const Bytes& strip,
                     uint16_t bps = 8, uint16_t photometric = 1, uint32_t rps = 0) {
  TiffBuilder b;
  b.Short(256, width).Short(257, height).Short(258, bps).Short(259, compression).Short(262, photometric);
  b.Long(278, rps ? rps : height);
  b.Strips({strip});
  return b;
}

Bytes Flat(const DecodedImage& d) {
  Bytes all;
  for (const Bytes& r : d.raw) all.insert(all.end(), r.begin(), r.end());
  return all;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// ---- PackBits -----------------------------------------------------------

TEST(DecodePackBits, RunsLiteralsAndBounds) {
  struct Case {
    const char* name;
    uint16_t width, height;
    Bytes stored;
    Bytes want;   // all decoded rows, concatenated
  };
  const Case cases[] = {
      {"repeat", 3, 1, {0xFE, 0xAA}, {0xAA, 0xAA, 0xAA}},
      {"literal", 3, 1, {0x02, 1, 2, 3}, {1, 2, 3}},
      {"noop_counts_one_byte", 3, 1, {0x80, 0x02, 4, 5, 6}, {4, 5, 6}},
      {"run_crosses_rows", 2, 3, {0xFB, 7}, {7, 7, 7, 7, 7, 7}},
      {"extra_bytes_after_last_row", 2, 1, {0x01, 1, 2, 0xFD, 9}, {1, 2}},
      {"overshooting_run_dropped", 2, 2, {0x81, 5}, {5, 5, 5, 5}},
      {"literal_longer_than_stored", 4, 1, {0x7F, 1, 2}, {1, 2, 0, 0}},
      {"empty_strip", 2, 1, {}, {0, 0}},
  };
  for (const Case& c : cases) {
    TempTiff f(OneStrip(c.width, c.height, 32773, c.stored));
    DecodedImage d = DecodeOurs(f.path());
    ASSERT_EQ(d.result, 0) << c.name;
    EXPECT_EQ(Flat(d), c.want) << c.name;
  }
}

// ---- LZW -----------------------------------------------------------------

TEST(DecodeLzw, CodesStringsAndDamage) {
  std::vector<uint16_t> zeros(5000, 0);
  std::vector<uint16_t> full = {256};
  full.insert(full.end(), zeros.begin(), zeros.end());
  full.push_back(256);
  full.push_back(65);
  full.push_back(257);
  Bytes full_want(5000, 0);
  full_want.push_back('A');
  full_want.resize(6000, 0);

  // Width growth: the 253 codes after the first add entries 258..510, so
  // the code after them is read with 10 bits.
  std::vector<uint16_t> grow = {256};
  for (int i = 0; i < 254; ++i) grow.push_back(static_cast<uint16_t>('a' + i % 3));
  grow.push_back(500);   // an entry in the table, 10 bits wide
  grow.push_back(257);

  struct Case {
    const char* name;
    uint16_t width, height;
    Bytes stored;
    Bytes want;
  };
  std::vector<Case> cases = {
      {"abab", 4, 1, PackLzw({256, 65, 66, 258, 257}), {'A', 'B', 'A', 'B'}},
      {"kwkwk", 3, 1, PackLzw({256, 65, 258, 257}), {'A', 'A', 'A'}},
      {"no_leading_clear", 4, 1, PackLzw({65, 66, 258, 257}), {'A', 'B', 'A', 'B'}},
      {"clear_end_only", 2, 1, PackLzw({256, 257}), {0, 0}},
      {"no_end_code", 4, 1, PackLzw({256, 65, 66}), {'A', 'B', 0, 0}},
      {"output_past_strip_dropped", 2, 1, PackLzw({256, 65, 66, 258, 258, 257}), {'A', 'B'}},
      {"table_full_without_clear", 100, 60, PackLzw(full), full_want},
  };
  {
    // Expected output of the width-growth stream, decoded by a plain model.
    Bytes want;
    std::vector<Bytes> strings(4096);
    for (int i = 0; i < 256; ++i) strings[i] = {static_cast<uint8_t>(i)};
    int next = 258;
    int old = -1;
    for (size_t i = 1; i + 1 < grow.size(); ++i) {
      uint16_t x = grow[i];
      Bytes s = strings[x];
      want.insert(want.end(), s.begin(), s.end());
      if (old >= 0) {
        strings[next] = strings[old];
        strings[next].push_back(s[0]);
        ++next;
      }
      old = x;
    }
    want.resize(1000, 0);
    cases.push_back({"width_grows_after_510", 100, 10, PackLzw(grow), want});
  }
  for (const Case& c : cases) {
    TempTiff f(OneStrip(c.width, c.height, 5, c.stored));
    DecodedImage d = DecodeOurs(f.path());
    ASSERT_EQ(d.result, 0) << c.name;
    EXPECT_EQ(Flat(d), c.want) << c.name;
  }
}

TEST(DecodeLzw, CodesNotInTheTableFailTheStrip) {
  // A code beyond the next one to be defined, or a first code that is no
  // root: nothing sensible follows, and the load must not report success.
  const std::vector<uint16_t> streams[] = {{256, 65, 300, 66, 257}, {256, 400, 257}};
  for (const auto& codes : streams) {
    TiffBuilder b = OneStrip(4, 2, 5, PackLzw(codes), 8, 1, 1);
    TempTiff f(b);
    DecodedImage d = DecodeOurs(f.path());
    EXPECT_EQ(d.result, -1);
    EXPECT_TRUE(d.rgb.empty());
    EXPECT_EQ(d.reports, std::vector<std::string>{kDamaged});
  }
}

// The strings of a code stream as a plain model decodes them (no Clear or
// End inside), cut or zero-padded to `size` bytes.
Bytes ModelLzw(const std::vector<uint16_t>& codes, size_t size) {
  Bytes want;
  std::vector<Bytes> strings(4096);
  for (int i = 0; i < 256; ++i) strings[i] = {static_cast<uint8_t>(i)};
  int next = 258;
  int old = -1;
  for (uint16_t x : codes) {
    if (x == 256 || x == 257) continue;
    Bytes s = x < next ? strings[x] : strings[old];
    if (x >= next) s.push_back(s[0]);
    want.insert(want.end(), s.begin(), s.end());
    if (old >= 0 && next < 4096) {
      strings[next] = strings[old];
      strings[next].push_back(s[0]);
      ++next;
    }
    old = x;
  }
  want.resize(size, 0);
  return want;
}

TEST(DecodeLzw, LastTableEntryIsDefinedAndUsedBeforeClear) {
  // 3838 codes after the first fill the table up to 4095; then 4095 itself
  // (defined by the last pair), and a known entry, still 12 bits wide.
  std::vector<uint16_t> codes = {256};
  for (int i = 0; i < 3839; ++i) codes.push_back(static_cast<uint16_t>('a' + i % 7));
  codes.push_back(4095);
  codes.push_back(4094);
  Bytes want = ModelLzw(codes, 8000);
  codes.push_back(256);
  codes.push_back(66);
  codes.push_back(257);
  Bytes tail = {'B'};
  std::copy(tail.begin(), tail.end(), want.begin() + 3839 + 2 + 2);
  TempTiff f(OneStrip(100, 80, 5, PackLzw(codes)));
  DecodedImage d = DecodeOurs(f.path());
  ASSERT_EQ(d.result, 0);
  EXPECT_EQ(Flat(d), want);
}

TEST(DecodeLzw, WindowedSourceStopsAtTheStoredCount) {
  // Strip 0 has no End and is followed in the file by strip 1, which is
  // long enough (over 21 KiB) to have strips read through the window. Read
  // on, strip 0 would take strip 1's Clear as codes and show a byte 8.
  std::vector<uint16_t> long_codes = {256};
  long_codes.insert(long_codes.end(), 20000, 67);
  const Bytes strip1 = PackLzw(long_codes);
  ASSERT_GE(strip1.size(), 21504u);
  TiffBuilder b;
  b.Short(256, 4).Short(257, 2).Short(258, 8).Short(259, 5).Short(262, 1).Long(278, 1);
  b.Strips({PackLzw({256, 65, 66}), strip1});
  TempTiff f(b);
  DecodedImage d = DecodeOurs(f.path());
  ASSERT_EQ(d.result, 0);
  ASSERT_EQ(d.raw.size(), 2u);
  EXPECT_EQ(d.raw[0], (Bytes{'A', 'B', 0, 0}));
  EXPECT_EQ(d.raw[1], (Bytes{'C', 'C', 'C', 'C'}));
}

// ---- CCITT ----------------------------------------------------------------

// "0101..." to bytes, most significant bit first, zero padded; with
// reverse, every byte's bits reversed (FillOrder 2).
Bytes Bits(const std::string& s, bool reverse = false) {
  Bytes out((s.size() + 7) / 8, 0);
  size_t i = 0;
  for (char ch : s) {
    if (ch != '0' && ch != '1') continue;
    if (ch == '1') out[i / 8] = static_cast<uint8_t>(out[i / 8] | (0x80 >> (i % 8)));
    ++i;
  }
  out.resize((i + 7) / 8);
  if (reverse)
    for (auto& b : out) {
      uint8_t r = 0;
      for (int k = 0; k < 8; ++k)
        if (b & (1 << k)) r = static_cast<uint8_t>(r | (0x80 >> k));
      b = r;
    }
  return out;
}

const char kEol[] = "000000000001";

TEST(DecodeCcitt, RowsFillBytesAndBitOrders) {
  struct Case {
    const char* name;
    uint16_t compression, width, height, photometric;
    std::string bits;   // for compression 2 each row is padded by Bits() per row
    bool reverse;
    Bytes want;
  };
  const std::string w3b2w3 = "1000 11 1000";
  const Case cases[] = {
      {"mh_white_is_one", 2, 8, 1, 1, w3b2w3, false, {0xE7}},
      {"mh_white_is_zero", 2, 8, 1, 0, w3b2w3, false, {0x18}},
      {"mh_starts_black", 2, 8, 1, 0, "00110101 0011 1000", false, {0xF8}},
      {"mh_makeup_64", 2, 64, 1, 1, "11011 00110101", false, Bytes(8, 0xFF)},
      {"mh_fill_order_2", 2, 8, 1, 1, w3b2w3, true, {0xE7}},
      {"mh_makeup_plus_term", 2, 72, 1, 1, "11011 10011", false, Bytes(9, 0xFF)},
      {"g3_fill_bits_before_eol", 3, 8, 2, 0,
       std::string("0000") + kEol + w3b2w3 + "000" + kEol + "00110101 11 1110", false, {0x18, 0xC0}},
      {"g3_fill_order_2", 3, 8, 1, 1, std::string(kEol) + w3b2w3, true, {0xE7}},
      {"code_from_nowhere_inside_a_row_ends_strip", 2, 8, 2, 0, "1000 0000000000000000", false,
       {0x00, 0x00}},
  };
  for (const Case& c : cases) {
    Bytes stored = Bits(c.bits, c.reverse);
    TiffBuilder b = OneStrip(c.width, c.height, c.compression, stored, 1, c.photometric);
    if (c.reverse) b.Short(266, 2);
    TempTiff f(b);
    DecodedImage d = DecodeOurs(f.path());
    ASSERT_EQ(d.result, 0) << c.name;
    EXPECT_EQ(Flat(d), c.want) << c.name;
  }
}

TEST(DecodeCcitt, ModifiedHuffmanRowsStartOnByteBoundaries) {
  // Two rows of width 8: white 3, black 2, white 3, each padded to a byte.
  // Row 0: white 3, black 2, white 3 (10 bits, padded); row 1: white 2,
  // black 4, white 2. Read across the padding, row 1 would be garbage.
  Bytes stored = Concat({Bits("1000 11 1000"), Bits("0111 011 0111")});
  TempTiff f(OneStrip(8, 2, 2, stored, 1, 0));
  DecodedImage d = DecodeOurs(f.path());
  ASSERT_EQ(d.result, 0);
  ASSERT_EQ(d.raw.size(), 2u);
  EXPECT_EQ(d.raw[0], Bytes{0x18});
  EXPECT_EQ(d.raw[1], Bytes{0x3C});
}

TEST(DecodeCcitt, RunPastWidthIsAnError) {
  // White 3, black 2, white 4: x = 9 in a row of 8.
  TempTiff f(OneStrip(8, 1, 2, Bits("1000 11 1011"), 1, 1));
  DecodedImage d = DecodeOurs(f.path());
  EXPECT_EQ(d.result, -1);
  ASSERT_FALSE(d.reports.empty());
  EXPECT_EQ(d.reports.back(), "( 9, 0) : ID 0 Hlen  4 Hcode   b Decode Runlength 4 \n");
}

TEST(DecodeCcitt, PaletteImageWritesWhiteAsZeroBits) {
  TiffBuilder b = OneStrip(8, 1, 2, Bits("1000 11 1000"), 1, 3);
  b.Shorts(320, {0x1000, 0xF000, 0x2000, 0xE000, 0x3000, 0xD000});
  TempTiff f(b);
  DecodedImage d = DecodeOurs(f.path());
  ASSERT_EQ(d.result, 0);
  ASSERT_EQ(d.raw.size(), 1u);
  EXPECT_EQ(d.raw[0], Bytes{0x18});
  // Index 0 (white runs) is the colour map's first entry.
  EXPECT_EQ(d.rgb[0][0], 0x10);
  EXPECT_EQ(d.rgb[0][1], 0x20);
  EXPECT_EQ(d.rgb[0][2], 0x30);
  EXPECT_EQ(d.rgb[0][9], 0xF0);
}

TEST(DecodeCcitt, DamagedDataEndsTheLoadWithTheDamagedMessage) {
  // Not one valid code from a row's first bit, or a Group 3 strip in which
  // no EOL (and so no row) is found: damaged, never a white page with 0.
  struct Case {
    const char* name;
    uint16_t compression, height;
    Bytes stored;
    size_t rows_delivered;
  };
  const Case cases[] = {
      {"mh_first_row_garbage", 2, 1, Bits("0000000000000000 0000"), 0},
      {"mh_second_row_garbage", 2, 2, Concat({Bits("1000 11 1000"), Bits("00000000 00000000")}), 0},
      {"g3_no_eol_only_zeros", 3, 4, Bytes(64, 0), 0},
      {"g3_row_after_eol_garbage", 3, 1, Bits(std::string(kEol) + "0000000000000000"), 0},
  };
  for (const Case& c : cases) {
    TempTiff f(OneStrip(8, c.height, c.compression, c.stored, 1, 0));
    DecodedImage d = DecodeOurs(f.path());
    EXPECT_EQ(d.result, -1) << c.name;
    EXPECT_EQ(d.raw.size(), c.rows_delivered) << c.name;
    EXPECT_EQ(d.reports, std::vector<std::string>{kDamaged}) << c.name;
  }
}

}  // namespace
