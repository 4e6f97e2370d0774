/*
 * Decodes one JPEG strip or tile through libjpeg into a caller's span and reports how many rows
 * arrived. The parameters are checked first, then the shared tables are loaded, then the stream's
 * header is compared with the strip before any scanline is read. Fatal libjpeg errors jump back
 * into the decoder, while warnings are only counted. On every path past the parameter check,
 * undelivered rows end up zero.
 */
#include "tiff/decode/modern/jpeg.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jerror.h>
#include <jpeglib.h>

namespace {

// libjpeg reports fatal errors by calling error_exit, which must not return:
// it jumps back into DecodeJpeg. Nothing between holds a destructor.
struct ErrorManager {
  jpeg_error_mgr pub;
  jmp_buf jump;
  uint32_t warnings;
  bool premature_end;
};

void ErrorExit(j_common_ptr cinfo) {
  // The cast holds because pub is the first member and cinfo.err points at it; keep it first.
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  std::longjmp(err->jump, 1);
}

void EmitMessage(j_common_ptr cinfo, int level) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  if (level >= 0) return;  // trace messages
  ++err->warnings;
  if (err->pub.msg_code == JWRN_JPEG_EOF) err->premature_end = true;
}

void Silent(j_common_ptr) {}

}  // namespace

JpegResult DecodeJpeg(const JpegParams& params, std::span<const uint8_t> tables, std::span<const uint8_t> in,
                      std::span<uint8_t> out) {
  JpegResult result;
  const uint64_t row_bytes = static_cast<uint64_t>(params.width) * params.samples;
  // Width and samples are tested before the product, so row_bytes is at most 65500 x 3 = 196500
  // and its 64-bit product with rows cannot wrap.
  if (params.width == 0 || params.width > 65500 || (params.samples != 1 && params.samples != 3) ||
      (params.ycbcr && params.samples != 3) || row_bytes * params.rows > out.size()) {
    result.status = CodecStatus::kBadParameters;
    return result;
  }
  // Rows not delivered are cleared at the end, not all rows first.
  auto clear_from = [&](uint32_t row) {
    if (row < params.rows) std::memset(out.data() + row * row_bytes, 0, (params.rows - row) * row_bytes);
  };
  if (params.rows == 0) return result;
  if (in.empty()) {
    clear_from(0);
    result.status = CodecStatus::kTruncated;
    return result;
  }

  jpeg_decompress_struct cinfo;
  ErrorManager err;
  // Zeroed so that the jump path can call jpeg_destroy_decompress even if creation fails before a
  // memory manager exists.
  std::memset(&cinfo, 0, sizeof cinfo);
  std::memset(&err, 0, sizeof err);
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = ErrorExit;
  err.pub.emit_message = EmitMessage;
  err.pub.output_message = Silent;
  // Volatile: read after a jump back here.
  volatile uint32_t rows_done = 0;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    result.rows_done = rows_done;
    clear_from(result.rows_done);
    result.warnings = err.warnings;
    result.status = err.premature_end ? CodecStatus::kTruncated : CodecStatus::kCorrupt;
    return result;
  }
  jpeg_create_decompress(&cinfo);
  if (!tables.empty()) {
    jpeg_mem_src(&cinfo, tables.data(), static_cast<unsigned long>(tables.size()));
    // The tables stay in cinfo, so the next header read can use a stream that carries none.
    jpeg_read_header(&cinfo, FALSE);  // tables only
  }
  jpeg_mem_src(&cinfo, in.data(), static_cast<unsigned long>(in.size()));
  // With rows 40 and max_stream_rows 128, heights 40 to 128 pass; with max_stream_rows 0, only 40
  // does.
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK || cinfo.image_width != params.width ||
      cinfo.image_height < params.rows || cinfo.image_height > std::max(params.rows, params.max_stream_rows) ||
      cinfo.num_components != params.samples) {
    jpeg_destroy_decompress(&cinfo);
    clear_from(0);
    result.status = CodecStatus::kCorrupt;
    return result;
  }
  if (params.ycbcr) {
    // Set after the header read, which makes its own guess, and before decompression starts, which
    // picks the converter.
    cinfo.jpeg_color_space = JCS_YCbCr;
    cinfo.out_color_space = JCS_RGB;
  } else if (params.samples == 3) {
    cinfo.jpeg_color_space = JCS_UNKNOWN;  // as stored: no conversion
    cinfo.out_color_space = JCS_UNKNOWN;
  } else {
    cinfo.jpeg_color_space = JCS_GRAYSCALE;
    cinfo.out_color_space = JCS_GRAYSCALE;
  }
  jpeg_start_decompress(&cinfo);
  while (rows_done < params.rows) {
    JSAMPROW row = out.data() + rows_done * row_bytes;
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) break;
    // Counted only once the row is complete, so a jump during a row leaves that row to be cleared.
    rows_done = rows_done + 1;
  }
  // The stream may hold more rows than the strip (libtiff's last strips):
  // they are not read.
  jpeg_abort_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  result.rows_done = rows_done;
  clear_from(result.rows_done);
  result.warnings = err.warnings;
  result.status = err.premature_end || rows_done < params.rows ? CodecStatus::kTruncated : CodecStatus::kOk;
  return result;
}
