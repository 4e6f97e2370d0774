// The codecs on byte spans alone, without a TIFF file: the stored bytes and
// the room for the decoded ones cut at every length. Nothing is read past
// the stored bytes or written past the room (the spans are exact-size
// heap blocks, so the sanitizers see any step over), and whatever was
// decoded agrees with the whole decode. The same strips read through the
// source's window, at every window size and with the file ending early,
// decode as from the span; strips taken from the read-ahead are the file's
// bytes, whatever the order and overlap of the strips.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/decode_support.h"
#include "tiff/alloc.h"
#include "tiff/decode/strip_io.h"
#include "tiff/decode/strips.h"

namespace {

struct Span {
  int16_t result;
  Bytes out;       // `room` bytes
  size_t written;  // bytes the sink took
};

// byte_count: the strip's stored size as its entry gives it (the span's
// size unless told). scratch: the room past what is written may be written
// ahead, as strip memory allows.
Span DecodeSpan(uint16_t compression, const Bytes& stored, size_t room, uint32_t bytes_per_row,
                uint32_t rows, int64_t byte_count = -1, bool scratch = false) {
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
  c.scratch_room = scratch ? 1 : 0;
  Span s;
  s.result = RunDecoder(c, compression, static_cast<uint32_t>(byte_count < 0 ? stored.size() : byte_count));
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

// Runs as long as PackBits has them (literals and repeats of 128 bytes),
// which the decoder copies whole when they are in the buffer.
Bytes PackBitsLongRuns() {
  Bytes b;
  for (int k = 0; k < 6; ++k) {
    b.push_back(127);
    for (int i = 0; i < 128; ++i) b.push_back(static_cast<uint8_t>(k * 7 + i * 3));
    b.insert(b.end(), {0x81, static_cast<uint8_t>(0xF0 + k)});   // 128 x (F0 + k)
    b.push_back(43);
    for (int i = 0; i < 44; ++i) b.push_back(static_cast<uint8_t>(200 - i));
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

// Strings of 2 to 61 bytes, each the code being defined, and roots to make
// 6 rows of 316 bytes.
Bytes LzwLongStrings() {
  std::vector<uint16_t> codes = {256, 7};
  for (uint16_t x = 258; x < 318; ++x) codes.push_back(x);
  codes.insert(codes.end(), {1, 2, 3, 4, 5, 257});
  return PackLzw(codes);
}

// A decode into scratch room wrote what the exact one wrote (what lies past
// that in the room is the room owner's to clear).
void ExpectSameWritten(const Span& scratch, const Span& exact, size_t cut) {
  EXPECT_EQ(scratch.result, exact.result) << "cut at " << cut;
  ASSERT_EQ(scratch.written, exact.written) << "cut at " << cut;
  EXPECT_TRUE(std::equal(scratch.out.begin(), scratch.out.begin() + static_cast<ptrdiff_t>(scratch.written),
                         exact.out.begin()))
      << "cut at " << cut;
}

TEST(DecodeSpans, StoredAndDecodedCutAtEveryLength) {
  struct Codec {
    const char* name;
    uint16_t compression;
    Bytes stored;
    bool prefix_when_cut;   // the bytes decoded from a cut strip are the whole decode's
    uint32_t bytes_per_row;
  };
  const Codec codecs[] = {{"packbits", 32773, PackBitsStrip(), false, 50},
                          {"packbits_long_runs", 32773, PackBitsLongRuns(), false, 300},
                          {"lzw", 5, LzwStrip(), true, 50},
                          {"lzw_long_strings", 5, LzwLongStrings(), true, 316}};
  for (const Codec& k : codecs) {
    SCOPED_TRACE(k.name);
    const uint32_t bpr = k.bytes_per_row, rows = 6;
    const Span whole = DecodeSpan(k.compression, k.stored, bpr * rows, bpr, rows);
    ASSERT_EQ(whole.result, 0);
    ASSERT_EQ(whole.written, bpr * rows);
    for (size_t n = 0; n <= k.stored.size(); ++n) {
      const Span cut = DecodeSpan(k.compression, Bytes(k.stored.begin(), k.stored.begin() + n), bpr * rows,
                                  bpr, rows);
      EXPECT_EQ(cut.result, 0) << "stored cut at " << n;
      EXPECT_LE(cut.written, whole.written) << "stored cut at " << n;
      ExpectSameWritten(DecodeSpan(k.compression, Bytes(k.stored.begin(), k.stored.begin() + n), bpr * rows, bpr,
                                   rows, -1, true),
                        cut, n);
      if (k.prefix_when_cut) {
        EXPECT_TRUE(std::equal(cut.out.begin(), cut.out.begin() + cut.written, whole.out.begin()))
            << "stored cut at " << n;
      }
    }
    for (size_t room = 0; room <= whole.written; ++room) {
      const Span cut = DecodeSpan(k.compression, k.stored, room, bpr, rows);
      EXPECT_EQ(cut.written, room) << "room " << room;
      EXPECT_TRUE(std::equal(cut.out.begin(), cut.out.end(), whole.out.begin())) << "room " << room;
      ExpectSameWritten(DecodeSpan(k.compression, k.stored, room, bpr, rows, -1, true), cut, room);
    }
  }
}

// PackBits streams of every run kind and length, no-ops and runs across
// rows, cut anywhere, into rooms of any size: written ahead into scratch
// room or exactly, the same bytes.
TEST(DecodeSpans, PackBitsWrittenAheadAsExactlyOnRandomStreams) {
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  for (int k = 0; k < 2000; ++k) {
    Bytes stored;
    const uint32_t runs = next(60);
    for (uint32_t r = 0; r < runs; ++r) {
      const uint32_t kind = next(8);
      if (kind == 0) {
        stored.push_back(0x80);
      } else if (kind < 4) {
        const uint32_t n = kind == 1 ? 1 + next(128) : 1 + next(20);
        stored.push_back(static_cast<uint8_t>(n - 1));
        for (uint32_t i = 0; i < n; ++i) stored.push_back(static_cast<uint8_t>(next(256)));
      } else {
        const uint32_t n = kind == 4 ? 2 + next(127) : 2 + next(16);
        stored.push_back(static_cast<uint8_t>(257 - n));
        stored.push_back(static_cast<uint8_t>(next(256)));
      }
    }
    if (next(4) == 0) stored.resize(next(static_cast<uint32_t>(stored.size()) + 1));
    // Rooms short of the rows, as large, or larger (the rows end the
    // decode first; a strip of no rows ends after its first).
    const uint32_t bpr = 1 + next(700), rows = next(9);
    const uint32_t kind = next(4);
    const size_t room = kind == 0 ? next(bpr * rows + 1) : kind == 1 ? bpr * rows + next(400) : bpr * rows;
    const Span exact = DecodeSpan(32773, stored, room, bpr, rows);
    ExpectSameWritten(DecodeSpan(32773, stored, room, bpr, rows, -1, true), exact, static_cast<size_t>(k));
  }
}

constexpr uint32_t kStripOffset = 7;   // the strip does not start the file

// A file holding the first `in_file` stored bytes of a strip at kStripOffset.
int StripFile(const std::string& path, const Bytes& stored, size_t in_file) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  Bytes file(kStripOffset, 0xEE);
  file.insert(file.end(), stored.begin(), stored.begin() + static_cast<ptrdiff_t>(in_file));
  EXPECT_EQ(write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
  return fd;
}

// A strip of `byte_count` stored bytes read from fd through a window of
// `window` bytes, into `room` bytes.
Span DecodeWindowed(uint16_t compression, int fd, uint32_t byte_count, uint32_t window, size_t room,
                    uint32_t bytes_per_row, uint32_t rows) {
  StripCodec c{};
  c.fd = fd;
  c.width = bytes_per_row;
  c.bytes_per_row = bytes_per_row;
  c.rows = rows;
  c.lzw_table = compression == 5 ? NewLzwTable() : nullptr;
  uint8_t* win = new uint8_t[window];
  uint8_t* out = new uint8_t[room ? room : 1];
  std::memset(out, 0, room ? room : 1);
  const StripEntry entry = {kStripOffset, byte_count};
  Span s;
  s.result = BeginSource(c, entry, win, window, true);
  BeginMemorySink(c, out, room);
  if (s.result == 0) s.result = RunDecoder(c, compression, entry.byte_count);
  s.written = static_cast<size_t>(c.write_ptr - out);
  s.out.assign(out, out + room);
  delete[] out;
  delete[] win;
  MxFree(c.lzw_table);
  return s;
}

TEST(DecodeSpans, WindowedSourceAtEveryWindowSizeAndFileEnd) {
  ScratchDir dir;
  const std::string path = dir.File("strip.bin");
  struct Codec {
    const char* name;
    uint16_t compression;
    Bytes stored;
    uint32_t bytes_per_row;
  };
  const Codec codecs[] = {{"packbits", 32773, PackBitsStrip(), 50},
                          {"packbits_long_runs", 32773, PackBitsLongRuns(), 300},
                          {"lzw", 5, LzwStrip(), 50}};
  for (const Codec& k : codecs) {
    SCOPED_TRACE(k.name);
    const uint32_t rows = 6, room = k.bytes_per_row * rows;
    const Span whole = DecodeSpan(k.compression, k.stored, room, k.bytes_per_row, rows);
    ASSERT_EQ(whole.result, 0);
    const uint32_t count = static_cast<uint32_t>(k.stored.size());
    int fd = StripFile(path, k.stored, k.stored.size());
    for (uint32_t w = 1; w <= count + 1; ++w) {
      const Span win = DecodeWindowed(k.compression, fd, count, w, room, k.bytes_per_row, rows);
      EXPECT_EQ(win.result, whole.result) << "window " << w;
      EXPECT_EQ(win.written, whole.written) << "window " << w;
      EXPECT_EQ(win.out, whole.out) << "window " << w;
    }
    close(fd);
    // The file ends inside the strip: the bytes it has, and zeros past them,
    // as from a span of those bytes under the entry's full count.
    for (size_t n = 0; n < k.stored.size(); n += 1 + n / 16) {
      const Bytes cut(k.stored.begin(), k.stored.begin() + static_cast<ptrdiff_t>(n));
      const Span span = DecodeSpan(k.compression, cut, room, k.bytes_per_row, rows, count);
      fd = StripFile(path, k.stored, n);
      for (uint32_t w : {1u, 5u, 129u, 20480u}) {
        const Span win = DecodeWindowed(k.compression, fd, count, w, room, k.bytes_per_row, rows);
        EXPECT_EQ(win.result, span.result) << "file cut at " << n << ", window " << w;
        EXPECT_EQ(win.written, span.written) << "file cut at " << n << ", window " << w;
        EXPECT_EQ(win.out, span.out) << "file cut at " << n << ", window " << w;
      }
      close(fd);
    }
  }
}

TEST(DecodeSpans, ReadAheadHandsOutTheFilesBytesInAnyOrder) {
  ScratchDir dir;
  const std::string path = dir.File("strips.bin");
  Bytes file(300000);
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  int fd = StripFile(path, file, file.size());
  const uint32_t size = kStripOffset + static_cast<uint32_t>(file.size());
  struct Case {
    const char* name;
    std::vector<StripEntry> strips;
  };
  // Strips one after another past the read-ahead block, the last running
  // past the file's end: what is held is kept and the rest read.
  std::vector<StripEntry> past_block;
  for (uint32_t at = 100; at < size; at += 12384) past_block.push_back({at, 12384});
  const Case cases[] = {
      {"one_after_another", {{100, 5000}, {5100, 5000}, {10100, 5000}, {15100, 21503}, {36603, 10}}},
      {"one_after_another_past_the_block", past_block},
      {"backwards", {{200000, 9000}, {190000, 9000}, {100, 9000}}},
      {"overlapping_and_again", {{1000, 8000}, {1500, 8000}, {1000, 8000}, {900, 200}, {8999, 1}}},
      {"small_then_large_past_what_was_read", {{100, 10}, {110, 21000}, {21110, 21503}}},
      {"gaps_and_empty", {{5000, 0}, {5000, 100}, {90000, 300}, {4000, 20000}}},
      {"file_ends_inside_and_before", {{size - 1000, 5000}, {size - 10, 20}, {size + 5, 100}, {size, 1}}},
  };
  uint8_t buffer[21503];
  uint8_t copy[21503];
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    StripCodec c{};
    c.fd = fd;
    BeginReadAhead(c);
    ASSERT_NE(c.ahead, nullptr);
    for (const StripEntry& e : k.strips) {
      const uint64_t end = std::min<uint64_t>(size, uint64_t{e.offset} + e.byte_count);
      Bytes want;
      for (uint64_t i = e.offset; i < end; ++i) want.push_back(i < kStripOffset ? 0xEE : file[i - kStripOffset]);
      ASSERT_EQ(BeginSource(c, e, buffer, sizeof buffer, false), 0);
      EXPECT_EQ(Bytes(c.read_ptr, c.read_end), want) << "strip at " << e.offset;
      // The same through the copy uncompressed strips take.
      const ssize_t got = ReadStored(c, copy, e.byte_count, e.offset);
      ASSERT_EQ(got, static_cast<ssize_t>(want.size()));
      EXPECT_EQ(Bytes(copy, copy + got), want) << "copy at " << e.offset;
      // In place, where all of them are held (uncompressed strips' rows).
      const uint8_t* held = StoredInPlace(c, e.byte_count, e.offset);
      if (want.size() == e.byte_count) {
        ASSERT_NE(held, nullptr) << "in place at " << e.offset;
        EXPECT_EQ(Bytes(held, held + e.byte_count), want) << "in place at " << e.offset;
      } else {
        EXPECT_EQ(held, nullptr) << "in place at " << e.offset;
      }
    }
    EndReadAhead(c);
    EXPECT_EQ(c.ahead, nullptr);
  }
  // A new load reads the file anew: nothing held carries over.
  StripCodec c{};
  c.fd = fd;
  BeginReadAhead(c);
  ASSERT_EQ(BeginSource(c, {100, 50}, buffer, sizeof buffer, false), 0);
  EndReadAhead(c);
  const uint8_t changed[50] = {1, 2, 3};
  ASSERT_EQ(pwrite(fd, changed, sizeof changed, 100), 50);
  BeginReadAhead(c);
  ASSERT_EQ(BeginSource(c, {100, 50}, buffer, sizeof buffer, false), 0);
  EXPECT_EQ(Bytes(c.read_ptr, c.read_end), Bytes(changed, changed + 50));
  EndReadAhead(c);
  close(fd);
}

// ---- The LZW walk: the whole decode's verdict, before any byte is written --

struct Walk {
  int16_t result;
  uint64_t decoded;
  std::vector<LzwSegment> segments;
};

// no_lanes: the codes taken one at a time (in vector lanes where the
// processor has them).
Walk WalkSpan(const Bytes& stored, uint64_t need, bool no_lanes) {
  StripCodec c{};
  std::vector<uint8_t>* in = new std::vector<uint8_t>(stored);
  BeginSpanSource(c, in->data(), static_cast<uint32_t>(in->size()));
  Walk w{};
  w.result = ScanLzw(
      c, 0, need,
      [](void* ctx, const LzwSegment& seg) {
        static_cast<Walk*>(ctx)->segments.push_back(seg);
        return true;
      },
      &w, &w.decoded, no_lanes);
  delete in;
  return w;
}

// The same walk Run by Run, as the threaded reader stitches it: each Run
// walked from where the last one said the next begins, in a span of
// `window` bytes from the Run's first byte, and again in all the bytes when
// that span was too short to tell.
Walk WalkRuns(const Bytes& stored, uint64_t need, size_t window, bool no_lanes) {
  Walk w{};
  uint64_t p = 0;
  for (;;) {
    LzwRun run;
    const size_t from = static_cast<size_t>(p / 8);
    const size_t n = std::min(window, stored.size() - from);
    std::vector<uint8_t>* in = new std::vector<uint8_t>(stored.begin() + static_cast<ptrdiff_t>(from),
                                                        stored.begin() + static_cast<ptrdiff_t>(from + n));
    WalkLzwRun(in->data(), static_cast<uint32_t>(n), from, from + n == stored.size(), p, need - w.decoded, &run,
               no_lanes);
    delete in;
    if (run.end == LzwRun::kUnknown) {
      in = new std::vector<uint8_t>(stored);
      WalkLzwRun(in->data(), static_cast<uint32_t>(in->size()), 0, true, p, need - w.decoded, &run, no_lanes);
      delete in;
    }
    if (run.has_segment) {
      LzwSegment seg = run.segment;
      seg.out += w.decoded;
      w.segments.push_back(seg);
    }
    w.decoded += run.size;
    if (run.end == LzwRun::kDamaged) w.result = -1;
    if (run.end != LzwRun::kCleared || w.decoded >= need) break;
    p = run.next_bit;
  }
  return w;
}

void ExpectSameWalk(const Walk& a, const Walk& b, const std::string& what) {
  EXPECT_EQ(a.result, b.result) << what;
  EXPECT_EQ(a.decoded, b.decoded) << what;
  ASSERT_EQ(a.segments.size(), b.segments.size()) << what;
  for (size_t i = 0; i < a.segments.size(); ++i) {
    const LzwSegment &x = a.segments[i], &y = b.segments[i];
    EXPECT_TRUE(x.first_bit == y.first_bit && x.end_bit == y.end_bit && x.out == y.out && x.size == y.size)
        << what << ": segment " << i << " at bits " << x.first_bit << "-" << x.end_bit << " against " << y.first_bit
        << "-" << y.end_bit << ", bytes " << x.out << "+" << x.size << " against " << y.out << "+" << y.size;
  }
}

// Every segment decoded on its own from its bits alone (an exact-size copy
// of them) gives the whole decode's bytes there, and together they cover it.
void ExpectSegmentsDecodeAlone(const Bytes& stored, const Walk& w, const Span& whole) {
  StripCodec c{};
  c.lzw_table = NewLzwTable();
  uint64_t at = 0;
  for (const LzwSegment& seg : w.segments) {
    ASSERT_EQ(seg.out, at);
    ASSERT_GT(seg.size, 0u);
    const size_t from = static_cast<size_t>(seg.first_bit / 8), to = static_cast<size_t>((seg.end_bit + 7) / 8);
    ASSERT_LE(to, stored.size());
    std::vector<uint8_t>* in = new std::vector<uint8_t>(stored.begin() + from, stored.begin() + to);
    uint8_t* out = new uint8_t[seg.size];
    EXPECT_EQ(DecodeLzwPiece(c, in->data(), static_cast<uint32_t>(in->size()),
                             static_cast<uint32_t>(seg.first_bit % 8), out, seg.size),
              0)
        << "segment at " << seg.out;
    EXPECT_TRUE(std::equal(out, out + seg.size, whole.out.begin() + static_cast<ptrdiff_t>(seg.out)))
        << "segment at " << seg.out;
    // And any stretch of it from inside (the codes before it build the table).
    for (uint64_t skip : {uint64_t{1}, uint64_t{2}, seg.size / 3, seg.size / 2 + 1, seg.size - 1}) {
      if (skip == 0 || skip >= seg.size) continue;
      for (uint64_t size : {seg.size - skip, std::min<uint64_t>(seg.size - skip, 5)}) {
        EXPECT_EQ(DecodeLzwPieceFrom(c, in->data(), static_cast<uint32_t>(in->size()),
                                     static_cast<uint32_t>(seg.first_bit % 8), skip, out, size),
                  0)
            << "segment at " << seg.out << " from " << skip;
        EXPECT_TRUE(std::equal(out, out + size, whole.out.begin() + static_cast<ptrdiff_t>(seg.out + skip)))
            << "segment at " << seg.out << " from " << skip << " size " << size;
      }
    }
    delete[] out;
    delete in;
    at += seg.size;
  }
  EXPECT_EQ(at, w.decoded);
  MxFree(c.lzw_table);
}

// A valid code stream of `n` codes, End at the end, and Clear codes now
// and then (twice in a row a third of the time, when `twice`): each code
// after a Run's first is pick(r, next), r random and next the entry being
// defined, so one of the roots, the entries before next, or next itself.
template <typename Pick>
std::vector<uint16_t> CodeStream(uint32_t seed, int n, int clear_every, bool twice, Pick pick) {
  std::vector<uint16_t> codes = {256};
  uint32_t next = 258;
  bool first = true;
  for (int i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    const uint32_t r = seed >> 8;
    if (!first && clear_every && r % clear_every == 0) {
      codes.push_back(256);
      if (twice && r % 3 == 0) codes.push_back(256);
      next = 258;
      first = true;
      continue;
    }
    codes.push_back(first ? static_cast<uint16_t>(r % 256) : pick(r, next));
    if (!first && next < 4096) ++next;
    first = false;
  }
  codes.push_back(257);
  return codes;
}

// Strings, the code being defined, Clear codes now and then (some in a row).
std::vector<uint16_t> RandomCodes(uint32_t seed, int n, int clear_every) {
  return CodeStream(seed, n, clear_every, true, [](uint32_t r, uint32_t next) {
    if (next == 258 || r % 4 == 0) return static_cast<uint16_t>(r % 256);
    if (r % 17 == 0 && next < 4096) return static_cast<uint16_t>(next);
    return static_cast<uint16_t>(258 + r % (next - 258));
  });
}

// Codes that mostly name the entries defined just before them (1 to 8
// back) or the one being defined, among roots, so that strings stay short:
// the references a group of codes makes to entries the group itself
// defines.
std::vector<uint16_t> NearCodes(uint32_t seed, int n, int clear_every) {
  return CodeStream(seed, n, clear_every, false, [](uint32_t r, uint32_t next) {
    if (r % 3 != 0) {
      if (r % 5 == 0 && next < 4096) return static_cast<uint16_t>(next);
      if (next - 1 - r % 8 >= 258) return static_cast<uint16_t>(next - 1 - r % 8);
    }
    return static_cast<uint16_t>(r % 256);
  });
}

// The check of the codes alone, span by span as a window of `window` bytes
// moves along the stored bytes (each span read again from the byte where
// the last one stopped); no_lanes: the scalar groups (the vector lanes'
// where the processor has them).
LzwCheck::Verdict CheckSpans(const Bytes& stored, size_t window, bool no_lanes) {
  LzwCheck v{};
  v.no_lanes = no_lanes;
  for (;;) {
    const size_t from = static_cast<size_t>(v.bit / 8);
    const size_t n = std::min(window, stored.size() - from);
    std::vector<uint8_t>* in = new std::vector<uint8_t>(stored.begin() + static_cast<ptrdiff_t>(from),
                                                        stored.begin() + static_cast<ptrdiff_t>(from + n));
    const uint64_t before = v.bit;
    CheckLzwSpan(in->data(), static_cast<uint32_t>(n), from, from + n == stored.size(), &v);
    delete in;
    if (v.verdict != LzwCheck::kMore) return v.verdict;
    if (v.bit <= before) return LzwCheck::kMore;   // no progress: a fault
  }
}

// The strip decoded a block at a time as the one-thread stream decodes it:
// whole Runs until half the block is passed, a Run cut at the block's end
// decoded on from its start in the next. The bytes, or `failed`.
Bytes DecodeInBlocks(const Bytes& stored, uint64_t need, uint64_t block, bool* failed) {
  StripCodec c{};
  c.lzw_table = NewLzwTable();
  std::vector<uint8_t>* in = new std::vector<uint8_t>(stored);
  const auto n = static_cast<uint32_t>(in->size());
  Bytes out;
  uint64_t bit = 0, split = 0;
  bool ended = false;
  *failed = false;
  while (!ended && out.size() < need && !*failed) {
    const uint64_t room = std::min<uint64_t>(block, need - out.size());
    uint8_t* buf = new uint8_t[room];
    LzwBlock r;
    if (split != 0) DecodeLzwRunRest(c, in->data(), n, 0, true, bit, split, buf, room, &r);
    else DecodeLzwRuns(c, in->data(), n, 0, true, bit, 0, room / 2 + 1, buf, room, &r);
    out.insert(out.end(), buf, buf + r.written);
    delete[] buf;
    switch (r.end) {
      case LzwBlock::kFailed: *failed = true; break;
      case LzwBlock::kEnded: ended = true; break;
      case LzwBlock::kAtRun:
        bit = r.run_bit;
        split = 0;
        break;
      case LzwBlock::kFull:
        split = split != 0 && r.run_bit == bit ? split + r.run_written : r.run_written;
        bit = r.run_bit;
        break;
    }
  }
  delete in;
  MxFree(c.lzw_table);
  return out;
}

TEST(DecodeSpans, LzwWalkGivesTheDecodersVerdictAndSegments) {
  std::vector<uint16_t> full = {256};   // the table filled, 4095 defined and used, no Clear
  for (int i = 0; i < 3839; ++i) full.push_back(static_cast<uint16_t>('a' + i % 7));
  full.insert(full.end(), {4095, 4094, 300, 4095, 256, 66, 257});
  std::vector<uint16_t> zeros = {256};
  zeros.insert(zeros.end(), 5000, 0);
  zeros.insert(zeros.end(), {256, 65, 257});
  std::vector<uint16_t> nowhere = RandomCodes(7, 2000, 0);
  nowhere.insert(nowhere.begin() + 1500, 4000);
  std::vector<uint16_t> end_early = RandomCodes(9, 600, 150);
  end_early.insert(end_early.begin() + 300, 257);
  // Long enough that the walk takes most codes unchecked but for their
  // being strings (the rows far from full): a code from nowhere among them.
  std::vector<uint16_t> nowhere_long = RandomCodes(11, 30000, 1000);
  nowhere_long.insert(nowhere_long.begin() + 20000, 4095);
  // 400 was defined before the Clear, not since.
  std::vector<uint16_t> defined_before_clear = {256};
  defined_before_clear.insert(defined_before_clear.end(), 1000, 'a');
  defined_before_clear.insert(defined_before_clear.end(), {256, 65, 66, 67, 400});
  defined_before_clear.insert(defined_before_clear.end(), 30, 'b');
  defined_before_clear.push_back(257);
  // 1257, the entry the first Run's Clear would have defined, is from
  // nowhere after it.
  std::vector<uint16_t> stopped_at = {256};
  stopped_at.insert(stopped_at.end(), 1000, 'a');
  stopped_at.push_back(256);
  stopped_at.insert(stopped_at.end(), 800, 'b');
  stopped_at.push_back(1257);
  stopped_at.insert(stopped_at.end(), 30, 'b');
  stopped_at.push_back(257);
  // Every code the one being defined, from the Run's second code on (the
  // first a burst takes), then roots; strings past 16 bytes among them.
  std::vector<uint16_t> defining = {256, 'a'};
  for (uint16_t x = 258; x < 300; ++x) defining.push_back(x);
  for (int i = 0; i < 200; ++i) defining.push_back(static_cast<uint16_t>(i * 7 % 256));
  defining.push_back(257);
  // The same across the first width's growth, strings up to 600 bytes.
  std::vector<uint16_t> defining_long = {256, 'a'};
  for (uint16_t x = 258; x < 858; ++x) defining_long.push_back(x);
  defining_long.push_back(257);
  // Each code the entry its code before defined (the string one byte longer
  // each time), then two back, up to eight, among roots.
  std::vector<uint16_t> back = {256, 'a'};
  for (uint32_t d = 1; d <= 8; ++d) {
    for (int i = 0; i < 40; ++i) {
      const uint32_t next = 257 + static_cast<uint32_t>(back.size()) - 1;
      back.push_back(static_cast<uint16_t>(i % 9 == 0 || next - d < 258 ? 'a' + d : next - d));
    }
  }
  back.push_back(257);
  struct Case {
    std::string name;
    std::vector<uint16_t> codes;
  };
  std::vector<Case> cases = {
      {"abab", {256, 65, 66, 258, 257}},
      {"kwkwk", {256, 65, 258, 258, 257}},
      {"kwkwk_every_code", defining},
      {"kwkwk_every_code_past_a_width", defining_long},
      {"each_code_1_to_8_back", back},
      {"near_entries", NearCodes(12, 3000, 500)},
      {"near_entries_through_every_width_and_a_full_table", NearCodes(13, 5000, 0)},
      {"near_entries_full_table_then_clear", NearCodes(14, 9000, 4500)},
      {"no_leading_clear", {65, 66, 258, 257}},
      {"clears_only", {256, 256, 256, 257}},
      {"clears_between", {256, 65, 256, 256, 66, 258, 256, 67, 257}},
      {"first_code_no_root", {256, 65, 256, 300, 257}},
      {"code_from_nowhere", {256, 65, 66, 261, 257}},
      {"code_from_nowhere_late", nowhere},
      {"end_early", end_early},
      {"table_full_4095_used", full},
      {"table_full_without_clear", zeros},
      {"random", RandomCodes(1, 6000, 400)},
      {"random_short_segments", RandomCodes(2, 3000, 9)},
      {"random_no_clear", RandomCodes(3, 9000, 0)},
      {"random_long", RandomCodes(4, 30000, 2000)},
      {"random_long_no_clear", RandomCodes(5, 30000, 0)},
      {"code_from_nowhere_long", nowhere_long},
      {"code_defined_before_the_clear", defined_before_clear},
      {"entry_a_clear_stopped_at", stopped_at},
  };
  // A code one past the entry being defined, at every place in a group of
  // codes taken together, and at other widths: the code k after a Clear
  // defines entry 257 + k.
  for (int k : {100, 1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 3000}) {
    std::vector<uint16_t> codes = NearCodes(15, 3500, 0);
    codes[static_cast<size_t>(1 + k)] = static_cast<uint16_t>(258 + k);
    cases.push_back({"one_past_the_entry_defined_at_code_" + std::to_string(k), codes});
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Bytes stored = PackLzw(k.codes);
    const Span whole = DecodeSpan(5, stored, 1u << 20, 1u << 20, 1);
    ASSERT_LT(whole.written, 1u << 20);
    // Cut in the stored bytes (a short strip) and in the room (output full,
    // or far from it).
    // Rooms that end inside what a burst of codes could take: just short
    // of the whole decode, and its half.
    std::vector<size_t> cuts, rooms = {1,  2, 3, 100, 4097, whole.written / 2, whole.written ? whole.written - 1 : 0, whole.written,
                                       whole.written + 1, whole.written + (1u << 17)};
    for (size_t n = 0; n <= stored.size(); n += n < 40 ? 1 : stored.size() / 37 + 1) cuts.push_back(n);
    cuts.push_back(stored.size());
    for (size_t n : cuts) {
      const Bytes cut(stored.begin(), stored.begin() + static_cast<ptrdiff_t>(n));
      // The check of the codes alone: bad exactly where a decode that
      // never fills its rows fails, in any spans.
      // (A cut stream decodes to a prefix of the whole one's bytes.)
      const Span all = DecodeSpan(5, cut, whole.written + 1, static_cast<uint32_t>(whole.written + 1), 1);
      ASSERT_LE(all.written, whole.written);
      for (size_t window : {size_t{48}, size_t{49}, size_t{100}, size_t{4096}, cut.size()}) {
        for (bool no_lanes : {false, true}) {
          if (window == 0) continue;
          const LzwCheck::Verdict v = CheckSpans(cut, window, no_lanes);
          ASSERT_NE(v, LzwCheck::kMore) << "cut " << n << " window " << window << " no lanes " << no_lanes;
          ASSERT_EQ(v == LzwCheck::kBad, all.result != 0)
              << "cut " << n << " window " << window << " no lanes " << no_lanes;
        }
      }
      // Clean, the strip decoded in blocks of any size gives the whole
      // decode's bytes.
      // (Small blocks only on short output: each block walks its Run again.)
      if (all.result == 0 && (n % 7 == 0 || n == stored.size())) {
        for (uint64_t block : {uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{100}, uint64_t{4097}, uint64_t{65536}}) {
          if ((block < 100 && all.written > 3000) || (block == 100 && all.written > 40000)) continue;
          for (uint64_t need : {uint64_t{all.written}, uint64_t{all.written / 2 + 1}}) {
            if (need == 0 || need > all.written) continue;
            bool failed;
            const Bytes blocks = DecodeInBlocks(cut, need, block, &failed);
            ASSERT_FALSE(failed) << "cut " << n << " block " << block << " need " << need;
            ASSERT_EQ(blocks.size(), need) << "cut " << n << " block " << block;
            ASSERT_TRUE(std::equal(blocks.begin(), blocks.end(), all.out.begin()))
                << "cut " << n << " block " << block << " need " << need;
          }
        }
      }
      for (size_t room : rooms) {
        if (room == 0) continue;
        const Span d = DecodeSpan(5, cut, room, static_cast<uint32_t>(room), 1);
        const Walk w = WalkSpan(cut, room, false);
        ASSERT_EQ(w.result, d.result) << "cut " << n << " room " << room;
        ASSERT_EQ(w.decoded, d.written) << "cut " << n << " room " << room;
        // Codes one at a time, and Run by Run in spans of any size: the
        // same verdict, size and segments.
        const std::string at = "cut " + std::to_string(n) + " room " + std::to_string(room);
        ExpectSameWalk(WalkSpan(cut, room, true), w, at + " one at a time");
        for (size_t window : {size_t{64}, size_t{4096}, cut.size()})
          for (bool no_lanes : {false, true})
            ExpectSameWalk(WalkRuns(cut, room, window, no_lanes), w,
                           at + " by Runs in " + std::to_string(window) + (no_lanes ? " one at a time" : ""));
        // Into scratch room (codes taken in bursts, checked near the ends):
        // what the exact decode wrote, and where it stopped.
        ExpectSameWritten(DecodeSpan(5, cut, room, static_cast<uint32_t>(room), 1, -1, true), d, n);
        if (d.result == 0) ExpectSegmentsDecodeAlone(cut, w, d);
      }
    }
  }
}

}  // namespace
