// Deflate strips (compression 8, and 32946 of older writers): one zlib
// stream per strip, inflated into a span of the strip's decoded size by
// libdeflate, or by zlib where the stream is cut, damaged or too long.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "tiff/decode/modern/status.h"

struct InflateResult {
  CodecStatus status = CodecStatus::kOk;
  size_t produced = 0;  // bytes written from the start of `out`; the rest is zero
};

// kOk once `out` is full (bytes after that are not looked at); kTruncated
// when the stream or its bytes end first; kCorrupt on a damaged stream (the
// bytes before the damage stay). Both libraries allocate through the zeroing
// allocator (libdeflate's process-wide allocator is set to it once).
InflateResult InflateStrip(std::span<const uint8_t> in, std::span<uint8_t> out);
