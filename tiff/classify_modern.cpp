// Strict classification of the files only --decode=all shows: what is
// stored is kept in g_lib.modern, and the handle is made to describe the
// rows the 8-bit path gets, so that the usual class rules decide the rest.
// Whatever is not taken here goes the original way, refusal and message
// included.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "tiff/classify.h"
#include "tiff/decode/modern/fax.h"
#include "tiff/decode/modern/predictor.h"
#include "tiff/decode/modern/ycbcr.h"
#include "tiff/errors.h"
#include "tiff/messages.h"
#include "tiff/tags.h"

namespace {

// The largest strip decoded at once (stored samples), and the largest tile
// (stored, and decoded): real tiles are far smaller.
constexpr uint64_t kMaxDecodeBytes = uint64_t{1} << 30;
// 6 MiB: a 1024 x 1024 tile of three 8-bit samples takes 3 MiB and fits, a 2048 x 2048 one takes
// 12 MiB and does not.
constexpr uint64_t kMaxTileBytes = uint64_t{6} << 20;

uint32_t ShortOrLong(const IFDENTRY* e) { return e->type == kTypeLong ? e->value : (e->value & 0xFFFFu); }

// The fallback also stands when the tag is there but its block cannot be had or holds neither
// numbers nor bytes.
uint32_t FirstValue(TIFFIMG* img, uint16_t tag, uint32_t otherwise) {
  uint32_t v = otherwise;
  if (!FindTag(img, tag)) return v;
  if (TAGIMG* block = GetTagValue(img, tag)) {
    if (block->count > 0 && block->values) v = block->values[0];
    else if (block->count > 0 && block->bytes) v = block->bytes[0];
    FreeTagValue(block);
  }
  return v;
}

// `n` RATIONAL values of a tag into out, when the tag has them all.
void ReadRationals(TIFFIMG* img, uint16_t tag, float* out, uint32_t n) {
  const IFDENTRY* e = FindTag(img, tag);
  if (!e || e->type != kTypeRational || e->count < n) return;
  if (TAGIMG* block = GetTagValue(img, tag)) {
    if (block->values) {
      bool sound = true;
      // Each RATIONAL is a numerator and denominator pair, so 299, 1000 gives 0.299. One zero
      // denominator rejects the whole set, and out keeps the caller's defaults instead of a
      // mixture.
      for (uint32_t i = 0; i < n; ++i) sound = sound && block->values[2 * i + 1] != 0;
      for (uint32_t i = 0; sound && i < n; ++i)
        out[i] = static_cast<float>(static_cast<double>(block->values[2 * i]) / block->values[2 * i + 1]);
    }
    FreeTagValue(block);
  }
}

bool Tiled(TIFFIMG* img) {
  if (FindTag(img, kTagStripOffsets) || img->strip_offset != 0) return false;
  return FindTag(img, kTagTileOffsets) || FindTag(img, kTagTileWidth) || FindTag(img, kTagTileLength);
}

// The codec of a compression, false when it is not one of ours.
bool PickCodec(TIFFIMG* img, ModernCodec* codec, FaxCoding* coding) {
  // kOriginal also returns true: these codings may still be taken here when the image is tiled,
  // has wide samples or is YCbCr.
  switch (img->compression) {
    case 0:
    case 1:
    case 2:
    case 5:
    case 32773: *codec = ModernCodec::kOriginal; return true;
    case 3: {
      const uint32_t t4 = GetT4Options(img);
      if (t4 & 2u) return false;   // uncompressed mode
      // One-dimensional too: rows without EOLs, which the original decoder
      // cannot find, decode.
      *codec = ModernCodec::kFax;
      *coding = (t4 & 1u) ? FaxCoding::kGroup3TwoD : FaxCoding::kGroup3OneD;
      return true;
    }
    case 4:
      if (GetT6Options(img) & 2u) return false;
      *codec = ModernCodec::kFax;
      *coding = FaxCoding::kGroup4;
      return true;
    case 8:
    case 32946: *codec = ModernCodec::kDeflate; return true;
    case 7: *codec = ModernCodec::kJpeg; return true;
    default: return false;
  }
}

}  // namespace

