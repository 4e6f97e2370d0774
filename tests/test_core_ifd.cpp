// Number conversion, header check and directory reading.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "support/report_capture.h"
#include "support/tiff_builder.h"
#include "tiff/byteorder.h"
#include "tiff/ifd.h"
#include "tiff/messages.h"
#include "tiff/tags.h"
#include "tiff/tiffimg.h"

namespace {

// Checks the reading side from single numbers up to chains of directories, using small files built
// byte by byte. Handle opens a file, which reads only the header, and closes it at scope end; a
// test calls ReadIfd itself and then looks at two places: the handle's fields, which take simple
// values, and the entry list, which keeps what the fields cannot hold. Failures are judged by the
// return value, the captured messages and g_lib.io_error. That error is library-wide and a good
// read does not clear it, so tests that check it after reads reset it first.
struct Handle {
  TIFFIMG* img;
  explicit Handle(const TempTiff& f) : img(TiffOpen(f.path(), 1)) {}
  ~Handle() { TiffClose(img); }
  TIFFIMG* operator->() const { return img; }
};

// The list is circular and ifd_list is its head, not an entry. In an empty list the head points to
// itself and the count is 0.
int CountEntries(TIFFIMG* img) {
  int n = 0;
  for (IFDENTRY* e = img->ifd_list->next; e != img->ifd_list; e = e->next) ++n;
  return n;
}

TEST(CoreByteOrder, ConvertersBothOrders) {
  const uint8_t b[4] = {0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(GetShort(b, kOrderIntel), 0x3412);
  EXPECT_EQ(GetShort(b, kOrderMotorola), 0x1234);
  EXPECT_EQ(GetShort(b, 1), 0x1234);   // any order up to 0x80 is Motorola
  EXPECT_EQ(GetLong(b, kOrderIntel), 0x78563412u);
  EXPECT_EQ(GetLong(b, kOrderMotorola), 0x12345678u);
  uint8_t out[4] = {};
  ASSERT_EQ(PutLong(out, 0x12345678u, kOrderIntel), 0);
  EXPECT_EQ(0, std::memcmp(out, "\x78\x56\x34\x12", 4));
  ASSERT_EQ(PutShort(out, 0xABCD, kOrderMotorola), 0);
  EXPECT_EQ(out[0], 0xAB);
  EXPECT_EQ(out[1], 0xCD);
}

TEST(CoreByteOrder, OrderAbove0x80IsReportedAndFails) {
  ReportCapture cap;
  const uint8_t b[4] = {1, 2, 3, 4};
  // The 9s are markers: a rejected Put must leave the buffer as it was.
  uint8_t out[4] = {9, 9, 9, 9};
  g_lib.io_error = 0;
  // 0xFFFF is also a legal stored value, so the result alone cannot tell failure from data;
  // io_error can.
  EXPECT_EQ(GetShort(b, 0x81), 0xFFFF);
  EXPECT_EQ(GetLong(b, 0x81), 0xFFFFFFFFu);
  EXPECT_EQ(PutShort(out, 1, 0x81), -1);
  // 0x100 has a low byte of 0. It would pass as a valid order if the argument were cut to eight
  // bits before the check.
  EXPECT_EQ(PutLong(out, 1, 0x100), -1);
  EXPECT_EQ(out[0], 9);
  EXPECT_EQ(g_lib.io_error, -1);
  ASSERT_EQ(cap.messages().size(), 4u);
  for (const auto& m : cap.messages()) EXPECT_EQ(m, kMsgBadByteOrder);
}

TEST(CoreByteOrder, ShortReadSetsErrorAndGoodReadKeepsIt) {
  TempTiff f(Bytes{0x01, 0x02, 0x03});
  int fd = ::open(f.path(), O_RDONLY);
  ASSERT_GE(fd, 0);
  g_lib.io_error = 0;
  // Reads from the current file position and moves it on by two, which leaves one of the three
  // bytes for the next call.
  EXPECT_EQ(ReadShort(static_cast<int16_t>(fd), kOrderMotorola), 0x0102);
  EXPECT_EQ(g_lib.io_error, 0);
  EXPECT_EQ(ReadShort(static_cast<int16_t>(fd), kOrderIntel), 0xFFFF);   // one byte left
  EXPECT_EQ(g_lib.io_error, -1);
  ::lseek(fd, 0, SEEK_SET);
  EXPECT_EQ(ReadShort(static_cast<int16_t>(fd), kOrderIntel), 0x0201);
  // A caller can clear the error once, do a run of reads and check it once at the end.
  EXPECT_EQ(g_lib.io_error, -1);   // not cleared by a good read
  ::lseek(fd, 0, SEEK_SET);
  // Four bytes are needed and the file has three, so the partial value is thrown away for all
  // ones.
  EXPECT_EQ(ReadLong(static_cast<int16_t>(fd), kOrderIntel), 0xFFFFFFFFu);
  ::close(fd);
}

// Header check through TiffOpen.
struct HeaderCase {
  const char* name;
  Bytes bytes;
  bool opens;
  // The two offsets and the byte order are compared only when the file opens; the zeros in failing
  // cases are fillers.
  int16_t header_offset, byte_order;
  uint32_t ifd_offset;
  const char* message;   // nullptr: none
};

Bytes WithPrefix(Bytes b, uint8_t first = 0) {
  b.insert(b.begin(), 128, 0x55);
  // Replaces the first of the 128 inserted bytes, so the real header still starts at 128. The
  // cases use 0 and 0xFF as that first byte.
  b[0] = first;
  return b;
}

TEST(CoreHeader, Cases) {
  const Bytes ii = {'I', 'I', 42, 0, 8, 0, 0, 0};
  const Bytes mm = {'M', 'M', 0, 42, 0, 0, 0, 10};
  // The expected ifd_offset counts from the start of the file: a stored 8 behind the prefix
  // becomes 128 + 8 = 136. The short_prefix case has 129 bytes, leaving one byte where the
  // two-byte order mark should be. A header cut inside the offset fails without any message.
  const HeaderCase cases[] = {
      {"intel", ii, true, 0, kOrderIntel, 8, nullptr},
      {"motorola", mm, true, 0, kOrderMotorola, 10, nullptr},
      {"prefix", WithPrefix(ii), true, 128, kOrderIntel, 136, nullptr},
      {"prefix_motorola", WithPrefix(mm, 0xFF), true, 128, kOrderMotorola, 138, nullptr},
      {"MI", {'M', 'I', 42, 0, 8, 0, 0, 0}, false, 0, 0, 0, kMsgNotTiff},
      {"IM", {'I', 'M', 42, 0, 8, 0, 0, 0}, false, 0, 0, 0, kMsgNotTiff},
      {"not_42", {'I', 'I', 43, 0, 8, 0, 0, 0}, false, 0, 0, 0, kMsgNotTiff},
      {"42_in_wrong_order", {'M', 'M', 42, 0, 0, 0, 0, 8}, false, 0, 0, 0, kMsgNotTiff},
      {"prefix_not_tiff", WithPrefix({'X', 'X', 42, 0, 8, 0, 0, 0}), false, 0, 0, 0, kMsgNotTiff},
      {"empty", {}, false, 0, 0, 0, kMsgNoByteOrderMark},
      {"one_byte", {'I'}, false, 0, 0, 0, kMsgNoByteOrderMark},
      {"short_prefix", Bytes(129, 0), false, 0, 0, 0, kMsgNoByteOrderMark},
      {"magic_cut", {'I', 'I', 42}, false, 0, 0, 0, kMsgNotTiff},
      {"offset_cut", {'I', 'I', 42, 0, 8, 0, 0}, false, 0, 0, 0, nullptr},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempTiff f(c.bytes);
    ReportCapture cap;
    TIFFIMG* img = TiffOpen(f.path(), 1);
    EXPECT_EQ(img != nullptr, c.opens);
    if (img) {
      EXPECT_EQ(img->header_offset, c.header_offset);
      EXPECT_EQ(img->byte_order, c.byte_order);
      EXPECT_EQ(img->ifd_offset, c.ifd_offset);
      TiffClose(img);
    }
    if (c.message) {
      ASSERT_EQ(cap.messages().size(), 1u);
      EXPECT_EQ(cap.messages()[0], c.message);
    } else {
      EXPECT_TRUE(cap.messages().empty());
    }
  }
}

// A typical directory read in both orders, with and without the prefix.
TEST(CoreReadIfd, FieldsAndKeptEntries) {
  for (bool motorola : {false, true}) {
    for (bool prefix : {false, true}) {
      SCOPED_TRACE(std::string(motorola ? "MM" : "II") + (prefix ? " prefix" : ""));
      TiffBuilder b(motorola ? TiffBuilder::kMotorola : TiffBuilder::kIntel);
      if (prefix) b.Prefix();
      // Mixes SHORT and LONG forms of the tags on purpose: the fields must come out the same
      // whichever type the file uses.
      b.Long(256, 70000)
          .Short(257, 300)
          .Shorts(258, {8, 8, 8})
          .Short(259, 5)
          .Short(262, 2)
          .Short(266, 2)
          .Long(273, 1000)
          .Short(277, 3)
          .Long(278, 70001)
          .Short(279, 4321)
          .Short(280, 3)
          .Short(281, 200)
          .Short(284, 1)
          .Shorts(320, std::vector<uint32_t>(48, 0))
          .Rational(282, 72, 1)
          .Ascii(305, "x");
      TempTiff f(b);
      Handle h(f);
      ASSERT_NE(h.img, nullptr);
      ReportCapture cap;
      ASSERT_EQ(ReadIfd(h.img, 1), 16);
      EXPECT_TRUE(cap.messages().empty());
      // Offsets in the file count from its TIFF header, so a prefix adds 128 to what the handle
      // holds.
      const uint32_t ho = prefix ? 128 : 0;
      // image_width keeps 16 bits: 70000 - 65536 = 4464. Code that needs the true width of a wide
      // picture must use full_width.
      EXPECT_EQ(h->image_width, 4464);
      EXPECT_EQ(h->full_width, 70000u);
      EXPECT_EQ(h->image_length, 300);
      EXPECT_EQ(h->full_length, 300u);
      // Three SHORTs take 6 bytes and do not fit the 4-byte value field. The entry goes to the
      // list and the field stays 0, so 0 here means "look at the tag".
      EXPECT_EQ(h->bits_per_sample, 0);
      EXPECT_EQ(h->compression, 5);
      EXPECT_EQ(h->photometric, 2);
      EXPECT_EQ(h->fill_order, 2);
      // Positions are shifted by the prefix, 1000 to 1128, while counts such as strip_byte_count
      // are not.
      EXPECT_EQ(h->strip_offset, 1000 + ho);
      EXPECT_EQ(h->samples_per_pixel, 3);
      EXPECT_EQ(h->rows_per_strip, 70001u);
      EXPECT_EQ(h->strip_byte_count, 4321u);
      EXPECT_EQ(h->min_sample_value, 3);
      EXPECT_EQ(h->max_sample_value, 200);
      EXPECT_EQ(h->planar_config, 1);
      EXPECT_EQ(h->entry_count, 16);
      EXPECT_EQ(h->ifd_number, 1);
      EXPECT_EQ(h->next_ifd_offset, 0u);
      // BitsPerSample (offset form), ColorMap, XResolution, Software stay, in file order.
      ASSERT_EQ(CountEntries(h.img), 4);
      const uint16_t order[] = {258, 320, 282, 305};
      // Starts behind the list head, which carries no tag of the file.
      IFDENTRY* e = h->ifd_list->next;
      for (uint16_t tag : order) {
        EXPECT_EQ(e->tag, tag);
        e = e->next;
      }
      IFDENTRY* cmap = FindTag(h.img, 320);
      ASSERT_NE(cmap, nullptr);
      EXPECT_EQ(cmap->inline_, 0);
      EXPECT_EQ(h->colormap_offset, cmap->value);
      // The 6 is the 2-byte count plus the 4-byte link, and 16 * 12 is the entries. With the
      // directory at 8 and no prefix this gives 8 + 6 + 192 + 6 = 212.
      EXPECT_EQ(cmap->value, b.Layout().ifd[0] + 6 + 16 * 12 + 6 + ho);   // after BitsPerSample's 6 bytes
      IFDENTRY* sw = FindTag(h.img, 305);
      EXPECT_EQ(sw->inline_, 1);
      // The same number is expected for both byte orders, because text bytes are never swapped.
      EXPECT_EQ(sw->value, static_cast<uint32_t>('x'));   // bytes as stored, first lowest
    }
  }
}

TEST(CoreReadIfd, InlineRules) {
  TiffBuilder b(TiffBuilder::kMotorola);
  b.Shorts(258, {4, 4})          // inline: taken, dropped
      .Entry(277, 3, {1, 1})     // two SHORTs: first one
      .Shorts(273, {100, 200})   // a list of two strips: kept
      .Shorts(279, {10, 20})
      .Entry(8, 8, {1, 2, 3})    // SSHORT x3, offset form: kept
      .Raw(0, 0, 0, 0xDEADBEEF)  // type 0, count 0: skipped
      .Entry(339, 11, {0x3F800000u})   // FLOAT inline: bytes as stored
      .ByteEntry(340, 7, {1, 2, 3, 4});
  b.Prefix();
  TempTiff f(b);
  Handle h(f);
  ASSERT_NE(h.img, nullptr);
  // The skipped entry of type 0 is still counted: the result is the number of entries in the
  // directory, not of those used or kept.
  ASSERT_EQ(ReadIfd(h.img, 1), 8);
  // Two SHORTs fill the value field exactly, so they are inline. The first value stands for both
  // and the entry is dropped.
  EXPECT_EQ(h->bits_per_sample, 4);
  EXPECT_EQ(FindTag(h.img, 258), nullptr);
  EXPECT_EQ(h->samples_per_pixel, 1);
  // The first of the two strips, 100 + 128. The field is filled although the whole list is kept as
  // well.
  EXPECT_EQ(h->strip_offset, 228u);
  EXPECT_EQ(h->strip_byte_count, 10u);
  IFDENTRY* so = FindTag(h.img, 273);
  ASSERT_NE(so, nullptr);
  EXPECT_EQ(so->inline_, 1);
  // Both SHORTs are converted and packed with the first in the low half. The prefix is not added
  // here: the entry holds 100 where strip_offset holds 228.
  EXPECT_EQ(so->value, 100u | (200u << 16));
  ASSERT_NE(FindTag(h.img, 279), nullptr);
  IFDENTRY* ss = FindTag(h.img, 8);
  ASSERT_NE(ss, nullptr);
  // Three SSHORTs need 6 bytes, so the value is an offset. A single inline SSHORT makes the read
  // fail instead, as the inline_sshort case shows.
  EXPECT_EQ(ss->inline_, 0);
  EXPECT_EQ(FindTag(h.img, 0), nullptr);
  IFDENTRY* fl = FindTag(h.img, 339);
  ASSERT_NE(fl, nullptr);
  EXPECT_EQ(fl->value, 0x0000803Fu);   // 3F 80 00 00 as stored, not converted
  EXPECT_EQ(FindTag(h.img, 340)->value, 0x04030201u);
}

// Failures of the directory read: message(s) and what stays.
struct IfdFailCase {
  const char* name;
  TiffBuilder builder;
  std::vector<std::string> messages;
  int kept;   // entries in the list after the failure
};

TiffBuilder Base() {
  TiffBuilder b;
  // The width goes into a field and the text stays in the list, so a failure in a later entry
  // leaves exactly one kept entry.
  b.Short(256, 8).Ascii(305, "soft");
  return b;
}

TEST(CoreReadIfd, Failures) {
  char pos_msg[64];
  // The message contains the position, so it is formatted here with the offset used by the
  // dir_past_end case.
  std::snprintf(pos_msg, sizeof pos_msg, kFmtBadIfdPosition, 0x1000ul);
  std::vector<IfdFailCase> cases;
  // Type 0 is skipped only when the count is 0 as well; with a count of 1 it ends the read. The
  // second message gives the tag in hex, 300 being 12c.
  cases.push_back({"type0_count1", Base().Raw(300, 0, 1, 0), {kMsgTypeNotInRev6, "ID 12c data type is    0\n"}, 1});
  cases.push_back({"type13", Base().Raw(0x100, 13, 1, 0), {kMsgTypeNotInRev6, "ID 100 data type is    d\n"}, 1});
  // With tag 0 the second message, which would name the tag, is left out.
  cases.push_back({"type13_tag0", Base().Raw(0, 13, 1, 0), {kMsgTypeNotInRev6}, 1});
  cases.push_back({"inline_sshort", Base().Entry(400, 8, {1}), {kMsgTypeNotInRev6, "ID 190 data type is    8\n"}, 1});
  cases.push_back({"inline_slong", Base().Entry(401, 9, {1}), {kMsgTypeNotInRev6, "ID 191 data type is    9\n"}, 1});
  cases.push_back({"dir_past_end", Base().FirstIfdOffset(0x1000), {pos_msg}, 0});
  // The directory starts exactly where the file ends, so there is no count to read. This is
  // reported differently from a position beyond the end, as in dir_past_end.
  cases.push_back({"count_at_end", Base().FirstIfdOffset(200).Append(Bytes(200, 0)).TruncateAt(200),
                   {kMsgBadIfdStructure}, 0});
  // Three entries claimed, the file ends inside the third.
  cases.push_back({"entry_cut", Base().Short(257, 4).EntryCount(3).TruncateAt(8 + 2 + 12 * 2 + 5),
                   {kMsgTagIdUnreadable}, 1});
  for (IfdFailCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempTiff f(c.builder);
    Handle h(f);
    ASSERT_NE(h.img, nullptr);
    ReportCapture cap;
    // An arbitrary marker that a failed read must leave alone.
    h->entry_count = 77;
    EXPECT_EQ(ReadIfd(h.img, 1), -1);
    EXPECT_EQ(cap.messages(), c.messages);
    EXPECT_EQ(h->entry_count, 77);   // not updated by a failed read
    // Entries read before the failure stay in the list, so after a -1 the list can hold part of a
    // directory.
    EXPECT_EQ(CountEntries(h.img), c.kept);
  }
}

TEST(CoreReadIfd, ChainOfDirectories) {
  TiffBuilder b(TiffBuilder::kMotorola);
  b.Short(256, 10).Short(257, 20);
  b.NewDirectory().Short(256, 30).Ascii(305, "second").Short(262, 1);
  TempTiff f(b);
  {
    Handle h(f);
    // The result is the entry count of the last directory reached, which happens to be 3 here;
    // ifd_number tells that the chain ended at the second.
    ASSERT_EQ(ReadIfd(h.img, 3), 3);   // only two directories
    EXPECT_EQ(h->ifd_number, 2);
    EXPECT_EQ(h->image_width, 30);
    // Fields are not reset between directories. A tag missing from the second keeps the value of
    // the first, so a caller cannot take a field as proof that the tag is present.
    EXPECT_EQ(h->image_length, 20);   // kept from the first directory
    EXPECT_EQ(CountEntries(h.img), 1);
    EXPECT_EQ(h->next_ifd_offset, 0u);
  }
  {
    Handle h(f);
    ASSERT_EQ(ReadIfd(h.img, 1), 2);
    EXPECT_EQ(h->next_ifd_offset, b.Layout().ifd[1]);
  }
}

TEST(CoreReadIfd, EmptyDirectoriesAndLinks) {
  {  // count 0: no entries, then the link
    TiffBuilder b;
    // The link points back to this same directory, but asking for directory 1 never follows it.
    b.NextIfd(8);
    TempTiff f(b);
    Handle h(f);
    EXPECT_EQ(ReadIfd(h.img, 1), 0);
    EXPECT_EQ(h->next_ifd_offset, 8u);
  }
  {  // the link cut off: the chain ends, no error
    TiffBuilder b;
    // 8 header bytes, 2 for the count, 12 for the entry and 2 of the 4 link bytes make 24.
    b.Short(256, 5).TruncateAt(8 + 2 + 12 + 2);
    TempTiff f(b);
    Handle h(f);
    ReportCapture cap;
    g_lib.io_error = 0;
    EXPECT_EQ(ReadIfd(h.img, 2), 1);
    EXPECT_EQ(h->image_width, 5);
    // The half link counts as the end of the chain, so the failed read must not leave the
    // library-wide error set for the caller.
    EXPECT_EQ(g_lib.io_error, 0);
    EXPECT_TRUE(cap.messages().empty());
  }
  {  // a count above 32767 means no entries, and is returned as stored
    TiffBuilder b;
    b.Short(256, 5).EntryCount(0x8001);
    TempTiff f(b);
    Handle h(f);
    // As a signed 16-bit number 0x8001 is -32767. A negative result is therefore not always the -1
    // of a failure.
    EXPECT_EQ(ReadIfd(h.img, 1), static_cast<int16_t>(0x8001));
    EXPECT_EQ(h->image_width, 0);
  }
  {  // a chain that loops on itself still ends at the directory asked for
    TiffBuilder b;
    b.Short(256, 5).NextIfd(8);
    TempTiff f(b);
    Handle h(f);
    // Loops are not detected; the requested number alone ends the walk. The one directory is read
    // again at each step and ifd_number counts steps, not different directories.
    EXPECT_EQ(ReadIfd(h.img, 500), 1);
    EXPECT_EQ(h->ifd_number, 500);
  }
}

TEST(CoreReadIfd, HugeCountsStaySafe) {
  // count x size wraps in 32 bits: such entries are inline by the rule and
  // their 16-bit value count is tiny.
  TiffBuilder b;
  // In 32 bits 0x40000001 * 4 wraps to 4, 0x20000000 * 8 to 0 and 0x80000002 * 2 to 4, all within
  // the 4-byte limit. The low 16 bits of the counts are 1, 0 and 2, which are the counts expected
  // below.
  b.Raw(500, 4, 0x40000001u, 7).Raw(501, 5, 0x20000000u, 0).Raw(502, 3, 0x80000002u, 0x00090008u);
  TempTiff f(b);
  Handle h(f);
  ASSERT_EQ(ReadIfd(h.img, 1), 3);
  TAGIMG* t = GetTagValue(h.img, 500);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->count, 1);
  EXPECT_EQ(t->values[0], 7u);
  FreeTagValue(t);
  t = GetTagValue(h.img, 501);
  ASSERT_NE(t, nullptr);
  // A count of 0 still comes with a block, which has to be released like the others.
  EXPECT_EQ(t->count, 0);
  FreeTagValue(t);
  t = GetTagValue(h.img, 502);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->count, 2);
  EXPECT_EQ(t->values[0], 8u);
  EXPECT_EQ(t->values[1], 9u);
  FreeTagValue(t);
}

