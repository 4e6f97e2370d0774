// Row converters on hand-computed pixels: packed orders, the FM Towns
// classes, CMYK, 4-bit RGB, the alpha step, Predictor 2 and the index
// converters of the option word.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/decode_support.h"
#include "support/tiff_builder.h"
#include "tiff/decode/convert.h"
#include "tiff/messages.h"

namespace {

using Rgb = std::vector<uint8_t>;

// The defaults make a valid file of two 8-bit grey pixels in one uncompressed row, so a case sets
// only what it is about. A max_sample of -1 leaves that tag out, since 0 would be a value that can
// be stored.
struct Image {
  uint16_t width = 2, height = 1, spp = 1, bps = 8, photometric = 1, compression = 1;
  uint16_t fill_order = 1, predictor = 1;
  std::vector<uint32_t> extra;
  std::vector<uint32_t> colormap;
  int max_sample = -1;
  bool motorola = false;
  Bytes strip;
};

TiffBuilder Build(const Image& im) {
  TiffBuilder b(im.motorola ? TiffBuilder::kMotorola : TiffBuilder::kIntel);
  b.Short(256, im.width).Short(257, im.height);
  // BitsPerSample has one value per sample, so a four-sample image writes the depth four times.
  if (im.spp == 1) b.Short(258, im.bps);
  else b.Shorts(258, std::vector<uint32_t>(im.spp, im.bps));
  // RowsPerStrip equals the height, so the whole image is the single strip written at the end.
  b.Short(259, im.compression).Short(262, im.photometric).Short(277, im.spp).Long(278, im.height);
  // Fill order and predictor are written only when they differ from 1, so the other cases run with
  // the tags absent.
  if (im.fill_order != 1) b.Short(266, im.fill_order);
  if (im.predictor != 1) b.Short(317, im.predictor);
  if (!im.extra.empty()) b.Shorts(338, im.extra);
  if (!im.colormap.empty()) b.Shorts(320, im.colormap);
  if (im.max_sample >= 0) b.Short(281, static_cast<uint16_t>(im.max_sample));
  b.Strips({im.strip});
  return b;
}

// Literal LZW codes: Clear, bytes..., End.
Bytes LzwLiterals(const Bytes& bytes) {
  // Each byte is sent as its own root code, so the decoded bytes equal the input whatever strings
  // the decoder adds to its table. That leaves the predictor as the only step that changes them.
  std::vector<uint16_t> codes = {256};
  codes.insert(codes.end(), bytes.begin(), bytes.end());
  codes.push_back(257);
  return PackLzw(codes);
}

TEST(DecodeConvert, HandComputedPixels) {
  struct Case {
    const char* name;
    Image image;
    Rgb want;   // the first converted row
  };
  std::vector<Case> cases;
  {
    Image im;
    im.width = 10;
    im.bps = 1;
    im.strip = {0xB3, 0x7F};   // 1011 0011 01: the last 6 bits ignored
    Rgb want;
    for (int bit : {1, 0, 1, 1, 0, 0, 1, 1, 0, 1})
      for (int k = 0; k < 3; ++k) want.push_back(bit ? 255 : 0);
    cases.push_back({"bilevel_width_10", im, want});
  }
  {
    // With fill order 2 the lowest bit is the leftmost pixel, so 0x01 lights the first of eight.
    Image im;
    im.width = 8;
    im.bps = 1;
    im.fill_order = 2;
    im.strip = {0x01};
    Rgb want(24, 0);
    want[0] = want[1] = want[2] = 255;
    cases.push_back({"bilevel_fill_order_2", im, want});
  }
  {
    Image im;
    im.width = 4;
    im.bps = 2;
    im.fill_order = 2;
    im.strip = {0x1B};   // 00 01 10 11, low bits first: 3, 2, 1, 0
    cases.push_back({"two_bit_fill_order_2", im, {255, 255, 255, 170, 170, 170, 85, 85, 85, 0, 0, 0}});
  }
  {
    // Four-bit grey is scaled by 17 to reach 255 at 15: nibbles 2 and 1 give 34 and 17.
    Image im;
    im.bps = 4;
    im.strip = {0x21};
    cases.push_back({"grey4_high_nibble_first", im, {34, 34, 34, 17, 17, 17}});
  }
  {
    // The same byte as the case before, but fill order 2 does more than swap the nibbles: 4-bit
    // grey data then takes its colours from a fixed 16-entry palette.
    Image im;
    im.bps = 4;
    im.fill_order = 2;
    im.strip = {0x21};
    // Towns 16 colours: index 1 (0, 0, 127), then index 2 (127, 0, 0).
    cases.push_back({"towns16_low_nibble_first", im, {0, 0, 127, 127, 0, 0}});
  }
  for (bool motorola : {false, true}) {
    Image im;
    im.bps = 16;
    // The maximum sample value of 0x7FFF goes with the 15-bit pixel layout, five bits a colour.
    im.max_sample = 0x7FFF;
    im.motorola = motorola;
    im.width = 3;
    // 0x7FFF, 0x001F, 0x8000 | green 1 (bit 15 ignored).
    uint16_t px[3] = {0x7FFF, 0x001F, 0x8400};
    for (uint16_t v : px) {
      if (motorola) im.strip.insert(im.strip.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
      else im.strip.insert(im.strip.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
    }
    cases.push_back({motorola ? "towns32k_motorola" : "towns32k_intel", im,
                     {255, 255, 255, 0, 0, 255, 0, 8, 0}});
  }
  {
    Image im;
    im.spp = 4;
    im.photometric = 5;
    im.width = 1;
    // Black is added to each ink and the sum is held at 255 before it is inverted: 200 + 100 gives
    // 0, and 0 + 100 gives 155. Without the limit the first channel would wrap around.
    im.strip = {200, 0, 0, 100};
    cases.push_back({"cmyk_clamped", im, {0, 155, 155}});
  }
  {
    Image im;
    im.spp = 3;
    im.photometric = 5;
    im.width = 2;
    im.strip = {10, 20, 30, 200, 0, 255};   // three samples: black is 0
    cases.push_back({"cmy_three_samples", im, {245, 235, 225, 55, 255, 0}});
  }
  {
    Image im;
    im.spp = 3;
    im.bps = 4;
    im.photometric = 2;
    // The second pixel starts in the middle of the second byte, so a converter that began each
    // pixel on a byte boundary would lose the 4. Each nibble is scaled by 17.
    im.strip = {0x12, 0x34, 0x56};   // two packed 12-bit pixels
    cases.push_back({"rgb4_packed", im, {17, 34, 51, 68, 85, 102}});
  }
  {
    Image im;
    im.spp = 4;
    im.bps = 4;
    im.photometric = 2;
    im.extra = {2};
    // Alpha is applied to the 4-bit samples, rounding down, before they are scaled: 8 * 5 / 15 is
    // 2, shown as 34. Scaling first would give 136 * 5 / 15 = 45. The samples 15 and 4 become 5
    // and 1, shown as 85 and 17.
    im.strip = {0xF8, 0x45, 0xF8, 0x4F};   // alpha 5, then opaque
    cases.push_back({"rgba4_alpha", im, {85, 34, 17, 255, 136, 68}});
  }
  for (uint16_t kind : {1, 2}) {
    // Associated alpha is in the samples already (shown as stored over
    // black); unassociated alpha is multiplied in: v x a / 255.
    Image im;
    im.spp = 4;
    im.photometric = 2;
    im.extra = {kind};
    // Both pixels have the same colour, and the second is opaque, so it must come out unchanged
    // for either kind. For the first, 200 * 128 / 255 rounds down to 100.
    im.strip = {200, 100, 50, 128, 200, 100, 50, 255};
    if (kind == 1) cases.push_back({"rgba_associated", im, {200, 100, 50, 200, 100, 50}});
    else cases.push_back({"rgba_unassociated", im, {100, 50, 25, 200, 100, 50}});
    // The same Image is turned into grey plus alpha. The extra sample kind set above stays in
    // force, and the case already pushed holds its own copy.
    im.spp = 2;
    im.photometric = 1;
    im.strip = {200, 128, 200, 255};
    if (kind == 1) cases.push_back({"grey_associated", im, {200, 200, 200, 200, 200, 200}});
    else cases.push_back({"grey_unassociated", im, {100, 100, 100, 200, 200, 200}});
  }
  {
    Image im;
    im.width = 3;
    im.compression = 5;
    im.predictor = 2;
    // Each sample is the sum of the differences so far, modulo 256: 10, then 15, then 15 + 251 =
    // 266, which wraps to 10.
    im.strip = LzwLiterals({10, 5, 251});
    cases.push_back({"predictor_8bit", im, {10, 10, 10, 15, 15, 15, 10, 10, 10}});
  }
  {
    Image im;
    im.bps = 4;
    im.compression = 5;
    im.predictor = 2;
    // The differences are per nibble and wrap at 16: 15, then 15 + 1 = 0. Adding whole bytes would
    // leave 0xF1 as it is and show 17 for the second pixel.
    im.strip = LzwLiterals({0xF1});
    cases.push_back({"predictor_4bit", im, {255, 255, 255, 0, 0, 0}});
  }
  {
    Image im;
    im.spp = 2;
    im.extra = {2};
    im.compression = 5;
    im.predictor = 2;
    // Grey 100 alpha 255, then grey 200 alpha 51: stored as differences.
    im.strip = LzwLiterals({100, 255, 100, static_cast<uint8_t>(51 - 255)});
    cases.push_back({"grey_alpha_predictor", im, {100, 100, 100, 40, 40, 40}});
  }
  for (const Case& c : cases) {
    TempTiff f(Build(c.image));
    DecodedImage d = DecodeOurs(f.path());
    // The last report is added to the failure text, guarded because back() on an empty list is
    // undefined.
    ASSERT_EQ(d.result, 0) << c.name << (d.reports.empty() ? "" : ": " + d.reports.back());
    ASSERT_FALSE(d.rgb.empty()) << c.name;
    EXPECT_EQ(d.rgb[0], c.want) << c.name;
  }
}

TEST(DecodeConvert, TownsTwoHundredFiftySixColours) {
  // Built by hand, not through Build, because the tags around the pixels decide the outcome: an
  // 8-bit image from Build with the same photometric value comes out grey, while this one gets
  // palette colours.
  TiffBuilder b;
  Bytes px = {0xFF, 0x24, 0x01};
  b.Short(256, 3).Short(257, 1).Short(258, 8).Short(259, 1).Short(262, 1).Long(254, 0);
  b.Rational(282, 75, 1).Rational(283, 75, 1);
  // The strip is placed at a fixed offset of 512, so its offset and byte count are written
  // directly. Both must agree with the Blob call and the three bytes of px.
  b.Long(278, 1).Long(279, 3).Raw(273, 4, 1, 512);
  b.Blob(px, 512);
  TempTiff f(b);
  DecodedImage d = DecodeOurs(f.path());
  ASSERT_EQ(d.result, 0);
  ASSERT_EQ(d.rgb.size(), 1u);
  // A pixel holds two 3-bit fields above a 2-bit blue. 0x24 is 001 001 00, so red and green are
  // both 1 of 7 and show as 63. 0x01 is blue 1 of 3 and shows as 127.
  EXPECT_EQ(d.rgb[0], (Rgb{255, 255, 255, 63, 63, 0, 0, 0, 127}));
}

TEST(DecodeConvert, IndexConvertersOfTheOptionWord) {
  struct Case {
    const char* name;
    Image image;
    // Each flag asks for raw indices at one depth: 0x01 for 1 bit, 0x02 for 2, 0x08 for 4 and 0x10
    // for 8. The index is then repeated in all three output bytes without scaling.
    uint16_t flags;
    Rgb want;
  };
  std::vector<Case> cases;
  {
    Image im;
    im.bps = 1;
    im.strip = {0x80};
    cases.push_back({"bilevel", im, 0x01, {1, 1, 1, 0, 0, 0}});
  }
  {
    Image im;
    im.bps = 2;
    // The top four bits are 10 11, so the indices are 2 and 3. As grey they would be scaled to 170
    // and 255.
    im.strip = {0xB0};
    cases.push_back({"two_bit", im, 0x02, {2, 2, 2, 3, 3, 3}});
  }
  {
    Image im;
    im.bps = 4;
    im.strip = {0x21};
    cases.push_back({"four_bit", im, 0x08, {2, 2, 2, 1, 1, 1}});
  }
  {
    Image im;
    im.strip = {200, 7};
    cases.push_back({"eight_bit", im, 0x10, {200, 200, 200, 7, 7, 7}});
  }
  {
    Image im;
    im.strip = {200, 7};
    cases.push_back({"other_bit_keeps_colour", im, 0x01, {200, 200, 200, 7, 7, 7}});
  }
  for (const Case& c : cases) {
    TempTiff f(Build(c.image));
    DecodedImage d = DecodeOurs(f.path(), c.flags);
    ASSERT_EQ(d.result, 0) << c.name;
    EXPECT_EQ(d.rgb[0], c.want) << c.name;
  }
}

TEST(DecodeConvert, ExtraSamplesRules) {
  struct Case {
    std::vector<uint32_t> extra;
    bool accepted;
  };
  // Two extra samples pass when both are of kind 2 but not as {1, 1} or {0, 2}, while a single
  // extra sample of kind 0 is accepted.
  const Case cases[] = {{{2, 2}, true}, {{1, 1}, false}, {{0, 2}, false}, {{0}, true}};
  for (const Case& c : cases) {
    Image im;
    // Three colour samples plus the extra ones. The strip below then needs two pixels of that many
    // bytes, or the case would test a short strip instead.
    im.spp = static_cast<uint16_t>(3 + c.extra.size());
    im.photometric = 2;
    im.extra = c.extra;
    im.strip = Bytes(2 * im.spp, 0);
    TempTiff f(Build(im));
    DecodedImage d = DecodeOurs(f.path());
    EXPECT_EQ(d.result == 0, c.accepted) << c.extra.size() << " values, first " << c.extra[0];
    if (!c.accepted) {
      // Exactly one report: a refusal must not be followed by a second message from a later step
      // of the load.
      ASSERT_EQ(d.reports.size(), 1u);
      EXPECT_EQ(d.reports.back(), kMsgTiffFormatNotSupported);
    }
  }
}

TEST(DecodeConvert, ClassesWithoutAConverterSayWhich) {
  // The converter choice itself reports, so every caller (the display and
  // the two-pass pre-scan) refuses with one message.
  for (uint16_t photometric : {6, 8}) {
    Image im;
    im.spp = 3;
    im.photometric = photometric;
    // Two pixels of three 8-bit samples, a complete strip, so the photometric value is the only
    // reason left to refuse the image.
    im.strip = Bytes(6, 0);
    TempTiff f(Build(im));
    DecodedImage d = DecodeOurs(f.path());
    EXPECT_EQ(d.result, -1);
    ASSERT_EQ(d.reports.size(), 1u) << photometric;
    EXPECT_EQ(d.reports[0], "この形式のTIFFには対応していません(Photometric=" + std::to_string(photometric) + ")");
  }
}

}  // namespace
