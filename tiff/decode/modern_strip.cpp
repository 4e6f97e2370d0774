// Strips of the images only --decode=all shows: stored bytes gathered from
// the codec's source, decoded by the codecs of decode/modern (or by the
// image's own decoder on a byte span), then predictor, narrowing to 8 bits
// and YCbCr conversion, and the 8-bit rows written to the sink.
#include "tiff/decode/modern_strip.h"

#include <algorithm>
#include <cstring>

#include "tiff/alloc.h"
#include "tiff/decode/modern/deflate.h"
#include "tiff/decode/modern/fax.h"
#include "tiff/decode/modern/jpeg.h"
#include "tiff/decode/modern/predictor.h"
#include "tiff/decode/modern/samples.h"
#include "tiff/decode/modern/ycbcr.h"
#include "tiff/decode/strip_io.h"
#include "tiff/decode/strips.h"
#include "tiff/messages.h"

namespace {

// Largest JPEGTables value read.
constexpr uint32_t kMaxJpegTables = 1u << 20;

// Truncated, corrupt and bad-parameter results share one message. The fixed -1 lets callers report
// and return in one statement.
int16_t Fail(StripCodec& c, CodecStatus status) {
  switch (status) {
    case CodecStatus::kUnsupported: CodecReport(c, kMsgTiffFormatNotSupported); break;
    case CodecStatus::kNoMemory: CodecReport(c, kMsgNoStripBuffer); break;
    default: CodecReport(c, kMsgBadFileStructure); break;
  }
  return -1;
}

// Rows are padded to a whole byte: 5 pixels of three 12-bit samples are 180 bits, so 23 bytes.
size_t StoredRowBytes(const ModernLayout& m, uint32_t width) {
  return (static_cast<size_t>(width) * m.samples * m.stored_bits + 7) / 8;
}

// The stored samples through the image's own decoder, on a byte span.
CodecStatus RunOriginal(const StripCodec& c, std::span<const uint8_t> in, uint32_t width, uint32_t rows,
                        size_t row_bytes, std::span<uint8_t> out, StripCodec& reports) {
  // A separate codec reads the span and writes to memory, so the source and sink positions of the
  // caller's codec stay as they are. Only the LZW table is shared with it.
  StripCodec sub{};
  BeginSpanSource(sub, in.data(), static_cast<uint32_t>(in.size()));
  BeginMemorySink(sub, out.data(), out.size());
  sub.fd = -1;
  sub.width = width;
  sub.bytes_per_row = static_cast<uint32_t>(row_bytes);
  sub.rows = rows;
  sub.lzw_table = c.lzw_table;
  const int16_t result = RunOriginalDecoder(sub, g_lib.modern.compression, static_cast<uint32_t>(in.size()));
  // What the stored bytes did not reach reads as zero, as in strip memory:
  // out may still hold the tile decoded before.
  uint8_t* const end = out.data() + out.size();
  if (sub.write_ptr >= out.data() && sub.write_ptr < end) std::memset(sub.write_ptr, 0, static_cast<size_t>(end - sub.write_ptr));
  // Reports land in the temporary codec, so up to two are carried over before it goes out of
  // scope.
  for (uint16_t i = 0; i < sub.report_count && i < 2; ++i) CodecReport(reports, sub.report[i]);
  return result == 0 ? CodecStatus::kOk : CodecStatus::kCorrupt;
}

// The shared JPEG tables are read from the file again on each call and freed after decoding, so no
// copy is shared between threads.
CodecStatus RunJpeg(StripCodec& c, std::span<const uint8_t> in, uint32_t width, uint32_t rows,
                    uint32_t max_rows, std::span<uint8_t> out) {
  const ModernLayout& m = g_lib.modern;
  uint8_t* tables = nullptr;
  uint32_t size = std::min(m.jpeg_tables_size, kMaxJpegTables);
  if (size != 0) {
    tables = static_cast<uint8_t*>(MxAlloc(size));
    if (!tables) return CodecStatus::kNoMemory;
    const ssize_t got = ReadAt(c.fd, tables, size, m.jpeg_tables_offset);
    // A failed read leaves an empty table span and a short one only the bytes received; the
    // decoder then judges the stream with what it has.
    size = got > 0 ? static_cast<uint32_t>(got) : 0;
  }
  JpegParams p;
  p.width = width;
  p.rows = rows;
  p.max_stream_rows = max_rows;
  p.samples = m.samples;
  p.ycbcr = m.jpeg_ycbcr != 0;
  const JpegResult r = DecodeJpeg(p, std::span<const uint8_t>(tables, size), in, out);
  MxFree(tables);
  return r.status;
}

}  // namespace

