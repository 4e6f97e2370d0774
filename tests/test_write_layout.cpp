// The writer's directory, value area and colour map, byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "support/report_capture.h"
#include "support/written_tiff.h"
#include "tiff/alloc.h"
#include "tiff/clut.h"
#include "tiff/messages.h"
#include "tiff/tags.h"
#include "tiff/tiffimg.h"
#include "tiff/write/writer.h"

namespace {

using Tags = std::vector<uint16_t>;

// Members are built in declaration order, so dir must stay ahead of path, which is derived from
// it.
class WriteLayout : public ::testing::Test {
 protected:
  WriteScratch dir;
  std::string path = dir.File("out.tif");
  ReportCapture reports;
};

// A SHORT and a LONG go out back to back, six bytes in all. Orders 0x80 and 0x01 both give the
// high byte first, 0x1234 as 12 34; order 0 gives 34 12.
TEST_F(WriteLayout, NumberWritersArrangeBytesByOrder) {
  struct Case {
    int16_t order;
    std::vector<uint8_t> expect;
  } cases[] = {{0, {0x34, 0x12, 0x78, 0x56, 0x34, 0x12}}, {0x80, {0x12, 0x34, 0x12, 0x34, 0x56, 0x78}},
               {0x01, {0x12, 0x34, 0x12, 0x34, 0x56, 0x78}}};
  for (const Case& c : cases) {
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(WriteShort(static_cast<int16_t>(fd), 0x1234, c.order), 0);
    EXPECT_EQ(WriteLong(static_cast<int16_t>(fd), 0x12345678, c.order), 0);
    ::close(fd);
    EXPECT_EQ(FileBytes(path), c.expect) << "order " << c.order;
  }
  EXPECT_TRUE(reports.messages().empty());

  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
  // io_error stays set once a call has failed, so it is cleared by hand; a leftover -1 would let
  // the check below pass for nothing.
  g_lib.io_error = 0;
  // 0x81 joins two accepted orders and is still refused, so an order must be compared as a whole
  // value and not tested bit by bit. The file must stay empty.
  EXPECT_EQ(WriteShort(static_cast<int16_t>(fd), 1, 0x81), -1);
  EXPECT_EQ(g_lib.io_error, -1);
  EXPECT_EQ(reports.Last(), kMsgBadByteOrder);
  ::close(fd);
  EXPECT_TRUE(FileBytes(path).empty());

  // A short write (a full disk).
  fd = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  g_lib.io_error = 0;
  EXPECT_EQ(WriteLong(static_cast<int16_t>(fd), 1, 0), -1);
  EXPECT_EQ(g_lib.io_error, -1);
  EXPECT_EQ(reports.Last(), kMsgWriteFailed);
  ::close(fd);
}

TEST_F(WriteLayout, HeaderOfEachCreateMode) {
  // Bit 0x80 picks the MM header. Mode 0x02 leaves the directory offset at 0 and raises 0x20 in
  // open_mode, since the directory's place is known only after the data; mode 0x42 puts it at 8,
  // right behind the header.
  struct Case {
    uint16_t mode, open_mode;
    std::vector<uint8_t> header;
  } cases[] = {
      {0x02, 0x22, {0x49, 0x49, 0x2A, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {0x82, 0xA2, {0x4D, 0x4D, 0x00, 0x2A, 0x00, 0x00, 0x00, 0x00}},
      {0x42, 0x42, {0x49, 0x49, 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00}},
      {0xC2, 0xC2, {0x4D, 0x4D, 0x00, 0x2A, 0x00, 0x00, 0x00, 0x08}},
  };
  for (const Case& c : cases) {
    TIFFIMG* img = TiffOpen(path.c_str(), c.mode);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->open_mode, c.open_mode);
    EXPECT_EQ(FileBytes(path), c.header) << std::hex << c.mode;
    // 0x20 and 0x40 each mark a directory as still due, and WriteDirectory clears them once it has
    // written one; clearing them here keeps TiffClose from doing that work.
    img->open_mode &= static_cast<uint16_t>(~0x60);   // close without a directory
    TiffClose(img);
  }
  EXPECT_TRUE(reports.messages().empty());
}

// Expected layout of a freshly classified image written behind the header.
struct Area {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  uint32_t at;   // file offset of the block
};

// Looks only at entries whose values do not fit the four bytes of the entry itself; for the others
// field holds the value and not an offset.
void ExpectEvenBlocks(const WrittenTiff& t, uint32_t area_start) {
  for (const auto& e : t.entries) {
    // Bytes per value, indexed by TIFF type 1 to 12. Two SHORTs make 4 bytes and stay inline,
    // three make 6 and need a block. The test type <= 12 must come first, as it guards this index.
    static const uint32_t size[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
    if (e.type <= 12 && size[e.type] * e.count > 4) {
      EXPECT_EQ(e.field % 2, 0u) << "tag " << e.tag;
      EXPECT_GE(e.field, area_start) << "tag " << e.tag;
      EXPECT_LE(e.field + size[e.type] * e.count, t.bytes.size()) << "tag " << e.tag;
    }
  }
}

// The count includes the closing NUL, so the returned string does too. Up to four bytes stand in
// the entry, longer text at the offset in field.
std::string TextAt(const WrittenTiff& t, const WrittenEntry& e) {
  if (e.count <= 4) return std::string(reinterpret_cast<const char*>(e.raw), e.count);
  return std::string(t.bytes.begin() + e.field, t.bytes.begin() + e.field + e.count);
}

TEST_F(WriteLayout, NewBilevelImageBehindTheHeader) {
  for (uint16_t order : {0x00, 0x80}) {
    SCOPED_TRACE(order);
    TIFFIMG* img = TiffOpen(path.c_str(), static_cast<uint16_t>(0x42 | order));
    ASSERT_NE(img, nullptr);
    ASSERT_EQ(SetImageClass(img, 1, 20, 3), 0);
    EXPECT_EQ(WriteDirectory(img), 18);
    TiffClose(img);

    WrittenTiff t;
    std::string why;
    ASSERT_TRUE(ReadWrittenTiff(path, &t, &why)) << why;
    EXPECT_EQ(t.ifd_offset, 8u);
    EXPECT_EQ(t.U16(8), 18);
    EXPECT_EQ(t.Tags(), (Tags{254, 256, 257, 258, 259, 262, 266, 273, 277, 278, 279, 282, 283, 284,
                              296, 305, 306, 33432}));
    EXPECT_EQ(t.next_ifd, 0u);
    // Eighteen entries of 12 bytes make 216, so the next-directory offset stands at 226 and the
    // value area begins at 230.
    EXPECT_EQ(t.U32(8 + 2 + 216), 0u);

    // The value area starts at 230: XResolution, YResolution, Software,
    // DateTime, Copyright, each on an even offset.
    const uint32_t copyright_count = t.Find(33432)->count;
    // Each block starts where the one before it ends, rounded up to even: 246 + 35 = 281 becomes
    // 282, and 282 + 20 = 302.
    const Area area[] = {{282, 5, 1, 230}, {283, 5, 1, 238}, {305, 2, 35, 246}, {306, 2, 20, 282},
                         {33432, 2, copyright_count, 302}};
    for (const Area& a : area) {
      const WrittenEntry* e = t.Find(a.tag);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->type, a.type) << a.tag;
      EXPECT_EQ(e->count, a.count) << a.tag;
      EXPECT_EQ(e->field, a.at) << a.tag;
    }
    // The default resolution of 1.0 is written as 1/1 in Intel order and as 10000/10000 in
    // Motorola order; the ratio is the same, the bytes are not.
    const uint32_t d = order ? 10000 : 1;
    EXPECT_EQ(t.U32(230), d);
    EXPECT_EQ(t.U32(234), d);
    EXPECT_EQ(TextAt(t, *t.Find(305)), std::string("any software with MORAVEX v1.29.01") + '\0');
    EXPECT_EQ(t.bytes[281], 0);   // the fill byte behind the odd-sized text
    const std::string when = TextAt(t, *t.Find(306));
    // "YYYY:MM:DD HH:MM:SS": digits everywhere but the separators.
    const std::string shape = "dddd:dd:dd dd:dd:dd";
    ASSERT_GE(when.size(), shape.size()) << when;
    for (size_t i = 0; i < shape.size(); ++i)
      EXPECT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(when[i])) != 0 : when[i] == shape[i])
          << when << " at " << i;
    EXPECT_EQ(when.back(), '\0');
    const std::string notice = TextAt(t, *t.Find(33432));
    EXPECT_EQ(notice.rfind("MORAVEX v1.29.01", 0), 0u) << notice;
    EXPECT_EQ(notice.back(), '\0');

    // Inline values, and the image data right behind the value area.
    struct Inline {
      uint16_t tag, type;
      uint32_t value;
    } inl[] = {{254, 4, 0}, {256, 3, 20}, {257, 3, 3}, {258, 3, 1}, {259, 3, 1}, {262, 3, 1},
               {266, 3, 1}, {277, 3, 1}, {278, 4, 3}, {279, 4, 9}, {284, 3, 1}, {296, 3, 1}};
    // Tag 279 expects 9 because 20 one-bit pixels round up to 3 bytes a row, times 3 rows.
    for (const Inline& i : inl) {
      const WrittenEntry* e = t.Find(i.tag);
      EXPECT_EQ(e->type, i.type) << i.tag;
      EXPECT_EQ(e->count, 1u) << i.tag;
      // An inline SHORT fills the first two bytes of the four-byte field. Read as one LONG, a
      // width of 20 is 0x00140000 in Motorola order and 0x00000014 in Intel order, hence the shift
      // or the mask.
      const uint32_t value = i.type == 3 ? (order ? e->field >> 16 : e->field & 0xFFFF) : e->field;
      EXPECT_EQ(value, i.value) << i.tag;
    }
    const uint32_t end_of_area = 302 + copyright_count + (copyright_count & 1);
    EXPECT_EQ(t.Find(273)->field, end_of_area);
    EXPECT_EQ(t.bytes.size(), end_of_area);
    ExpectEvenBlocks(t, 230);
  }
  EXPECT_TRUE(reports.messages().empty());
}

