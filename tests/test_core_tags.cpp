// Tag values, getters, resolutions and tag names.
#include <gtest/gtest.h>

#include "support/report_capture.h"
#include "support/tiff_builder.h"
#include "tiff/alloc.h"
#include "tiff/ifd.h"
#include "tiff/messages.h"
#include "tiff/tags.h"
#include "tiff/tiffimg.h"

namespace {

// Opens a built file and reads its first directory.
struct Dir {
  // The file is declared before img because members are initialised in declaration order and the
  // open needs its path. On destruction the body closes img first, and the file goes after it.
  TempTiff file;
  TIFFIMG* img;
  explicit Dir(const TiffBuilder& b) : file(b), img(TiffOpen(file.path(), 1)) {
    if (img) ReadIfd(img, 1);
  }
  ~Dir() { TiffClose(img); }
};

TEST(CoreTagValue, ValuesByTypeInBothOrders) {
  for (bool motorola : {false, true}) {
    SCOPED_TRACE(motorola ? "MM" : "II");
    TiffBuilder b(motorola ? TiffBuilder::kMotorola : TiffBuilder::kIntel);
    b.Prefix()
        .Ascii(305, "abc")                          // count 4, inline
        .Ascii(270, "a longer description")         // offset form
        .Shorts(330, {8, 8})                        // inline pair
        .Shorts(331, {1, 0xFFFF, 3})
        .Long(332, 0xCAFEBABE)
        .Longs(333, {5, 0x80000000u})
        .Entry(334, 5, {})                          // RATIONAL, no values
        .Entry(335, 5, {300, 1, 0xFFFFFFFFu, 7})
        .ByteEntry(336, 1, {9, 8, 7, 6, 5});
    Dir d(b);
    ASSERT_NE(d.img, nullptr);
    // Every value fetched below is freed before the next, so the live count must swing between
    // this number and one more.
    const long live = g_lib.live_tagimg;
    struct Expect {
      // The count is in units of the type, not in stored numbers: tag 335 has four LONGs but count
      // 2, since a RATIONAL is a pair.
      uint16_t tag, type, count;
      std::vector<uint32_t> values;
      std::string bytes;   // with the terminating NUL
    } cases[] = {
        {305, 2, 4, {}, std::string("abc\0\0", 5)},
        {270, 2, 21, {}, std::string("a longer description\0\0", 22)},
        {330, 3, 2, {8, 8}, ""},
        {331, 3, 3, {1, 0xFFFF, 3}, ""},
        {332, 4, 1, {0xCAFEBABE}, ""},
        {333, 4, 2, {5, 0x80000000u}, ""},
        {334, 5, 0, {}, ""},
        {335, 5, 2, {300, 1, 0xFFFFFFFFu, 7}, ""},
        {336, 1, 5, {}, std::string("\x09\x08\x07\x06\x05\0", 6)},
    };
    for (const Expect& c : cases) {
      SCOPED_TRACE(c.tag);
      ReportCapture cap;
      TAGIMG* t = GetTagValue(d.img, c.tag);
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(g_lib.live_tagimg, live + 1);
      EXPECT_EQ(t->count, c.count);
      EXPECT_EQ(t->type, c.type);
      // Types 1 and 2 come back in bytes, the numeric ones in values, and the other pointer stays
      // null. A RATIONAL without values (tag 334) still gets a non-null values pointer, so callers
      // must look at count and not at the pointer.
      if (c.bytes.empty()) {
        EXPECT_EQ(t->bytes, nullptr);
        ASSERT_NE(t->values, nullptr);
        // Numbers are widened to 32 bits whatever their type. A RATIONAL fills two slots,
        // numerator first, so tag 335 yields 300, 1, 0xFFFFFFFF, 7.
        EXPECT_EQ(std::vector<uint32_t>(t->values, t->values + c.values.size()), c.values);
      } else {
        EXPECT_EQ(t->values, nullptr);
        ASSERT_NE(t->bytes, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(t->bytes), c.count + 1u),
                  c.bytes.substr(0, c.count + 1u));
      }
      FreeTagValue(t);
      EXPECT_EQ(g_lib.live_tagimg, live);
      EXPECT_TRUE(cap.messages().empty());
    }
    // An absent tag gives null, not an empty value.
    EXPECT_EQ(GetTagValue(d.img, 999), nullptr);
  }
  FreeTagValue(nullptr);
}

