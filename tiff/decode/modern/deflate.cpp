#include "tiff/decode/modern/deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <climits>
#include <cstring>
#include <mutex>

#include "tiff/alloc.h"

namespace {

voidpf ZAlloc(voidpf, uInt items, uInt size) {
  const uint64_t bytes = static_cast<uint64_t>(items) * size;
  if (bytes > SIZE_MAX) return Z_NULL;
  return MxAlloc(static_cast<size_t>(bytes));
}

void ZFree(voidpf, voidpf block) { MxFree(block); }

// Streaming inflate: bytes up to a cut or damage are kept, and a stream
// longer than the span is fine.
InflateResult InflateWithZlib(std::span<const uint8_t> in, std::span<uint8_t> out) {
  InflateResult result;
  z_stream z{};
  z.zalloc = ZAlloc;
  z.zfree = ZFree;
  if (inflateInit(&z) != Z_OK) {
    result.status = CodecStatus::kNoMemory;
    return result;
  }
  // zlib counts in uInt: feed both sides in pieces it can count.
  const uint8_t* src = in.data();
  size_t src_left = in.size();
  uint8_t* dst = out.data();
  size_t dst_left = out.size();
  int rc = Z_OK;
  while (dst_left > 0) {
    if (z.avail_in == 0 && src_left > 0) {
      z.next_in = const_cast<Bytef*>(src);
      z.avail_in = static_cast<uInt>(src_left > UINT_MAX ? UINT_MAX : src_left);
      src += z.avail_in;
      src_left -= z.avail_in;
    }
    const uInt chunk = static_cast<uInt>(dst_left > UINT_MAX ? UINT_MAX : dst_left);
    z.next_out = dst;
    z.avail_out = chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    const size_t made = chunk - z.avail_out;
    dst += made;
    dst_left -= made;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_MEM_ERROR) break;
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR) break;
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && src_left == 0) break;  // no input left
  }
  inflateEnd(&z);
  result.produced = out.size() - dst_left;
  if (dst_left == 0) {
    result.status = CodecStatus::kOk;
  } else if (rc == Z_MEM_ERROR) {
    result.status = CodecStatus::kNoMemory;
  } else if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR) {
    result.status = CodecStatus::kCorrupt;
  } else {
    result.status = CodecStatus::kTruncated;
  }
  return result;
}

}  // namespace

// libdeflate decodes a whole strip about twice as fast as zlib; what it
// cannot finish (a stream cut, damaged, or longer than the span) zlib
// decodes again for the bytes it can deliver.
InflateResult InflateStrip(std::span<const uint8_t> in, std::span<uint8_t> out) {
  static std::once_flag allocator_set;
  std::call_once(allocator_set, [] { libdeflate_set_memory_allocator(MxAlloc, MxFree); });
  InflateResult result;
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  if (d == nullptr) {
    result.status = CodecStatus::kNoMemory;
  } else {
    const libdeflate_result r =
        libdeflate_zlib_decompress(d, in.data(), in.size(), out.data(), out.size(), &result.produced);
    libdeflate_free_decompressor(d);
    if (r == LIBDEFLATE_SUCCESS)
      result.status = result.produced == out.size() ? CodecStatus::kOk : CodecStatus::kTruncated;
    else
      result = InflateWithZlib(in, out);
  }
  // What was not delivered reads as zero (cleared last: a full span costs nothing).
  if (result.produced < out.size()) std::memset(out.data() + result.produced, 0, out.size() - result.produced);
  return result;
}