TEST_F(WriteLayout, PaletteImageCarriesItsColourMapAfterTheValues) {
  for (uint16_t order : {0x00, 0x80}) {
    SCOPED_TRACE(order);
    TIFFIMG* img = TiffOpen(path.c_str(), static_cast<uint16_t>(0x42 | order));
    ASSERT_NE(img, nullptr);
    ASSERT_EQ(SetImageClass(img, 8, 7, 2), 0);
    uint8_t rgb[16 * 3];
    // The values run from 1 to 236 without repeating, so a swapped channel or colour shows up; 255
    // at the front tests the largest entry, 255 * 257 = 65535.
    for (int i = 0; i < 48; ++i) rgb[i] = static_cast<uint8_t>(i * 5 + 1);
    rgb[0] = 255;
    ASSERT_EQ(SetColormap(img, rgb), 0);
    EXPECT_EQ(WriteDirectory(img), 19);
    TiffClose(img);

    WrittenTiff t;
    ASSERT_TRUE(ReadWrittenTiff(path, &t));
    ASSERT_EQ(t.entries.size(), 19u);
    const WrittenEntry* map = t.Find(320);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->type, 3);
    EXPECT_EQ(map->count, 48u);
    const uint32_t area = 8 + 2 + 12 * 19 + 4;
    const uint32_t copyright_end = t.Find(33432)->field + t.Find(33432)->count;
    EXPECT_EQ(map->field, copyright_end + (copyright_end & 1));
    EXPECT_EQ(t.Find(282)->field, area);
    EXPECT_EQ(t.Find(262)->field & (order ? 0xFFFF0000u : 0xFFFFu), order ? 3u << 16 : 3u);
    // The input is interleaved by colour, the file holds all reds, then greens, then blues. Green
    // of colour 2 is rgb[7] = 36 and is expected at entry 16 + 2 = 18 as 36 * 257 = 9252.
    for (uint32_t c = 0; c < 3; ++c)
      for (uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ(t.U16(map->field + 2 * (16 * c + i)), rgb[3 * i + c] * 257) << c << " " << i;
    EXPECT_EQ(t.Find(273)->field, map->field + 96);
    EXPECT_EQ(t.bytes.size(), map->field + 96);
    ExpectEvenBlocks(t, area);
  }
  EXPECT_TRUE(reports.messages().empty());
}