// Each failure: its message, io_error, and the live count unchanged.
TEST(CoreTagValue, Failures) {
  // The entries are in ascending tag order, so entry i of the directory is tag 400 + i, which the
  // patch loop below relies on.
  TiffBuilder b;
  b.Entry(400, 6, {1})                          // SBYTE: not supported
      .Entry(401, 10, {1, 2})                   // SRATIONAL: not supported
      .Raw(402, 3, 10, 0x7FFFFFF0u)             // values far past the end
      .Raw(403, 2, 100, 0)                      // placed below, cut short
      .Raw(404, 3, 100, 0)
      .Raw(405, 4, 100, 0)
      .Raw(406, 5, 100, 0)
      .Raw(407, 1, 100, 0);
  Bytes file = b.Build();
  // Point 403-407 at the last 20 bytes of a file that ends right there.
  const uint32_t at = static_cast<uint32_t>(file.size());
  // The shortest of the five needs 100 bytes (100 BYTEs or ASCII characters), so with 20 left each
  // read starts inside the file and runs out.
  file.resize(file.size() + 20, 0x11);
  const uint32_t dir = b.Layout().ifd[0];
  for (int i = 3; i <= 7; ++i) {
    // A directory is a 2-byte count followed by 12-byte entries whose offset field is at byte 8.
    // For tag 403, i is 3 and the field is at dir + 46.
    size_t field = dir + 2 + 12 * i + 8;
    // Only the low two bytes are patched. The upper two are 0 from Raw, which holds as long as the
    // file stays under 64 KiB.
    file[field] = static_cast<uint8_t>(at);
    file[field + 1] = static_cast<uint8_t>(at >> 8);
  }
  TempTiff f(file);
  TIFFIMG* img = TiffOpen(f.path(), 1);
  ASSERT_NE(img, nullptr);
  // All eight entries are kept, even those with unsupported types or bad offsets: the directory
  // read does not judge them, only GetTagValue does.
  ASSERT_EQ(ReadIfd(img, 1), 8);
  struct Case {
    uint16_t tag;
    const char* message;
    bool sets_io_error;
  } cases[] = {
      {400, kMsgTagTypeNotSupported, false}, {401, kMsgTagTypeNotSupported, false},
      {402, kMsgBadTagStructure, true},      {403, kMsgBadTagStructure, true},
      {404, kMsgBadTagStructure, true},      {405, kMsgBadTagStructure, true},
      {406, kMsgBadTagStructure, true},      {407, kMsgBadTagStructure, true},
  };
  // Taken after ReadIfd, so the entry list is part of the baseline and only what a failed
  // GetTagValue leaves behind would show.
  const long blocks = MxLiveBlocks();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    ReportCapture cap;
    // The flag keeps its -1 from the case before, so it is reset for each one.
    g_lib.io_error = 0;
    EXPECT_EQ(GetTagValue(img, c.tag), nullptr);
    EXPECT_EQ(cap.messages(), std::vector<std::string>{c.message});
    EXPECT_EQ(g_lib.io_error, c.sets_io_error ? -1 : 0);
    EXPECT_EQ(g_lib.live_tagimg, 0);
    EXPECT_EQ(MxLiveBlocks(), blocks);
  }
  TiffClose(img);
}

TEST(CoreTags, FindGettersAndClear) {
  TiffBuilder b;
  // Tag 292 is a LONG and the others read by getters are SHORTs. Tag 305 appears twice on purpose,
  // and both entries stay in the list.
  b.Short(317, 2).Long(292, 5).Short(293, 0).Short(296, 3).Ascii(305, "one").Ascii(305, "two");
  Dir d(b);
  ASSERT_NE(d.img, nullptr);
  EXPECT_EQ(GetPredictor(d.img), 2);
  EXPECT_EQ(GetT4Options(d.img), 5u);
  EXPECT_EQ(GetT6Options(d.img), 0u);
  EXPECT_EQ(GetResolutionUnit(d.img), 3);
  TAGIMG* t = GetTagValue(d.img, 305);   // the first of two, in file order
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(reinterpret_cast<char*>(t->bytes), "one");
  FreeTagValue(t);
  // The head of the list carries tag 0xFFFF itself, so a search that did not stop before it would
  // return it as an entry.
  EXPECT_EQ(FindTag(d.img, 0xFFFF), nullptr);   // never the sentinel

  // Clearing keeps the head and links it to itself, so the handle can still be searched and
  // closed. The getters then fall back to their defaults: predictor 1, options 0, unit 2.
  ClearIfdList(d.img);
  IFDENTRY* head = d.img->ifd_list;
  EXPECT_EQ(head->next, head);
  EXPECT_EQ(head->prev, head);
  EXPECT_EQ(head->tag, 0xFFFF);
  EXPECT_EQ(head->count, 0u);
  EXPECT_EQ(GetPredictor(d.img), 1);
  EXPECT_EQ(GetT4Options(d.img), 0u);
  EXPECT_EQ(GetResolutionUnit(d.img), 2);

  TiffBuilder other;
  // Predictor 3 is answered as 1, the same as a missing tag.
  other.Short(317, 3);
  Dir e(other);
  EXPECT_EQ(GetPredictor(e.img), 1);
}