#ifdef KARUVIS_HAVE_LIBTIFF
}  // namespace
#include <tiffio.h>
namespace {
// The builder's files are real TIFF: libtiff reads them alike.
TEST(CoreBuilder, LibtiffReadsWhatTheBuilderMakes) {
  for (bool motorola : {false, true}) {
    TiffBuilder b(motorola ? TiffBuilder::kMotorola : TiffBuilder::kIntel);
    // Fixed positions put one strip before the directory and leave the other to the builder, so
    // nothing relies on strips following the directory.
    int first = b.Blob({1, 2, 3, 4}, 101);   // odd place, before the directory
    int second = b.Blob({5, 6, 7, 8});
    b.IfdAt(4000).Short(256, 4).Short(257, 2).Short(258, 8).Short(259, 1).Short(262, 1).Short(277, 1)
        .Short(278, 1).OffsetsOf(273, 4, {first, second}).CountsOf(279, 3, {first, second})
        .Rational(282, 300, 1).Rational(283, 300, 1).Short(296, 2);
    ASSERT_EQ(b.Layout().ifd[0], 4000u);
    ASSERT_EQ(b.Layout().blob[0], 101u);
    TempTiff f(b);
    // The handler is process-wide and is not put back, so libtiff warnings stay off for the tests
    // that follow.
    TIFFSetWarningHandler(nullptr);
    TIFF* t = TIFFOpen(f.path(), "r");
    ASSERT_NE(t, nullptr);
    uint32_t w = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    EXPECT_EQ(w, 4u);
    EXPECT_EQ(TIFFNumberOfStrips(t), 2u);
    uint8_t row[4];
    ASSERT_EQ(TIFFReadScanline(t, row, 1, 0), 1);
    // With one row per strip, row 1 is the whole second strip, 5 to 8. An 8 at the end proves that
    // the second offset was followed.
    EXPECT_EQ(row[3], 8);
    float xres = 0;
    TIFFGetField(t, TIFFTAG_XRESOLUTION, &xres);
    EXPECT_EQ(xres, 300.0f);
    TIFFClose(t);
  }
}
#endif

}  // namespace