TEST_F(WriteLayout, SecondDirectoryWritesNothing) {
  TIFFIMG* img = TiffOpen(path.c_str(), 0x42);
  ASSERT_NE(img, nullptr);
  ASSERT_EQ(SetImageClass(img, 4, 5, 5), 0);
  const int16_t n = WriteDirectory(img);
  EXPECT_GT(n, 0);
  // A written directory takes back its own marks, and this is what keeps the second WriteDirectory
  // and the closing of the handle from touching the file.
  EXPECT_EQ(img->open_mode & 0x60, 0);
  const auto first = FileBytes(path);
  EXPECT_EQ(SetArtist(img, "someone who comes too late"), 0);   // collected, never written
  // The return value counts the list in memory, including the new Artist entry, and not the
  // entries in the file.
  EXPECT_EQ(WriteDirectory(img), n + 1);
  TiffClose(img);
  EXPECT_EQ(FileBytes(path), first);
}

TEST_F(WriteLayout, DirectoryAtTheEndPointsAtDataFromOffsetEight) {
  // Odd data sizes put the directory one fill byte further on.
  for (uint16_t width : {4, 3}) {
    SCOPED_TRACE(width);
    TIFFIMG* img = TiffOpen(path.c_str(), 0x02);
    ASSERT_NE(img, nullptr);
    ASSERT_EQ(SetImageClass(img, 4, width, 3), 0);
    const std::vector<uint8_t> data(3u * width, 0x5A);
    ASSERT_EQ(::write(img->fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    TiffClose(img);

    WrittenTiff t;
    ASSERT_TRUE(ReadWrittenTiff(path, &t));
    const uint32_t end = 8 + 3u * width;
    // Width 4 gives 12 bytes, so the data end at 20 and the directory starts there. Width 3 gives
    // 9 bytes, ending at 17, and the directory moves to 18.
    EXPECT_EQ(t.ifd_offset, end + (end & 1));
    EXPECT_EQ(t.Find(273)->field, 8u);
    EXPECT_EQ(t.Find(279)->field, 3u * width);
    EXPECT_EQ(std::vector<uint8_t>(t.bytes.begin() + 8, t.bytes.begin() + end), data);
    ExpectEvenBlocks(t, t.ifd_offset);
  }
  EXPECT_TRUE(reports.messages().empty());
}

// Keeps one Intel handle open so that tests can look at the tag list in memory. TearDown drops the
// pending directory, since a test may leave a list that describes no complete image.
class TagList : public WriteLayout {
 protected:
  void SetUp() override {
    img = TiffOpen(path.c_str(), 0x42);
    ASSERT_NE(img, nullptr);
  }
  void TearDown() override {
    img->open_mode &= static_cast<uint16_t>(~0x60);
    TiffClose(img);
    // Zero switches the injected failure off, so a test that stops early does not pass it on to
    // the next.
    MxFailAllocation(0);
  }
  std::vector<uint16_t> ListTags() const {
    std::vector<uint16_t> tags;
    // The list is a ring closed by a head node that carries no tag. The walk starts behind the
    // head and ends on returning to it, so an empty ring gives no tags.
    for (IFDENTRY* e = img->ifd_list->next; e != img->ifd_list; e = e->next) tags.push_back(e->tag);
    return tags;
  }
  TIFFIMG* img = nullptr;
};

TEST_F(TagList, EntriesStayInTagOrderAndChangeInPlace) {
  const uint16_t v = 7;
  ASSERT_EQ(SetTag(img, 300, kTypeShort, 1, &v), 0);
  ASSERT_EQ(SetTag(img, 256, kTypeShort, 1, &v), 0);
  ASSERT_EQ(SetTag(img, 270, kTypeAscii, 3, "abc"), 0);
  EXPECT_EQ(ListTags(), (Tags{256, 270, 300}));
  EXPECT_EQ(img->entry_count, 3);
  const uint32_t big = 70000;
  ASSERT_EQ(SetTag(img, 256, kTypeLong, 1, &big), 0);
  EXPECT_EQ(img->entry_count, 3);
  EXPECT_EQ(FindTag(img, 256)->value, 70000u);
  EXPECT_EQ(ListTags(), (Tags{256, 270, 300}));
}

TEST_F(TagList, TextGetsItsNulAndBlocksStayEven) {
  // Three letters and their NUL still fit the entry.
  ASSERT_EQ(SetTag(img, 270, kTypeAscii, 3, "abc"), 0);
  IFDENTRY* e = FindTag(img, 270);
  EXPECT_EQ(e->inline_, 1);
  EXPECT_EQ(e->count, 4u);
  EXPECT_EQ(std::memcmp(&e->value, "abc\0", 4), 0);
  EXPECT_EQ(img->next_value_offset, 0u);

  const char* software = "0123456789012345678901234567890123";   // 34 characters
  ASSERT_EQ(SetSoftware(img, software), 0);
  e = FindTag(img, 305);
  EXPECT_EQ(e->inline_, 0);
  EXPECT_EQ(e->count, 35u);
  const uint32_t at = e->value;
  EXPECT_EQ(at % 2, 0u);
  EXPECT_EQ(img->next_value_offset, at + 36);   // 35 bytes and one fill byte
  EXPECT_EQ(img->value_area_size, img->next_value_offset);

  // A text already ending in its NUL is taken as it is.
  ASSERT_EQ(SetTag(img, 315, kTypeAscii, 6, "hello"), 0);
  EXPECT_EQ(FindTag(img, 315)->count, 6u);
}

TEST_F(TagList, NewRgbImage) {
  ASSERT_EQ(SetImageClass(img, 5, 100, 50), 0);
  struct Expect {
    uint16_t tag, type;
    uint32_t count;
    uint16_t inl;
  } expect[] = {{258, 3, 3, 0}, {277, 3, 1, 1}, {262, 3, 1, 1}, {278, 4, 1, 1},
                {279, 4, 1, 1}, {282, 5, 1, 0}, {283, 5, 1, 0}, {296, 3, 1, 1}};
  // Three BitsPerSample SHORTs take 6 bytes and a RATIONAL takes 8, so these are the entries not
  // held inline.
  for (const Expect& x : expect) {
    IFDENTRY* e = FindTag(img, x.tag);
    ASSERT_NE(e, nullptr) << x.tag;
    EXPECT_EQ(e->type, x.type) << x.tag;
    EXPECT_EQ(e->count, x.count) << x.tag;
    EXPECT_EQ(e->inline_, x.inl) << x.tag;
  }
  EXPECT_EQ(FindTag(img, 277)->value, 3u);
  EXPECT_EQ(FindTag(img, 262)->value, 2u);
  EXPECT_EQ(FindTag(img, 278)->value, 50u);
  EXPECT_EQ(FindTag(img, 279)->value, 15000u);
  EXPECT_EQ(FindTag(img, 296)->value, 1u);
  EXPECT_EQ(img->x_resolution, 1.0);
  EXPECT_EQ(img->y_resolution, 1.0);
  EXPECT_EQ(img->strip_count, 1);
  EXPECT_EQ(img->strip_info->direct_read, 1);

  // Every setter refreshes BitsPerSample; its block is rewritten in place
  // instead of piling up dead copies.
  const uint16_t area = img->value_area_size;
  EXPECT_GE(SetPhotometric(img, 2), 0);
  // Two letters and a NUL fit inline, so this setter needs no block of its own, and any growth of
  // the area could come only from rewritten blocks.
  EXPECT_EQ(SetArtist(img, "ab"), 0);
  EXPECT_EQ(img->value_area_size, area);
  EXPECT_TRUE(reports.messages().empty());
}

TEST_F(TagList, ClassTableAndColourMapPreparation) {
  struct Case {
    int16_t cls;
    uint16_t bits, spp, photometric, fill;
    // Three channels of 2^bits entries: 6 for one bit, 12 for two, 48 for four, 768 for eight.
    uint32_t map_count;   // 0: no ColorMap entry
  } cases[] = {{1, 1, 1, 1, 1, 0},  {2, 2, 1, 1, 1, 0},  {3, 4, 1, 1, 1, 0},   {4, 8, 1, 1, 1, 0},
               {5, 8, 3, 2, 1, 0},  {6, 1, 1, 3, 1, 6},  {7, 2, 1, 3, 1, 12},  {8, 4, 1, 3, 1, 48},
               {9, 8, 1, 3, 1, 768}, {10, 4, 1, 1, 2, 0}, {11, 8, 1, 1, 1, 0}, {12, 16, 1, 1, 1, 0},
               {13, 8, 4, 5, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cls);
    TearDown();
    SetUp();
    ASSERT_EQ(SetImageClass(img, c.cls, 9, 4), 0);
    EXPECT_EQ(img->tiff_class, c.cls);
    EXPECT_EQ(img->bits_per_sample, c.bits);
    EXPECT_EQ(img->samples_per_pixel, c.spp);
    EXPECT_EQ(img->photometric, c.photometric);
    EXPECT_EQ(img->fill_order, c.fill);
    IFDENTRY* map = FindTag(img, kTagColorMap);
    if (c.map_count == 0) {
      EXPECT_EQ(map, nullptr);
      continue;
    }
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->count, c.map_count);
    // The OR is zero only if all three channels are, so choosing a palette class must give an
    // all-zero map until SetColormap fills it.
    for (uint32_t i = 0; i < c.map_count / 3; ++i)
      EXPECT_EQ(img->clut_red[i] | img->clut_green[i] | img->clut_blue[i], 0);
  }
  for (int16_t bad : {0, 14, -1}) EXPECT_EQ(SetImageClass(img, bad, 9, 4), -1);
  EXPECT_TRUE(reports.messages().empty());
}

TEST_F(TagList, CompressionAndResolution) {
  ASSERT_EQ(SetImageClass(img, 4, 8, 8), 0);
  for (uint16_t bad : {0, 32774, 65535}) EXPECT_EQ(SetCompression(img, bad), -1);
  EXPECT_EQ(img->compression, 1);
  EXPECT_EQ(FindTag(img, 259)->value, 1u);
  EXPECT_GE(SetCompression(img, 32773), 0);
  EXPECT_EQ(FindTag(img, 259)->value, 32773u);

  for (int16_t order : {kOrderIntel, kOrderMotorola}) {
    TearDown();
    // SetUp opens in Intel order only, so the handle is reopened by hand here; TearDown at the end
    // of the test closes the last one.
    img = TiffOpen(path.c_str(), static_cast<uint16_t>(0x42 | order));
    ASSERT_NE(img, nullptr);
    ASSERT_EQ(SetImageClass(img, 4, 8, 8), 0);
    ASSERT_EQ(SetResolution(img, 72.5, 300.0, 2), 0);
    ASSERT_EQ(WriteDirectory(img), img->entry_count);
    WrittenTiff t;
    ASSERT_TRUE(ReadWrittenTiff(path, &t));
    const uint32_t d = order ? 10000 : 1;
    // The fraction is dropped in both orders: 72.5 is expected as 72/1 or as 720000/10000, with
    // the denominator four bytes further on.
    EXPECT_EQ(t.U32(t.Find(282)->field), 72 * d);
    EXPECT_EQ(t.U32(t.Find(282)->field + 4), d);
    EXPECT_EQ(t.U32(t.Find(283)->field), 300 * d);
    EXPECT_EQ(t.Find(296)->field & (order ? 0xFFFF0000u : 0xFFFFu), order ? 2u << 16 : 2u);
  }
}

TEST_F(TagList, TypeErrorsAndFailuresLeaveTheListAlone) {
  const uint16_t v[3] = {1, 2, 3};
  struct Case {
    uint16_t tag, type;
    uint32_t count;
    const void* values;
    // Messages print tag and type in hexadecimal: type 13 appears as d.
    std::vector<std::string> messages;
  } cases[] = {
      {0x123, 13, 1, v, {kMsgTypeNotInRev6, "TAG-ID 123 data type is    d\n"}},
      {0x123, 0, 1, v, {kMsgTypeNotInRev6, "TAG-ID 123 data type is    0\n"}},
      {0x200, kTypeSShort, 1, v, {kMsgTypeNotInRev6, "TAG-ID 200 data type is    8\n"}},
      {0x200, kTypeSShort, 3, nullptr, {kMsgTypeNotInRev6, "TAG-ID 200 data type is    8\n"}},
      {0x201, kTypeSLong, 2, nullptr, {kMsgTypeNotInRev6, "TAG-ID 201 data type is    9\n"}},
      {320, kTypeRational, 2, v, {kMsgInternalError}},
      {0x202, kTypeShort, 3, nullptr, {kMsgInternalError}},   // a block needs its values
      {0x203, kTypeByte, 70000, v, {kMsgNoMemTagDataCreate}},   // over the value area's limit
  };
  // The 70000-byte case passes an array of only six bytes, so the size must be refused before
  // values are copied.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    reports.Clear();
    g_lib.io_error = 0;
    const int16_t before = img->entry_count;
    EXPECT_EQ(SetTag(img, c.tag, c.type, c.count, c.values), -1);
    EXPECT_EQ(g_lib.io_error, -1);
    EXPECT_EQ(reports.messages(), c.messages);
    EXPECT_EQ(img->entry_count, before);
    EXPECT_EQ(FindTag(img, c.tag), nullptr);
  }
  // An inline SSHORT without values is only an empty entry.
  g_lib.io_error = 0;
  // Two SSHORTs take exactly four bytes and need no block; the same call with three values is
  // refused above.
  EXPECT_EQ(SetTag(img, 0x210, kTypeSShort, 2, nullptr), 0);

  // io_error stays set, so every later setter fails too.
  g_lib.io_error = -1;
  EXPECT_EQ(SetArtist(img, "x"), -1);
  EXPECT_EQ(SetImageSize(img, 4, 4), -1);
}

