// The writer, driven by a program of setter calls read from the input, and
// the reader over what it wrote.
//
// Input: byte 0 picks the open options (bit 0 Motorola order, bits 1-2 none,
// the directory at the end, behind the header, or both; bit 3 reopen the
// result for update and run the rest of the program on it; bit 4 the next
// byte + 1 names an allocation of the program that fails). Then up to 64
// operations, each an opcode byte and its arguments (little-endian).
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz/harness.h"
#include "fuzz/harness_internal.h"
#include "tiff/alloc.h"
#include "tiff/decode/strip_table.h"
#include "tiff/report.h"
#include "tiff/tags.h"
#include "tiff/write/writer.h"

namespace {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool empty() const { return p_ >= end_; }
  uint8_t U8() { return p_ < end_ ? *p_++ : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
  uint32_t U32() { return U16() | static_cast<uint32_t>(U16()) << 16; }
  // Length byte, then that many bytes (what is missing is zero).
  std::string Text() {
    size_t n = U8();
    std::string s;
    for (size_t i = 0; i < n && !empty(); ++i) s += static_cast<char>(U8());
    return s;
  }
  // n bytes for a value array: what the input still holds, the rest zero.
  std::vector<uint8_t> Bytes(size_t n) {
    std::vector<uint8_t> v(n ? n : 1, 0);
    size_t take = std::min<size_t>(n, static_cast<size_t>(end_ - p_));
    if (take) std::memcpy(v.data(), p_, take);
    p_ += take;
    return v;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

size_t TypeSize(uint16_t type) {
  switch (type) {
    case 3: case 8: return 2;
    case 4: case 9: case 11: return 4;
    case 5: case 10: case 12: return 8;
    default: return 1;
  }
}

void RunOps(TIFFIMG* img, Input& in, int max_ops) {
  for (int n = 0; n < max_ops && !in.empty(); ++n) {
    uint8_t op = in.U8();
    switch (op % 20) {
      case 0: { uint16_t w = in.U16(); SetImageSize(img, w, in.U16()); break; }
      case 1: {
        // Each setter call writes a new BitsPerSample block of spp values,
        // one write call each: mostly a few samples, sometimes any number.
        uint16_t bps = in.U16(), spp = in.U16();
        if (!(spp & 0x8000)) spp &= 7;
        SetSampleLayout(img, bps, spp, in.U16());
        break;
      }
      case 2: SetPlanarConfig(img, in.U16()); break;
      case 3: SetPhotometric(img, in.U16()); break;
      case 4: SetCompression(img, in.U16()); break;
      case 5: SetSoftware(img, in.Text().c_str()); break;
      case 6: SetHostComputer(img, in.Text().c_str()); break;
      case 7: SetArtist(img, in.Text().c_str()); break;
      case 8: {
        if (in.U8() & 1) SetDateTime(img, nullptr);
        else SetDateTime(img, in.Text().c_str());
        break;
      }
      case 9: {
        double x = in.U16() / 4.0, y = in.U16() / 4.0;
        SetResolution(img, x, y, in.U16());
        break;
      }
      case 10: {
        int16_t cls = static_cast<int8_t>(in.U8());
        uint16_t w = in.U16();
        SetImageClass(img, cls, w, in.U16());
        break;
      }
      case 11: PrepareColormap(img); break;
      case 12: {
        // As many triplets as the entry asks for, or 256 when SetColormap
        // still has to make the map (it then holds 2^bits_per_sample <= 256).
        IFDENTRY* e = FindTag(img, kTagColorMap);
        size_t triplets = std::max<size_t>(e ? e->count / 3 : 0, 256);
        std::vector<uint8_t> rgb = in.Bytes(triplets * 3);
        SetColormap(img, rgb.data());
        break;
      }
      case 13: case 14: {
        uint16_t tag = in.U16();
        // Mostly small counts: every value of a block is one write call.
        uint8_t t = in.U8();
        uint16_t type = (t & 0x7F) % 14;
        uint32_t count = (t & 0x80) ? in.U32() % 70000 : in.U16() % 300;
        std::vector<uint8_t> values = in.Bytes(count * TypeSize(type) + 8);
        SetTag(img, tag, type, count, op % 20 == 14 ? nullptr : values.data());
        break;
      }
      case 15: UpdateStandardTags(img); break;
      case 16: WriteDirectory(img); break;
      case 17: PrepareStrips(img); break;
      case 18: img->rows_per_strip = in.U32(); break;
      case 19: img->fill_order = in.U16(); img->new_subfile_type = in.U32(); break;
    }
  }
}

}  // namespace

int FuzzWriter(const uint8_t* data, size_t size) {
  FuzzSetUp();
  fuzz::Watch watch("writer");
  Input in(data, size);
  uint8_t how = in.U8();
  static const uint16_t kPlace[4] = {0, kOpenDirAtEnd, kOpenDirAfterHeader,
                                     kOpenDirAtEnd | kOpenDirAfterHeader};
  uint16_t mode = static_cast<uint16_t>(2 | kPlace[(how >> 1) & 3] | (how & 1 ? kOpenMotorola : 0));
  std::string out = fuzz::WorkDir() + "/out.tif";
  if (TIFFIMG* img = TiffOpen(out.c_str(), mode)) {
    if (how & 0x10) MxFailAllocation(in.U8() + 1);
    RunOps(img, in, (how & 8) ? 32 : 64);
    TiffClose(img);
    MxFailAllocation(0);
  }
  if ((how & 8) && !in.empty()) {
    if (TIFFIMG* img = TiffOpen(out.c_str(), 3)) {
      RunOps(img, in, 32);
      TiffClose(img);
    }
  }
  TiffInfo(out.c_str(), 2);
  fuzz::RemoveFile(out);
  return watch.Finish();
}
