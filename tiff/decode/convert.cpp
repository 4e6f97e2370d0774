// Row converters: decoded source rows to red, green, blue bytes through the
// image's lookup tables. All per-pixel work is masks, additions and table
// lookups; the choices (nibble order, alpha step, converter) are made once
// per load by PickRowConverter, the bit order of packed rows once per row.
#include "tiff/decode/convert.h"

#include <cstring>

#include "tiff/alloc.h"
#include "tiff/classify.h"
#include "tiff/decode/strips.h"
#include "tiff/errors.h"
#include "tiff/messages.h"
#include "tiff/tags.h"
#include "tiff/values.h"

namespace {

constexpr uint8_t kRamp5[32] = {0,   8,   16,  24,  32,  41,  49,  57,  65,  74,  82,
                                90,  98,  106, 115, 123, 131, 139, 148, 156, 164, 172,
                                180, 189, 197, 205, 213, 222, 230, 238, 246, 255};

uint32_t Width(const TIFFIMG* img) { return img->image_width; }

bool HaveClut(const TIFFIMG* img) { return img->clut_red && img->clut_green && img->clut_blue; }

// A row whose tables are missing (their builder failed) comes out black.
bool BlackRowWithoutTables(const TIFFIMG* img, uint8_t* out) {
  if (HaveClut(img)) return false;
  std::memset(out, 0, static_cast<size_t>(Width(img)) * 3);
  return true;
}

inline void LookUp(const TIFFIMG* img, uint32_t v, uint8_t* out) {
  out[0] = static_cast<uint8_t>(img->clut_red[v]);
  out[1] = static_cast<uint8_t>(img->clut_green[v]);
  out[2] = static_cast<uint8_t>(img->clut_blue[v]);
}

inline void Index(uint32_t v, uint8_t* out) { out[0] = out[1] = out[2] = static_cast<uint8_t>(v); }

// The alpha step against a black background: v x a / (range - 1), so an
// opaque pixel keeps its value. Associated alpha (1) was multiplied in by the
// writer already: over black such a sample is its own value. The result's
// low byte is what callers use.
inline uint16_t Alpha(uint32_t v, uint32_t a) {
  if (g_lib.alpha_step != 2) return static_cast<uint16_t>(v);
  uint32_t top = g_lib.sample_range ? g_lib.sample_range - 1u : 0xFFFFu;
  if (top == 0) return 0;
  return static_cast<uint16_t>(v * a / top);
}

// Packed pixels below one byte: shift of pixel i within its byte.
inline bool LsbFirst(const TIFFIMG* img) { return img->fill_order == kFillLsbFirst; }

// Nibble shifts from the nibble order chosen at pick time.
inline void NibbleShifts(unsigned* first, unsigned* second) {
  bool high_first = g_lib.first_nibble != LowNibble;
  *first = high_first ? 4 : 0;
  *second = high_first ? 0 : 4;
}

// Values of the 4-bit pixels of a row, Predictor 2 undone with 4-bit sums.
template <typename Emit>
void ForEachNibble(const TIFFIMG* img, const uint8_t* raw, Emit emit) {
  unsigned s1, s2;
  NibbleShifts(&s1, &s2);
  const uint32_t w = Width(img);
  const bool pred = img->predictor_on == 1;
  uint32_t sum = 0;
  for (uint32_t x = 0; x < w; ++x) {
    uint8_t b = raw[x >> 1];
    uint32_t v = (b >> ((x & 1) ? s2 : s1)) & 0x0F;
    if (pred) {
      sum = (sum + v) & 0x0F;
      v = sum;
    }
    emit(x, v);
  }
}

template <typename Emit>
void ForEachBit(const TIFFIMG* img, const uint8_t* raw, Emit emit) {
  const uint32_t w = Width(img);
  const bool lsb = LsbFirst(img);
  for (uint32_t x = 0; x < w; ++x) {
    uint8_t b = raw[x >> 3];
    uint32_t v = lsb ? (b >> (x & 7)) & 1 : (b >> (7 - (x & 7))) & 1;
    emit(x, v);
  }
}

template <typename Emit>
void ForEachTwoBit(const TIFFIMG* img, const uint8_t* raw, Emit emit) {
  const uint32_t w = Width(img);
  const bool lsb = LsbFirst(img);
  for (uint32_t x = 0; x < w; ++x) {
    uint8_t b = raw[x >> 2];
    unsigned k = (x & 3) * 2;
    uint32_t v = lsb ? (b >> k) & 3 : (b >> (6 - k)) & 3;
    emit(x, v);
  }
}

// 8-bit index (and alpha) pixels, Predictor 2 undone with 8-bit sums.
template <typename Emit>
void ForEachByte(const TIFFIMG* img, const uint8_t* raw, Emit emit) {
  const uint32_t w = Width(img);
  const StripInfo* si = img->strip_info;
  const bool extra = si->extra_samples != 0 && si->bytes_per_pixel > 1;
  const uint32_t step = extra ? si->bytes_per_pixel : 1;
  const bool pred = img->predictor_on == 1;
  if (!pred) {
    for (uint32_t x = 0; x < w; ++x, raw += step) emit(x, raw[0], extra ? raw[1] : 0xFFu);
    return;
  }
  uint8_t v = 0, a = 0;
  for (uint32_t x = 0; x < w; ++x, raw += step) {
    v = static_cast<uint8_t>(v + raw[0]);
    // The alpha sample was differenced like the index: its sum is undone too.
    if (extra) a = static_cast<uint8_t>(a + raw[1]);
    emit(x, v, extra ? a : 0xFFu);
  }
}

// Predictor 2 undone and looked up, without an alpha step: three running
// sums kept in registers (a sum's low byte is the sample), every lookup off
// their chain. The alpha sample of a wider pixel is not looked at.
inline __attribute__((always_inline)) void RgbPredicted(const uint8_t* raw, uint8_t* out, uint32_t w,
                                                        uint32_t step, const uint16_t* cr, const uint16_t* cg,
                                                        const uint16_t* cb) {
  uint32_t r = 0, g = 0, b = 0;
  for (uint32_t x = 0; x < w; ++x, raw += step, out += 3) {
    r += raw[0];
    g += raw[1];
    b += raw[2];
    out[0] = static_cast<uint8_t>(cr[r & 0xFF]);
    out[1] = static_cast<uint8_t>(cg[g & 0xFF]);
    out[2] = static_cast<uint8_t>(cb[b & 0xFF]);
  }
}

}  // namespace

