// The codecs on byte spans alone, without a TIFF file: the stored bytes and
// the room for the decoded ones cut at every length. Nothing is read past
// the stored bytes or written past the room (the spans are exact-size
// heap blocks, so the sanitizers see any step over), and whatever was
// decoded agrees with the whole decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "support/decode_support.h"
#include "tiff/alloc.h"
#include "tiff/decode/strips.h"

namespace {

struct Span {
  int16_t result;
  Bytes out;       // `room` bytes
  size_t written;  // bytes the sink took
};

Span DecodeSpan(uint16_t compression, const Bytes& stored, size_t room, uint32_t bytes_per_row,
                uint32_t rows) {
  StripCodec c{};
  c.width = bytes_per_row;
  c.bytes_per_row = bytes_per_row;
  c.rows = rows;
  c.lzw_table = compression == 5 ? NewLzwTable() : nullptr;
  // Exact-size copies: a read or write past them is a sanitizer report.
  std::vector<uint8_t>* in = new std::vector<uint8_t>(stored);
  uint8_t* out = new uint8_t[room ? room : 1];
  std::memset(out, 0, room ? room : 1);
  BeginSpanSource(c, in->data(), static_cast<uint32_t>(in->size()));
  BeginMemorySink(c, out, room);
  Span s;
  s.result = RunDecoder(c, compression, static_cast<uint32_t>(stored.size()));
  s.written = static_cast<size_t>(c.write_ptr - out);
  s.out.assign(out, out + room);
  delete[] out;
  delete in;
  MxFree(c.lzw_table);
  return s;
}

// A strip of 6 rows of 50 bytes: runs, literals and no-ops; and LZW codes
// with strings, the code being defined and a Clear.
Bytes PackBitsStrip() {
  Bytes b;
  for (int k = 0; k < 6; ++k) {
    b.insert(b.end(), {0xF1, static_cast<uint8_t>(k)});   // 16 x k
    b.push_back(0x80);                                       // no-op
    b.push_back(33);                                         // 34 literal bytes
    for (int i = 0; i < 34; ++i) b.push_back(static_cast<uint8_t>(k * 40 + i));
  }
  return b;
}

Bytes LzwStrip() {
  std::vector<uint16_t> codes = {256};
  for (int i = 0; i < 300; ++i) codes.push_back(static_cast<uint16_t>("karuvis"[i % 7]));
  codes.insert(codes.end(), {258, 259, 300, 350, 561, 562, 256, 65, 66, 258, 259});
  codes.push_back(257);
  return PackLzw(codes);
}

TEST(DecodeSpans, StoredAndDecodedCutAtEveryLength) {
  struct Codec {
    const char* name;
    uint16_t compression;
    Bytes stored;
    bool prefix_when_cut;   // the bytes decoded from a cut strip are the whole decode's
  };
  const Codec codecs[] = {{"packbits", 32773, PackBitsStrip(), false}, {"lzw", 5, LzwStrip(), true}};
  for (const Codec& k : codecs) {
    SCOPED_TRACE(k.name);
    const uint32_t bpr = 50, rows = 6;
    const Span whole = DecodeSpan(k.compression, k.stored, bpr * rows, bpr, rows);
    ASSERT_EQ(whole.result, 0);
    ASSERT_EQ(whole.written, bpr * rows);
    for (size_t n = 0; n <= k.stored.size(); ++n) {
      const Span cut = DecodeSpan(k.compression, Bytes(k.stored.begin(), k.stored.begin() + n), bpr * rows,
                                  bpr, rows);
      EXPECT_EQ(cut.result, 0) << "stored cut at " << n;
      EXPECT_LE(cut.written, whole.written) << "stored cut at " << n;
      if (k.prefix_when_cut) {
        EXPECT_TRUE(std::equal(cut.out.begin(), cut.out.begin() + cut.written, whole.out.begin()))
            << "stored cut at " << n;
      }
    }
    for (size_t room = 0; room <= whole.written; ++room) {
      const Span cut = DecodeSpan(k.compression, k.stored, room, bpr, rows);
      EXPECT_EQ(cut.written, room) << "room " << room;
      EXPECT_TRUE(std::equal(cut.out.begin(), cut.out.end(), whole.out.begin())) << "room " << room;
    }
  }
}

}  // namespace
