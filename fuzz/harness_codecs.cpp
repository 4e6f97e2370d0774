// The codec fuzz entry (fuzz_codecs, and the replay in the tests). One
// input is a 5-byte header and the stored bytes:
//   byte 0      codec: 0 fax, 1 Deflate (+ Predictor 2, narrowing), 2 JPEG, 3 YCbCr, 4 12-bit
//   bytes 1-2   width - 1, little-endian, modulo 2048
//   byte 3      rows, modulo 65
//   byte 4      flags of the codec:
//     fax       bits 0-1 coding (0 1-D, 1 2-D, 2-3 Group 4), 2 LSB first, 3 aligned rows, 4 white as 1
//     Deflate   bit 0 Predictor 2, 1 16-bit samples, 2 big-endian, bits 3-4 samples per pixel - 1
//     JPEG      bit 0 three samples, 1 YCbCr; the next two bytes (little-endian) are the
//               length of the tables that follow
//     YCbCr     bits 0-1 and 2-3 horizontal and vertical subsampling (1, 2, 4, 4), 4 a studio range
// Besides the sanitizers it checks that no allocator block is left and that
// a status never claims more rows than were asked for.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/harness_codecs.h"
#include "tiff/alloc.h"
#include "tiff/decode/modern/deflate.h"
#include "tiff/decode/modern/fax.h"
#include "tiff/decode/modern/jpeg.h"
#include "tiff/decode/modern/predictor.h"
#include "tiff/decode/modern/samples.h"
#include "tiff/decode/modern/ycbcr.h"

namespace {

void Fail(const char* what) {
  std::fprintf(stderr, "fuzz(codecs): %s\n", what);
  std::abort();
}

}  // namespace

int FuzzCodecs(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint8_t codec = data[0] % 5, flags = data[4];
  const uint32_t width = (static_cast<uint32_t>(data[1] | data[2] << 8) % 2048) + 1;
  const uint32_t rows = data[3] % 65;
  std::span<const uint8_t> in(data + 5, size - 5);
  const long live = MxLiveBlocks();
  switch (codec) {
    case 0: {
      FaxParams p;
      p.width = width;
      p.rows = rows;
      const uint8_t coding = flags & 3;
      p.coding = coding == 0 ? FaxCoding::kGroup3OneD : coding == 1 ? FaxCoding::kGroup3TwoD : FaxCoding::kGroup4;
      p.lsb_first = flags & 4;
      p.rows_byte_aligned = flags & 8;
      p.white_is_one = flags & 16;
      std::vector<uint8_t> out(static_cast<size_t>(rows) * ((width + 7) / 8));
      const FaxResult r = DecodeFax(p, in, out);
      if (r.rows_done > rows || (r.status == CodecStatus::kOk && r.rows_done != rows)) Fail("fax row count");
      break;
    }
    case 1: {
      const uint16_t bits = (flags & 2) ? 16 : 8, spp = static_cast<uint16_t>(((flags >> 3) & 3) + 1);
      const size_t row_bytes = static_cast<size_t>(width) * spp * bits / 8;
      std::vector<uint8_t> out(row_bytes * rows), narrow(static_cast<size_t>(width) * spp);
      const InflateResult r = InflateStrip(in, out);
      if (r.produced > out.size()) Fail("inflate produced");
      for (uint32_t y = 0; y < rows; ++y) {
        std::span<uint8_t> row(out.data() + y * row_bytes, row_bytes);
        if (flags & 1) UndoHorizontalDifferencing(row, width, spp, bits, flags & 4);
        if (bits == 16) NarrowSixteen(row, narrow.size(), flags & 4, narrow);
      }
      break;
    }
    case 2: {
      if (in.size() < 2) break;
      const size_t asked = static_cast<size_t>(in[0] | in[1] << 8);
      const size_t tables = asked < in.size() - 2 ? asked : in.size() - 2;
      JpegParams p;
      p.width = width;
      p.rows = rows;
      p.max_stream_rows = 64;
      p.samples = (flags & 1) ? 3 : 1;
      p.ycbcr = (flags & 3) == 3;
      std::vector<uint8_t> out(static_cast<size_t>(width) * p.samples * rows);
      const JpegResult r = DecodeJpeg(p, in.subspan(2, tables), in.subspan(2 + tables), out);
      if (r.rows_done > rows || (r.status == CodecStatus::kOk && r.rows_done != rows)) Fail("jpeg row count");
      break;
    }
    case 3: {
      static const uint8_t kSub[4] = {1, 2, 4, 4};
      YCbCrParams p;
      p.width = width;
      p.rows = rows;
      p.sub_h = kSub[flags & 3];
      p.sub_v = kSub[(flags >> 2) & 3];
      if (flags & 16) {
        const float ref[6] = {16, 235, 128, 240, 128, 240};
        for (int i = 0; i < 6; ++i) p.reference[i] = ref[i];
      }
      YCbCrTables t;
      BuildYCbCrTables(p, &t);
      std::vector<uint8_t> out(static_cast<size_t>(width) * 3 * rows);
      YCbCrToRgb(p, t, in, out);
      break;
    }
    default: {
      std::vector<uint8_t> out(static_cast<size_t>(width) * rows);
      NarrowTwelve(in, out.size(), out);
      break;
    }
  }
  if (MxLiveBlocks() != live) Fail("allocator block left");
  return 0;
}