uint8_t HighNibble(uint8_t v) { return static_cast<uint8_t>(v >> 4); }
uint8_t LowNibble(uint8_t v) { return static_cast<uint8_t>(v & 0x0F); }

void ConvertBilevel(TIFFIMG* img, const uint8_t* raw, uint8_t* out) {
  if (BlackRowWithoutTables(img, out)) return;
  uint8_t colour[2][3];
  LookUp(img, 0, colour[0]);
  LookUp(img, 1, colour[1]);
  const uint32_t w = Width(img);
  const bool lsb = LsbFirst(img);
  // Four pixels at a time: the 12 output bytes of every nibble, in the
  // order the bits are read.
  uint8_t quad[16][12];
  for (unsigned n = 0; n < 16; ++n)
    for (unsigned k = 0; k < 4; ++k) {
      unsigned bit = lsb ? (n >> k) & 1 : (n >> (3 - k)) & 1;
      std::memcpy(&quad[n][3 * k], colour[bit], 3);
    }
  uint32_t x = 0;
  for (; x + 8 <= w; x += 8, out += 24) {
    uint8_t b = raw[x >> 3];
    unsigned first = lsb ? b & 0x0F : b >> 4;
    unsigned second = lsb ? b >> 4 : b & 0x0F;
    std::memcpy(out, quad[first], 12);
    std::memcpy(out + 12, quad[second], 12);
  }
  for (; x < w; ++x, out += 3) {
    uint8_t b = raw[x >> 3];
    unsigned bit = lsb ? (b >> (x & 7)) & 1 : (b >> (7 - (x & 7))) & 1;
    std::memcpy(out, colour[bit], 3);
  }
}

void ConvertTwoBit(TIFFIMG* img, const uint8_t* raw, uint8_t* out) {
  if (BlackRowWithoutTables(img, out)) return;
  uint8_t colour[4][3];
  for (uint32_t i = 0; i < 4; ++i) LookUp(img, i, colour[i]);
  ForEachTwoBit(img, raw, [&](uint32_t x, uint32_t v) { std::memcpy(out + 3 * x, colour[v], 3); });
}