TEST_F(TagList, OutOfMemoryOnEveryAllocation) {
  struct Case {
    long nth;
    uint32_t count;
    const char* message;
  } cases[] = {{1, 1, kMsgWriterNoMemIfdList},   // the entry
               {1, 3, kMsgNoMemTagDataCreate},   // the node
               {2, 3, kMsgNoMemTagDataCreate},   // the block
               {3, 3, kMsgWriterNoMemIfdList}};  // the entry after the block
  const uint16_t v[3] = {1, 2, 3};
  for (const Case& c : cases) {
    reports.Clear();
    g_lib.io_error = 0;
    // The number of live blocks must come back to this: when the last allocation of a block tag
    // fails, the node and the block obtained before it have to be released.
    const long live = MxLiveBlocks();
    // The count of allocations starts at this call. One SHORT is inline and allocates only the
    // entry; three need node, block and entry, in that order.
    MxFailAllocation(c.nth);
    EXPECT_EQ(SetTag(img, 0x150, kTypeShort, c.count, v), -1);
    MxFailAllocation(0);
    EXPECT_EQ(reports.Last(), c.message);
    EXPECT_EQ(MxLiveBlocks(), live);
    EXPECT_EQ(FindTag(img, 0x150), nullptr);
  }
  // The palette's CLUT arrays.
  for (long nth : {1, 2, 3}) {
    reports.Clear();
    g_lib.io_error = 0;
    // The palette layout is set in the fields directly, because SetImageClass would already have
    // built the arrays whose allocation is to fail here.
    img->photometric = 3;
    img->bits_per_sample = 4;
    img->samples_per_pixel = 1;
    MxFailAllocation(nth);
    EXPECT_EQ(PrepareColormap(img), -1);
    MxFailAllocation(0);
    EXPECT_EQ(reports.Last(), kMsgNoMemClut);
    // No array may stay behind, even when the third allocation fails after two have succeeded.
    EXPECT_EQ(img->clut_red, nullptr);
    EXPECT_EQ(img->clut_blue, nullptr);
  }
}