TEST(CoreTags, ReadResolution) {
  struct Case {
    const char* name;
    TiffBuilder builder;
    int16_t result;
    double x, y;   // -1: untouched
  };
  auto make = [] { return TiffBuilder(); };
  std::vector<Case> cases;
  cases.push_back({"300/1", make().Rational(282, 300, 1).Rational(283, 150, 2), 0, 300.0, 75.0});
  // A zero denominator counts as 1.0 whatever the numerator, and the read still succeeds.
  cases.push_back({"0/0", make().Rational(282, 0, 0).Rational(283, 7, 0), 0, 1.0, 1.0});
  cases.push_back({"unsigned", make().Rational(282, 0xFFFFFFFFu, 1).Rational(283, 1, 4), 0, 4294967295.0, 0.25});
  cases.push_back({"short_and_long", make().Short(282, 72).Long(283, 96), 0, 72.0, 96.0});
  // X is read first, and its failure ends the read: the valid Y is not stored.
  cases.push_back({"no_x", make().Rational(283, 5, 1), -1, -1, -1});
  // X is stored before Y is looked up, so a failed read can leave the handle half updated, here at
  // 5.0 and -1.
  cases.push_back({"no_y", make().Rational(282, 5, 1), -1, 5.0, -1});
  cases.push_back({"x_without_values", make().Entry(282, 5, {}).Rational(283, 5, 1), -1, -1, -1});
  cases.push_back({"y_short_without_values", make().Short(282, 9).Entry(283, 3, {}), -1, 9.0, -1});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dir d(c.builder);
    ASSERT_NE(d.img, nullptr);
    // No valid resolution is negative, so a remaining -1 proves that the field was not written.
    d.img->x_resolution = d.img->y_resolution = -1;
    EXPECT_EQ(ReadResolution(d.img), c.result);
    EXPECT_EQ(d.img->x_resolution, c.x);
    EXPECT_EQ(d.img->y_resolution, c.y);
    // Holds for the failing cases too: values already fetched are freed on those paths.
    EXPECT_EQ(g_lib.live_tagimg, 0);
  }
}

TEST(CoreTags, TagNames) {
  // Most cases sit on either side of a range boundary: 0x00FD and 0x00FE, 0x0155 and 0x0156,
  // 0x01FF and 0x0200, 0x0300 and 0x0301. Inside a range, an id without a name gives its hex
  // digits, as 0x010B gives "10B". Above 0x0300 the answer is "Private" apart from single known
  // ids such as 0x8298.
  const std::pair<uint16_t, const char*> cases[] = {
      {0x00FD, "Un Defined"}, {0x00FE, "NewSubfileType"}, {0x0100, "ImageWidth"},
      {0x0107, "Threshholding"}, {0x010B, "10B"}, {0x0124, "T4 Options"},
      {0x0128, "Resolution Unit"}, {0x0140, "ColorMap"}, {0x0155, "SMaxSampleValue"},
      {0x0156, "Un Defined"}, {0x01FF, "Un Defined"}, {0x0200, "JPEGProc"},
      {0x020C, "20C"}, {0x0214, "ReferenceBlackWhite"}, {0x0215, "Un Defined"},
      {0x0300, "Un Defined"}, {0x0301, "Private"}, {0x8000, "Private"},
      {0x8298, "Copyright"}, {0x8649, "Private(PhotoShop)"}, {0xFFFF, "Private"},
  };
  for (const auto& [id, name] : cases) {
    IFDENTRY e{};
    e.tag = id;
    EXPECT_STREQ(TagName(&e), name) << std::hex << id;
  }
}

}  // namespace