void ConvertFourBit(TIFFIMG* img, const uint8_t* raw, uint8_t* out) {
  if (BlackRowWithoutTables(img, out)) return;
  uint8_t colour[16][3];
  for (uint32_t i = 0; i < 16; ++i) LookUp(img, i, colour[i]);
  ForEachNibble(img, raw, [&](uint32_t x, uint32_t v) { std::memcpy(out + 3 * x, colour[v], 3); });
}

void ConvertEightBit(TIFFIMG* img, const uint8_t* raw, uint8_t* out) {
  if (BlackRowWithoutTables(img, out)) return;
  const uint16_t* r = img->clut_red;
  const uint16_t* g = img->clut_green;
  const uint16_t* b = img->clut_blue;
  const bool alpha = g_lib.alpha_step != 0 && img->strip_info->extra_samples != 0;
  ForEachByte(img, raw, [&](uint32_t x, uint32_t v, uint32_t a) {
    uint8_t* o = out + 3 * x;
    if (!alpha) {
      o[0] = static_cast<uint8_t>(r[v]);
      o[1] = static_cast<uint8_t>(g[v]);
      o[2] = static_cast<uint8_t>(b[v]);
      return;
    }
    o[0] = static_cast<uint8_t>(Alpha(static_cast<uint8_t>(r[v]), a));
    o[1] = static_cast<uint8_t>(Alpha(static_cast<uint8_t>(g[v]), a));
    o[2] = static_cast<uint8_t>(Alpha(static_cast<uint8_t>(b[v]), a));
  });
}

void ConvertRgb(TIFFIMG* img, const uint8_t* raw, uint8_t* out) {
  if (BlackRowWithoutTables(img, out)) return;
  const uint16_t* cr = img->clut_red;
  const uint16_t* cg = img->clut_green;
  const uint16_t* cb = img->clut_blue;
  const StripInfo* si = img->strip_info;
  const uint32_t w = Width(img);
  const bool extra = si->extra_samples != 0 && si->bytes_per_pixel >= 4;
  const uint32_t step = extra ? si->bytes_per_pixel : 3;
  const bool alpha = extra && g_lib.alpha_step != 0;
  if (!alpha) {
    if (img->predictor_on != 1) {
      for (uint32_t x = 0; x < w; ++x, raw += step, out += 3) {
        out[0] = static_cast<uint8_t>(cr[raw[0]]);
        out[1] = static_cast<uint8_t>(cg[raw[1]]);
        out[2] = static_cast<uint8_t>(cb[raw[2]]);
      }
    } else if (step == 3) {
      RgbPredicted(raw, out, w, 3, cr, cg, cb);
    } else {
      RgbPredicted(raw, out, w, step, cr, cg, cb);
    }
    return;
  }
  const bool pred = img->predictor_on == 1;
  uint8_t sr = 0, sg = 0, sb = 0, sa = 0;
  for (uint32_t x = 0; x < w; ++x, raw += step, out += 3) {
    uint8_t r = raw[0], g = raw[1], b = raw[2], a = extra ? raw[3] : 0xFF;
    if (pred) {
      r = sr = static_cast<uint8_t>(sr + r);
      g = sg = static_cast<uint8_t>(sg + g);
      b = sb = static_cast<uint8_t>(sb + b);
      if (extra) a = sa = static_cast<uint8_t>(sa + a);
    }
    uint32_t vr = r, vg = g, vb = b;
    if (alpha) {
      vr = static_cast<uint8_t>(Alpha(vr, a));
      vg = static_cast<uint8_t>(Alpha(vg, a));
      vb = static_cast<uint8_t>(Alpha(vb, a));
    }
    out[0] = static_cast<uint8_t>(cr[vr]);
    out[1] = static_cast<uint8_t>(cg[vg]);
    out[2] = static_cast<uint8_t>(cb[vb]);
  }
}