TEST_F(TagList, LayoutsTheWriterCannotDescribe) {
  ASSERT_EQ(SetImageClass(img, 4, 8, 8), 0);
  struct Case {
    uint16_t bits, spp, photometric;
    const char* message;
  } cases[] = {{3, 1, 1, kMsgBitsNotSupported}, {32, 1, 1, kMsgBitsNotSupported},
               {16, 1, 3, kMsgClutNotRev6}, {8, 3, 3, kMsgClutNotRev6}};
  for (const Case& c : cases) {
    reports.Clear();
    img->photometric = c.photometric;
    img->bits_per_sample = c.bits;
    img->samples_per_pixel = c.spp;
    // This compares pointers, not text, and works because the table holds the same constants.
    if (c.message == kMsgBitsNotSupported)
      EXPECT_EQ(UpdateStandardTags(img), -1);
    else
      EXPECT_EQ(PrepareColormap(img), -1);
    EXPECT_EQ(reports.Last(), c.message) << c.bits << " " << c.spp;
  }
}

TEST_F(TagList, TallImagesAreStillOneStrip) {
  // 40000 + 40000 - 1 does not fit 16 bits; the strip count must not wrap to 0.
  ASSERT_EQ(SetImageClass(img, 1, 8, 40000), 0);
  EXPECT_EQ(img->strip_count, 1);
  EXPECT_EQ(img->strip_info->direct_read, 1);
  // Eight one-bit pixels make one byte a row, so 40000 rows take 40000 bytes.
  EXPECT_EQ(img->strip_byte_count, 40000u);
  ASSERT_EQ(SetImageClass(img, 12, 65535, 65535), -1);   // more than 4 GiB in one strip
  EXPECT_EQ(g_lib.io_error, -1);
}