// A result of 0 covers both outcomes, taken and left to the usual rules; only m.active tells them
// apart. It is set after the last refusal, and the handle's own fields are rewritten after that,
// so an image left alone reaches the usual rules with its description unchanged. The reset at the
// top drops the layout of the previous image.
int16_t ClassifyModern(TIFFIMG* img) {
  ModernLayout& m = g_lib.modern;
  m = ModernLayout{};
  ModernCodec codec = ModernCodec::kOriginal;
  FaxCoding coding = FaxCoding::kGroup4;
  if (!PickCodec(img, &codec, &coding)) return 0;

  uint16_t samples = img->samples_per_pixel;
  // Works on a local copy by the same rule as SampleLayout. Without a SamplesPerPixel tag, a
  // BitsPerSample entry of three values turns the assumed 1 into 3.
  if (samples == 0) {
    samples = FindTag(img, kTagSamplesPerPixel) ? 0 : 1;
    if (const IFDENTRY* bits = FindTag(img, kTagBitsPerSample); bits && bits->count != samples)
      samples = static_cast<uint16_t>(bits->count);
  }
  const uint16_t bits =
      img->bits_per_sample ? img->bits_per_sample : static_cast<uint16_t>(FirstValue(img, kTagBitsPerSample, 1));
  const uint16_t pm = img->photometric;
  // This 16-bit form must not count as wide: reduced to 8 bits, it would no longer match the test
  // by which ClassifyImage picks kClassTowns32K.
  const bool towns32k = pm == 1 && bits == 16 && img->max_sample_value == 0x7FFF;
  const bool tiled = Tiled(img);
  const bool wide = (bits == 16 && !towns32k) || bits == 12;
  const bool ycbcr = pm == 6 && bits == 8 && samples == 3;
  if (codec == ModernCodec::kOriginal && !tiled && !wide && !ycbcr) return 0;

  // Forms the original way refuses with its own message stay refused so.
  if (samples == 0 || (img->planar_config > 1 && samples != 1)) return 0;
  const uint32_t format = FirstValue(img, kTagSampleFormat, 1);
  if (format == 2 || format == 3) return 0;
  switch (bits) {
    case 1:
    case 2:
    case 4:
    case 8: break;
    case 12:
      if (pm > 1 || samples != 1) return 0;
      break;
    case 16:
      // At 16 bits, grey may carry one more sample and RGB any number beyond three.
      if (!towns32k && !((pm <= 1 && samples <= 2) || (pm == 2 && samples >= 3))) return 0;
      break;
    default: return 0;
  }
  if (codec == ModernCodec::kFax && (bits != 1 || samples != 1)) return 0;
  if (codec == ModernCodec::kJpeg) {
    if (bits != 8) return 0;
    if (!((pm <= 1 && samples == 1) || ((pm == 2 || pm == 6) && samples == 3))) return 0;
  }
  if (pm == 6 && !ycbcr) return 0;

  // Horizontal differencing, where the codec has it.
  uint16_t predictor = 1;
  const bool differenced = img->compression == 5 || codec == ModernCodec::kDeflate;
  if (const IFDENTRY* e = FindTag(img, kTagPredictor); e && differenced) {
    predictor = static_cast<uint16_t>(e->value & 0xFFFFu);
    const CodecStatus fits = CheckPredictor(predictor, bits);
    // From here on a refusal is final: it is reported and returns -1 instead of falling back to
    // the usual rules.
    if (fits != CodecStatus::kOk || (predictor == 2 && ycbcr && codec != ModernCodec::kJpeg)) {
      ReportErrorF(kFmtPredictorNotSupported, static_cast<unsigned>(predictor));
      return -1;
    }
  }

  m.codec = codec;
  m.compression = img->compression;
  m.stored_bits = bits;
  m.samples = samples;
  // stored_bits keeps the depth in the file and out_bits the depth of the delivered rows, so 12-
  // and 16-bit samples come out as 8.
  m.out_bits = wide ? 8 : bits;
  m.big_endian = img->byte_order == kOrderMotorola ? 1 : 0;
  m.predictor = predictor;
  m.fax_coding = static_cast<uint16_t>(coding);
  // Has to be saved before fill_order is overwritten at the end of this function.
  m.fax_lsb_first = img->fill_order == 2 ? 1 : 0;
  // EncodedByteAlign (T4Options bit 2) for Group 3; Group 4 rows are packed.
  m.fax_byte_aligned = (codec == ModernCodec::kFax && coding != FaxCoding::kGroup4 &&
                        (GetT4Options(img) & 4u)) ? 1 : 0;
  if (codec == ModernCodec::kJpeg) {
    // An inline entry holds the data itself, not a position, so it is passed over. Positions count
    // from the TIFF header, hence the added header_offset.
    if (const IFDENTRY* e = FindTag(img, kTagJpegTables); e && !e->inline_) {
      m.jpeg_tables_offset = e->value + static_cast<uint32_t>(static_cast<int32_t>(img->header_offset));
      m.jpeg_tables_size = e->count;
    }
    m.jpeg_ycbcr = ycbcr ? 1 : 0;
  } else if (ycbcr) {
    m.ycbcr = 1;
    YCbCrParams y;
    // Without a usable tag, the subsampling stays as YCbCrParams sets it up; the same goes for the
    // coefficients and reference values below.
    if (const IFDENTRY* e = FindTag(img, kTagYCbCrSubsampling)) {
      if (TAGIMG* block = GetTagValue(img, kTagYCbCrSubsampling)) {
        if (block->values && block->count >= 2) {
          y.sub_h = static_cast<uint8_t>(block->values[0]);
          y.sub_v = static_cast<uint8_t>(block->values[1]);
        }
        FreeTagValue(block);
      }
      (void)e;
    }
    ReadRationals(img, kTagYCbCrCoefficients, y.luma, 3);
    ReadRationals(img, kTagReferenceBlackWhite, y.reference, 6);
    y.width = img->image_width;
    // One row is enough to try the parameters: a size of 0 is taken to mean that they cannot be
    // laid out.
    y.rows = 1;
    if (YCbCrStripBytes(y) == 0) {
      ReportError(kMsgTiffFormatNotSupported);
      return -1;
    }
    m.sub_h = y.sub_h;
    m.sub_v = y.sub_v;
    std::copy(y.luma, y.luma + 3, m.luma);
    std::copy(y.reference, y.reference + 6, m.reference);
  }
  if (tiled) {
    const IFDENTRY* tw = FindTag(img, kTagTileWidth);
    const IFDENTRY* tl = FindTag(img, kTagTileLength);
    m.tile_width = tw ? ShortOrLong(tw) : 0;
    m.tile_length = tl ? ShortOrLong(tl) : 0;
    // A decoded tile row must fill whole bytes. At one 1-bit sample per pixel, a width of 16 gives
    // 2 bytes, while 20 leaves half a byte and is refused. The zero checks also protect the
    // divisions below.
    const uint64_t row_bits = uint64_t{m.tile_width} * samples * m.out_bits;
    if (m.tile_width == 0 || m.tile_length == 0 || m.tile_width > 65535 || m.tile_length > 65535 ||
        row_bits % 8 != 0 || img->image_width == 0 || img->image_length == 0) {
      ReportError(kMsgTiledNotSupported);
      return -1;
    }
    // Rounds up so that a partly filled tile at the edge counts: width 1000 with tiles of 256
    // gives 1255 / 256 = 4.
    m.tiles_across = (img->image_width + m.tile_width - 1) / m.tile_width;
    m.tiles_down = (img->image_length + m.tile_length - 1) / m.tile_length;
    m.tile_count = m.tiles_across * m.tiles_down;
    // Stored rows are rounded up to whole bytes one by one. A 16-pixel row of single 12-bit
    // samples takes 24 bytes stored and 16 decoded, so both sizes are held to the limit.
    const uint64_t stored = (uint64_t{m.tile_width} * samples * bits + 7) / 8 * m.tile_length;
    const uint64_t decoded = row_bits / 8 * m.tile_length;
    if (m.tile_count > 65534 || stored > kMaxTileBytes || decoded > kMaxTileBytes) {
      ReportError(kMsgTiledNotSupported);
      return -1;
    }
    m.tiled = 1;
  }
  struct stat st;
  // 0 stands for a size that could not be told.
  m.file_size = fstat(img->fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  m.active = 1;

  // The rows as the 8-bit path gets them.
  img->bits_per_sample = m.out_bits;
  // The rows are described as RGB, so the class rules settle on kClassR rather than kClassY; that
  // the file holds YCbCr is kept in m.ycbcr or m.jpeg_ycbcr.
  if (ycbcr) img->photometric = 2;
  if (codec == ModernCodec::kFax) img->fill_order = 1;   // delivered most significant bit first
  return 0;
}

// SampleCoding calls this after StripLayout and after setting predictor_on, because it overrides
// results of both.
int16_t FinishModernGeometry(TIFFIMG* img) {
  ModernLayout& m = g_lib.modern;
  if (!m.active) return 0;
  // The differencing is kept in m.predictor instead. Left on, this flag would make DecideByDepth
  // refuse 1- and 2-bit images.
  img->predictor_on = 0;
  img->strip_info->direct_read = 0;
  if (m.tiled) {
    // One row of tiles stands for one strip: length 1000 with tiles of 256 rows gives 4 strips,
    // the last with 232 image rows.
    img->rows_per_strip = m.tile_length;
    img->strip_count = static_cast<uint16_t>(m.tiles_down);
  }
  m.image_length = img->image_length;
  // A file may give more rows per strip than the image has, and a tile may be longer than the
  // image.
  m.rows_per_strip = std::min<uint32_t>(img->rows_per_strip, m.image_length);
  const uint64_t stored_row = (uint64_t{img->image_width} * m.samples * m.stored_bits + 7) / 8;
  // Tiles were already held to their own limit. For strips, 10000 pixels of three 16-bit samples
  // make 60000 bytes a row, so 17895 rows pass and 17896 are refused.
  if (!m.tiled && stored_row * std::min<uint32_t>(m.rows_per_strip, m.image_length) > kMaxDecodeBytes) {
    ReportError(kMsgTiffFormatNotSupported);
    return -1;
  }
  return 0;
}