void ConvertRgbFourBit(TIFFIMG* img, const uint8_t* raw, uint8_t* out) {
  if (BlackRowWithoutTables(img, out)) return;
  unsigned s1, s2;
  NibbleShifts(&s1, &s2);
  const uint32_t w = Width(img);
  const uint32_t spp = img->samples_per_pixel;
  const bool alpha = spp >= 4 && img->strip_info->extra_samples != 0 && g_lib.alpha_step != 0;
  auto nibble = [&](uint64_t k) -> uint32_t {
    uint8_t b = raw[k >> 1];
    return (b >> ((k & 1) ? s2 : s1)) & 0x0F;
  };
  for (uint32_t x = 0; x < w; ++x, out += 3) {
    // Samples are packed: pixel x starts at nibble x * spp.
    uint64_t k = static_cast<uint64_t>(x) * spp;
    uint32_t r = nibble(k), g = nibble(k + 1), b = nibble(k + 2);
    if (alpha) {
      uint32_t a = nibble(k + 3);
      r = static_cast<uint8_t>(Alpha(r, a));
      g = static_cast<uint8_t>(Alpha(g, a));
      b = static_cast<uint8_t>(Alpha(b, a));
    }
    // Each 4-bit level widened to eight bits (x 17) before the lookup.
    out[0] = static_cast<uint8_t>(img->clut_red[(r & 0x0F) * 17]);
    out[1] = static_cast<uint8_t>(img->clut_green[(g & 0x0F) * 17]);
    out[2] = static_cast<uint8_t>(img->clut_blue[(b & 0x0F) * 17]);
  }
}

void ConvertCmyk(TIFFIMG* img, const uint8_t* raw, uint8_t* out) {
  const uint16_t* inv = img->invert_table;
  const uint32_t w = Width(img);
  if (!inv) {
    std::memset(out, 0, static_cast<size_t>(w) * 3);
    return;
  }
  const uint32_t step = img->strip_info->bytes_per_pixel;
  const bool has_black = step >= 4;
  const bool pred = img->predictor_on == 1;
  uint8_t sc = 0, sm = 0, sy = 0, sk = 0;
  for (uint32_t x = 0; x < w; ++x, raw += step, out += 3) {
    uint8_t c = raw[0], m = raw[1], y = raw[2], k = has_black ? raw[3] : 0;
    if (pred) {
      c = sc = static_cast<uint8_t>(sc + c);
      m = sm = static_cast<uint8_t>(sm + m);
      y = sy = static_cast<uint8_t>(sy + y);
      k = sk = static_cast<uint8_t>(sk + k);
    }
    uint32_t r = c + k, g = m + k, b = y + k;
    out[0] = static_cast<uint8_t>(inv[r > 255 ? 255 : r]);
    out[1] = static_cast<uint8_t>(inv[g > 255 ? 255 : g]);
    out[2] = static_cast<uint8_t>(inv[b > 255 ? 255 : b]);
  }
}

void ConvertTowns32K(TIFFIMG* img, const uint8_t* raw, uint8_t* out) {
  const uint32_t w = Width(img);
  const bool motorola = img->byte_order == kOrderMotorola;
  for (uint32_t x = 0; x < w; ++x, raw += 2, out += 3) {
    uint32_t v = motorola ? (raw[0] << 8) | raw[1] : (raw[1] << 8) | raw[0];
    out[0] = kRamp5[(v >> 5) & 31];
    out[1] = kRamp5[(v >> 10) & 31];
    out[2] = kRamp5[v & 31];
  }
}

void IndexBilevel(TIFFIMG* img, const uint8_t* raw, uint8_t* out) {
  ForEachBit(img, raw, [&](uint32_t x, uint32_t v) { Index(v, out + 3 * x); });
}

void IndexTwoBit(TIFFIMG* img, const uint8_t* raw, uint8_t* out) {
  ForEachTwoBit(img, raw, [&](uint32_t x, uint32_t v) { Index(v, out + 3 * x); });
}

void IndexFourBit(TIFFIMG* img, const uint8_t* raw, uint8_t* out) {
  ForEachNibble(img, raw, [&](uint32_t x, uint32_t v) { Index(v, out + 3 * x); });
}

void IndexEightBit(TIFFIMG* img, const uint8_t* raw, uint8_t* out) {
  ForEachByte(img, raw, [&](uint32_t x, uint32_t v, uint32_t) { Index(v, out + 3 * x); });
}