TEST_F(TagList, ColourMapOfAnImageThatIsNoLongerPalette) {
  ASSERT_EQ(SetImageClass(img, 8, 4, 4), 0);
  ASSERT_NE(FindTag(img, kTagColorMap), nullptr);
  ASSERT_GE(SetPhotometric(img, 1), 0);
  const int16_t n = WriteDirectory(img);
  ASSERT_GT(n, 0);
  WrittenTiff t;
  ASSERT_TRUE(ReadWrittenTiff(path, &t));
  EXPECT_EQ(t.Find(320), nullptr);   // it would point at a colour map never written
  // The colour map entry is dropped on writing, so the returned count must be the one that holds
  // after it is gone.
  EXPECT_EQ(static_cast<int16_t>(t.entries.size()), n);
  EXPECT_EQ(t.Find(273)->field, t.bytes.size());
}

}  // namespace

namespace {

// Another builder may swap the CLUT arrays for a smaller set under a write
// handle (the strip preparation builds the class's tables): the colour map
// must then be rebuilt, never read or written past the arrays.
TEST(WriteColourMap, ArraysSwappedByAnotherBuilder) {
  WriteScratch dir;
  const std::string path = dir.File("swap.tif");
  ReportCapture reports;
  std::vector<uint8_t> rgb(256 * 3, 0x80);
  TIFFIMG* img = TiffOpen(path.c_str(), 0x02);
  ASSERT_NE(img, nullptr);
  ASSERT_EQ(SetImageClass(img, 9, 4, 4), 0);
  ASSERT_EQ(MakeTowns16Clut(img), 0);   // 16 entries now, the ColorMap entry still 768
  EXPECT_EQ(SetColormap(img, rgb.data()), 0);
  ASSERT_EQ(SetImageClass(img, 9, 4, 4), 0);
  EXPECT_EQ(img->clut_entries, 256u);
  ASSERT_EQ(SetColormap(img, rgb.data()), 0);
  // Swapping again after the map is filled leaves the mismatch for TiffClose to meet.
  ASSERT_EQ(MakeTowns16Clut(img), 0);
  TiffClose(img);   // writes the directory: the colour map is rebuilt first
  WrittenTiff t;
  ASSERT_TRUE(ReadWrittenTiff(path, &t));
  ASSERT_NE(t.Find(320), nullptr);
  EXPECT_EQ(t.Find(320)->count, 768u);
  EXPECT_LE(t.Find(320)->field + 1536, t.bytes.size());
  EXPECT_TRUE(reports.messages().empty()) << reports.Last();
}

}  // namespace