// Works in up to three steps: the codec fills a buffer of stored samples, a predictor is undone on
// it row by row, and the samples are narrowed, converted or copied to out. When stored and
// delivered rows are the same, the codec writes to out directly and the later steps are skipped.
// The layout in g_lib.modern decides all of this and must be set beforehand.
int16_t DecodeStoredSpan(StripCodec& c, std::span<const uint8_t> in, uint32_t width, uint32_t rows,
                         uint32_t max_rows, uint8_t* out, size_t out_row) {
  const ModernLayout& m = g_lib.modern;
  const size_t stored_row = StoredRowBytes(m, width);
  size_t stored_size = stored_row * rows;
  YCbCrParams yp;
  if (m.ycbcr) {
    yp.sub_h = m.sub_h;
    yp.sub_v = m.sub_v;
    std::copy(m.luma, m.luma + 3, yp.luma);
    std::copy(m.reference, m.reference + 6, yp.reference);
    yp.width = width;
    yp.rows = rows;
    stored_size = YCbCrStripBytes(yp);
    // Zero means refused width or subsampling, but also zero rows, so an empty YCbCr strip fails
    // here.
    if (stored_size == 0) return Fail(c, CodecStatus::kBadParameters);
  }
  // Stored samples that are the delivered rows are decoded in place.
  const bool in_place = !m.ycbcr && m.predictor == 1 && m.stored_bits == m.out_bits && stored_row == out_row;
  uint8_t* stored = in_place ? out : static_cast<uint8_t*>(MxAlloc(stored_size));
  if (!stored) return Fail(c, CodecStatus::kNoMemory);
  const std::span<uint8_t> span(stored, stored_size);

  CodecStatus status = CodecStatus::kOk;
  switch (m.codec) {
    // YCbCr blocks span several pixel rows and have no stored length per row, so the whole stored
    // size is passed as the row length.
    case ModernCodec::kOriginal: status = RunOriginal(c, in, width, rows, m.ycbcr ? stored_size : stored_row, span, c); break;
    case ModernCodec::kDeflate: status = InflateStrip(in, span).status; break;
    case ModernCodec::kFax: {
      FaxParams p;
      p.width = width;
      p.rows = rows;
      p.coding = static_cast<FaxCoding>(m.fax_coding);
      p.lsb_first = m.fax_lsb_first != 0;
      p.rows_byte_aligned = m.fax_byte_aligned != 0;
      p.white_is_one = g_lib.run_fill[0] == 0xFF;
      status = DecodeFax(p, in, span).status;
      break;
    }
    case ModernCodec::kJpeg: status = RunJpeg(c, in, width, rows, max_rows, span); break;
  }
  // Conversion runs only after a complete decode; any other status goes straight to the cleanup
  // and the report.
  if (status == CodecStatus::kOk && !in_place) {
    if (m.ycbcr) {
      YCbCrTables tables;
      BuildYCbCrTables(yp, &tables);
      status = YCbCrToRgb(yp, tables, span, std::span<uint8_t>(out, out_row * rows));
    } else {
      const size_t samples = static_cast<size_t>(width) * m.samples;
      for (uint32_t r = 0; r < rows && status == CodecStatus::kOk; ++r) {
        uint8_t* row = stored + r * stored_row;
        uint8_t* dst = out + r * out_row;
        // The predictor has to be undone before narrowing, because carries from the low byte
        // matter: 00FF plus 0001 is 0100, whose high byte is 1, while the high bytes alone would
        // sum to 0.
        if (m.predictor == 2)
          status = UndoHorizontalDifferencing(std::span<uint8_t>(row, stored_row), width, m.samples, m.stored_bits,
                                              m.big_endian != 0);
        if (status != CodecStatus::kOk) break;
        if (m.stored_bits == 16 && m.out_bits == 8)
          status = NarrowSixteen(std::span<const uint8_t>(row, stored_row), samples, m.big_endian != 0,
                                 std::span<uint8_t>(dst, out_row));
        else if (m.stored_bits == 12)
          status = NarrowTwelve(std::span<const uint8_t>(row, stored_row), samples, std::span<uint8_t>(dst, out_row));
        else
          std::memcpy(dst, row, std::min(stored_row, out_row));
      }
    }
  }
  // Reached on success and failure alike once the buffer exists, so errors in the steps above set
  // status instead of returning.
  if (!in_place) MxFree(stored);
  return status == CodecStatus::kOk ? 0 : Fail(c, status);
}

