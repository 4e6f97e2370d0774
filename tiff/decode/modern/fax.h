// Bilevel fax codings: Group 4 (T.6), two-dimensional Group 3 (T.4 2-D) and
// one-dimensional Group 3 whose EOLs may be missing. One call decodes one
// strip's stored bytes into packed rows, most significant bit first, every
// row padded with zero bits to a whole byte.
#pragma once
#include <cstdint>
#include <span>

#include "tiff/decode/modern/status.h"

enum class FaxCoding : uint8_t {
  kGroup3OneD,  // compression 3, T4Options bit 0 clear: runs only; EOLs optional
  kGroup3TwoD,  // compression 3, T4Options bit 0 set: EOL, tag bit, 1-D or 2-D row
  kGroup4,      // compression 4: every row 2-D against the previous, no EOLs
};

constexpr uint32_t kFaxMaxWidth = 1u << 20;

struct FaxParams {
  uint32_t width = 0;              // pixels per row, 1 .. kFaxMaxWidth
  uint32_t rows = 0;               // rows of the strip, 0 .. any
  FaxCoding coding = FaxCoding::kGroup4;
  bool lsb_first = false;          // FillOrder 2: bits of every byte read from the lowest
  bool rows_byte_aligned = false;  // EncodedByteAlign: every row's codes start on a byte
  bool white_is_one = false;       // false: white pixels as 0 bits, black as 1 (libtiff's)
};

struct FaxResult {
  CodecStatus status = CodecStatus::kOk;
  uint32_t rows_done = 0;          // complete rows written; later rows are left zero
};

// `out` must hold rows x ((width + 7) / 8) bytes. kUnsupported: the
// uncompressed-mode extension. kTruncated: the data (or an RTC / EOFB) ended
// before `rows` rows. Needs two lines of changing elements, (width + 8) x 4
// bytes each, from the zeroing allocator.
FaxResult DecodeFax(const FaxParams& params, std::span<const uint8_t> in, std::span<uint8_t> out);