namespace {

TEST(WriteDirectoryRows, OneStripWhateverRowsPerStripSays) {
  WriteScratch dir;
  const std::string path = dir.File("rows.tif");
  TIFFIMG* img = TiffOpen(path.c_str(), 0x42);
  ASSERT_NE(img, nullptr);
  ASSERT_EQ(SetImageClass(img, 4, 10, 40), 0);
  // Set past the setters: 16 rows a strip would split 40 rows into 3 strips, yet the directory
  // must describe one strip of 40 rows and 10 * 40 = 400 bytes.
  img->rows_per_strip = 16;
  ASSERT_GT(WriteDirectory(img), 0);
  TiffClose(img);
  WrittenTiff t;
  ASSERT_TRUE(ReadWrittenTiff(path, &t));
  EXPECT_EQ(t.Find(278)->field, 40u);
  EXPECT_EQ(t.Find(279)->field, 400u);
  EXPECT_EQ(t.Find(273)->count, 1u);
}

}  // namespace

namespace {

TEST(WriteUpdateMode, CollectsWithoutWritingAndLeavesTheFileAlone) {
  WriteScratch dir;
  const std::string path = dir.File("update.tif");
  ReportCapture reports;
  TIFFIMG* img = TiffOpen(path.c_str(), 0xC2);
  ASSERT_NE(img, nullptr);
  ASSERT_EQ(SetImageClass(img, 4, 2, 2), 0);
  ASSERT_GT(WriteDirectory(img), 0);
  const uint8_t data[4] = {1, 2, 3, 4};
  ASSERT_EQ(::write(img->fd, data, 4), 4);
  TiffClose(img);
  const auto before = FileBytes(path);

  // Mode 3 names no byte order; Motorola must be taken from the file's header.
  img = TiffOpen(path.c_str(), 3);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->byte_order, kOrderMotorola);
  EXPECT_EQ(img->ifd_offset, 8u);
  ASSERT_NE(img->tag_data_list, nullptr);
  // More than four bytes need a block, so this fills the value area in memory as well as the entry
  // list.
  EXPECT_EQ(SetArtist(img, "a longer artist name than four"), 0);
  EXPECT_EQ(WriteDirectory(img), img->entry_count);   // nothing to write in mode 3
  TiffClose(img);
  EXPECT_EQ(FileBytes(path), before);
  EXPECT_TRUE(reports.messages().empty()) << reports.Last();
}

}  // namespace