// Tiled images go to their own reader. For strips the stored bytes are first made contiguous,
// since the codecs take one span, and the rows are then decoded into the sink's memory or into a
// temporary buffer that is handed to the sink.
int16_t DecodeModern(StripCodec& c, uint32_t byte_count) {
  const ModernLayout& m = g_lib.modern;
  if (m.tiled) return DecodeTileRow(c);
  // Rows of this strip: the last one holds what is left of the image.
  const uint64_t first = uint64_t{c.strip_index} * c.rows;
  // A strip that begins past the last row has nothing to deliver and counts as success. The
  // product above is taken in 64 bits so that a large index cannot wrap.
  if (first >= m.image_length) return 0;
  // With 100 rows in strips of 32, strip 3 begins at row 96 and has 4 rows.
  const uint32_t rows = static_cast<uint32_t>(std::min<uint64_t>(c.rows, m.image_length - first));

  // The stored bytes: those at hand, or gathered from the window.
  const uint8_t* in = c.read_ptr;
  uint32_t n = static_cast<uint32_t>(c.read_end - c.read_ptr);
  uint8_t* gathered = nullptr;
  if (c.windowed) {
    uint64_t want = byte_count;
    // byte_count may exceed what the file can hold, so the file size limits the allocation; a file
    // size of 0 means no limit.
    if (m.file_size) want = std::min(want, m.file_size);
    gathered = static_cast<uint8_t*>(MxAlloc(static_cast<size_t>(want)));
    if (!gathered) return Fail(c, CodecStatus::kNoMemory);
    n = 0;
    // Buffered bytes are copied as a block. When the buffer is empty, one byte is requested from
    // the source, which may refill the window, and the loop returns to block copies.
    while (n < want) {
      if (c.read_ptr < c.read_end) {
        const uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(c.read_end - c.read_ptr, want - n));
        std::memcpy(gathered + n, c.read_ptr, k);
        c.read_ptr += k;
        n += k;
        continue;
      }
      const uint8_t b = NextByteSlow(c);
      // Past the stored bytes the source hands out filler, so this byte is dropped and n keeps the
      // count of real ones.
      if (c.past_end) break;
      gathered[n++] = b;
    }
    in = gathered;
  } else {
    // Without a window the bytes already lie in memory and are decoded where they are, limited to
    // those present. The source is then marked as fully read, even if byte_count was smaller.
    n = std::min(n, byte_count);
    c.read_ptr = c.read_end;
  }

  const size_t out_row = c.bytes_per_row;
  const size_t size = out_row * rows;
  // Straight into strip memory when it has the room, else through a buffer.
  const bool straight = c.write_end >= c.write_ptr && static_cast<size_t>(c.write_end - c.write_ptr) >= size;
  uint8_t* out = straight ? c.write_ptr : static_cast<uint8_t*>(MxAlloc(size));
  int16_t result = -1;
  if (!out) {
    Fail(c, CodecStatus::kNoMemory);
  } else {
    // The full strip height is passed as the limit for a JPEG stream, while rows may be smaller
    // for the last strip.
    result = DecodeStoredSpan(c, std::span<const uint8_t>(in, n), c.width, rows, m.rows_per_strip, out, out_row);
    // The rows are handed over even when decoding failed, so the sink advances by the whole strip
    // either way and the failure shows only in the result.
    if (straight) c.write_ptr += size;
    else PutBytes(c, out, static_cast<uint32_t>(size));
  }
  // Only a temporary buffer is freed; strip memory belongs to the sink.
  if (!straight) MxFree(out);
  MxFree(gathered);
  return result;
}