namespace {

RowConverter PickConverter(TIFFIMG* img) {
  g_lib.index_kind = 0;
  g_lib.sample_range = img->bits_per_sample < 16 ? static_cast<uint16_t>(1u << img->bits_per_sample) : 0;
  g_lib.alpha_step = 0;

  if (TAGIMG* extra = GetTagValue(img, kTagExtraSamples)) {
    bool refuse = false;
    if (extra->count > 1 && extra->values) {
      bool differ = false, all_one = true;
      for (uint16_t i = 0; i < extra->count; ++i) {
        if (extra->values[i] != extra->values[0]) differ = true;
        if (extra->values[i] != 1) all_one = false;
      }
      refuse = differ || all_one;
    }
    if (!refuse && extra->count > 0 && extra->values) {
      uint32_t v = extra->values[0];
      if (v == 1 || v == 2) g_lib.alpha_step = static_cast<uint16_t>(v);
    }
    FreeTagValue(extra);
    if (refuse) return nullptr;
  }

  // Rows we cannot hold (or an image without pixels) are refused here,
  // before any strip is prepared.
  uint32_t bpp = 0, bpr = 0;
  if (ComputeRowGeometry(img, &bpp, &bpr) != 0) return nullptr;
  if (img->image_width == 0 || img->image_length == 0 || bpr == 0 || bpr > kMaxRowBytes) return nullptr;
  // Colour converters read three samples of 8 (or, packed, 4) bits a pixel.
  if (img->tiff_class == kClassR &&
      !(img->samples_per_pixel >= 3 && (img->bits_per_sample == 8 || img->bits_per_sample == 4)))
    return nullptr;
  if (img->tiff_class == kClassS && (img->samples_per_pixel < 3 || img->bits_per_sample != 8)) return nullptr;
  if ((img->tiff_class == kClassG8 || img->tiff_class == kClassP8 || img->tiff_class == kClassTowns256) &&
      img->bits_per_sample != 8)
    return nullptr;

  const uint16_t options = g_lib.convert_options;
  RowConverter conv = nullptr;
  uint16_t kind = 0;
  switch (img->tiff_class) {
    case kClassB:
    case kClassP1:
      if (options & kConvertIndexBilevel) conv = IndexBilevel, kind = 1;
      else conv = ConvertBilevel;
      break;
    case kClassG2:
    case kClassP2:
      if (options & kConvertIndexTwoBit) conv = IndexTwoBit, kind = 2;
      else conv = ConvertTwoBit;
      break;
    case kClassG4:
    case kClassP4:
    case kClassTowns16:
      if (options & kConvertIndexFourBit) conv = IndexFourBit, kind = 8;
      else conv = ConvertFourBit;
      break;
    case kClassG8:
    case kClassP8:
    case kClassTowns256:
      if (options & kConvertIndexEightBit) conv = IndexEightBit, kind = 16;
      else conv = ConvertEightBit;
      break;
    case kClassR: conv = img->bits_per_sample == 4 ? ConvertRgbFourBit : ConvertRgb; break;
    case kClassTowns32K: conv = ConvertTowns32K; break;
    case kClassS: conv = ConvertCmyk; break;
    default: return nullptr;
  }
  g_lib.index_kind = kind;

  g_lib.first_nibble =
      img->tiff_class == kClassTowns16 || img->fill_order == kFillLsbFirst ? LowNibble : HighNibble;
  return conv;
}

}  // namespace

RowConverter PickRowConverter(TIFFIMG* img) {
  const RowConverter conv = PickConverter(img);
  // Every caller ends its load here, so the refusal is said once, here:
  // YCbCr and CIE L*a*b* are classified but have no converter.
  if (!conv) {
    if (img->tiff_class == kClassY || img->tiff_class == kClassCielab)
      ReportErrorF(kFmtPhotometricNotSupported, static_cast<unsigned>(img->photometric));
    else
      ReportError(kMsgTiffFormatNotSupported);
  }
  return conv;
}

uint16_t GetIndexKind() { return g_lib.index_kind; }

uint8_t* AllocConvertedRow(TIFFIMG* img) {
  return static_cast<uint8_t*>(MxAlloc(static_cast<size_t>(img->image_width) * 3));
}