namespace {

TEST(WriteColourMap, EntryAlwaysMatchesTheMapWritten) {
  WriteScratch dir;
  const std::string path = dir.File("map.tif");
  ReportCapture reports;
  struct Case {
    uint16_t type;
    uint32_t count;
  } cases[] = {{kTypeLong, 48}, {kTypeShort, 49}, {kTypeShort, 47}};
  for (const Case& c : cases) {
    TIFFIMG* img = TiffOpen(path.c_str(), 0x42);
    ASSERT_NE(img, nullptr);
    ASSERT_EQ(SetImageClass(img, 8, 4, 4), 0);
    // A ColorMap entry may be set without values even though it needs a block, unlike tag 0x202 in
    // the failure table, because its data come from the CLUT arrays on writing. The entry made by
    // SetImageClass now disagrees with them in type or count.
    ASSERT_EQ(SetTag(img, kTagColorMap, c.type, c.count, nullptr), 0);
    ASSERT_GT(WriteDirectory(img), 0);
    TiffClose(img);
    WrittenTiff t;
    ASSERT_TRUE(ReadWrittenTiff(path, &t));
    EXPECT_EQ(t.Find(320)->type, kTypeShort);
    EXPECT_EQ(t.Find(320)->count, 48u);
    EXPECT_EQ(t.Find(273)->field, t.Find(320)->field + 96);
  }
  EXPECT_TRUE(reports.messages().empty()) << reports.Last();
}

}  // namespace
