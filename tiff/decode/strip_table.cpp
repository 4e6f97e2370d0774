// PrepareStrips: the colour tables of the class, the row geometry, the strip
// table (offsets and stored sizes) and the buffer the stored bytes go into.
#include <algorithm>
#include <cstdio>

#include "os/console.h"
#include "tiff/alloc.h"
#include "tiff/byteorder.h"
#include "tiff/classify.h"
#include "tiff/clut.h"
#include "tiff/decode/modern_strip.h"
#include "tiff/decode/strips.h"
#include "tiff/errors.h"
#include "tiff/messages.h"
#include "tiff/tags.h"

namespace {

// Largest stored strip still read whole; from 21 KiB on the window is used.
constexpr uint32_t kWholeStripKiB = 20;

int16_t BuildClassTables(TIFFIMG* img) {
  switch (img->tiff_class) {
    case kClassB:
      return MakeBilevelClut(img);
    case kClassP1:
      return MakeColormapClut(img, 1, 1, 1);
    case kClassG2:
    case kClassP2:
      return MakeColormapClut(img, 2, 2, 2);
    case kClassG4:
    case kClassP4:
      return MakeColormapClut(img, 4, 4, 4);
    case kClassG8:
    case kClassP8:
      return MakeColormapClut(img, 8, 8, 8);
    case kClassTowns16:
      return MakeTowns16Clut(img);
    case kClassTowns256:
      return MakeTowns256Clut(img);
    case kClassS:
      return MakeInvertTable(img);
    case kClassR:
    case kClassTowns32K:
      return 0;
    default:
      return -1;   // not decoded
  }
}

// a * b, false when it does not fit 32 bits.
bool Mul32(uint32_t a, uint32_t b, uint32_t* out) {
  const uint64_t p = uint64_t{a} * b;
  if (p > 0xFFFFFFFFu) return false;
  *out = static_cast<uint32_t>(p);
  return true;
}

bool ReplaceTable(StripInfo* si, uint32_t entries) {
  auto* table = static_cast<StripEntry*>(MxAlloc(sizeof(StripEntry) * std::size_t{entries}));
  if (!table) return false;
  MxFree(si->strip_table);
  si->strip_table = table;
  g_lib.strip.table_entries = entries;
  return true;
}

// The first `n` values of a strip array entry. Two inline SHORTs come from the
// entry itself; a list is read from the file in blocks. store(i, value).
template <typename Store>
bool ReadStripArray(TIFFIMG* img, const IFDENTRY* e, uint32_t n, Store store) {
  const bool shorts = e->type == kTypeShort;
  if (e->inline_) {
    for (uint32_t i = 0; i < n && i < 2; ++i)
      store(i, shorts ? (i == 0 ? (e->value & 0xFFFFu) : (e->value >> 16)) : e->value);
    return true;
  }
  if (!SeekWithin(img->fd, e->value)) return false;
  const uint32_t size = shorts ? 2 : 4;
  uint8_t block[4096];
  uint32_t i = 0;
  while (i < n) {
    const uint32_t take = std::min<uint32_t>(n - i, sizeof block / size);
    if (ReadFully(img->fd, block, take * size) != static_cast<long>(take * size)) return false;
    for (uint32_t k = 0; k < take; ++k, ++i) {
      const uint8_t* p = block + k * size;
      store(i, shorts ? GetShort(p, img->byte_order) : GetLong(p, img->byte_order));
    }
  }
  return true;
}

int16_t Refuse(const char* message) {
  ReportError(message);
  return -1;
}

}  // namespace

int16_t PrepareStrips(TIFFIMG* img) {
  StripInfo* si = img->strip_info;
  StripReader& reader = g_lib.strip;
  const bool writing = (img->open_mode & kOpenWrites) != 0;

  if (!ReplaceTable(si, 1)) return -1;

  if (writing && img->tiff_class == kClassUnknown && ClassifyImage(img, 1) == -1) return -1;

  if (BuildClassTables(img) != 0) return -1;
  // An empty image, or a row longer than the reader holds, is refused before
  // any division by the row or the image's length (write handles too).
  if (img->image_length == 0 || RowGeometry(img) != 0) return Refuse(kMsgTiffFormatNotSupported);
  const uint32_t bytes_per_row = si->bytes_per_row;
  if (bytes_per_row == 0 || bytes_per_row > kMaxRowBytes) return Refuse(kMsgTiffFormatNotSupported);
  const uint32_t length = img->image_length;

  if (img->rows_per_strip / length > 1) img->rows_per_strip = length;
  const uint32_t rows = img->rows_per_strip;
  reader.current = img;

  if (writing && !ReplaceTable(si, uint32_t{img->strip_count} + 1)) return Refuse(kMsgTooManyStrips);

  uint32_t largest = 0;
  if (si->direct_read == 1) {
    // Rows longer than a window are read one per chunk.
    reader.rows_per_chunk = std::max<uint32_t>(1, kWindowSize / bytes_per_row);
    if (!Mul32(reader.rows_per_chunk, bytes_per_row, &largest)) return Refuse(kMsgTiffFormatNotSupported);
  } else {
    const IFDENTRY* counts = FindTag(img, kTagStripByteCounts);
    if (img->strip_byte_count == 0 && !counts) {
      img->strip_byte_count = bytes_per_row;
      if (img->compression > kCompressionNone && !Mul32(bytes_per_row, rows, &img->strip_byte_count))
        return Refuse(kMsgTiffFormatNotSupported);
    }
    if (img->strip_byte_count != 0 && img->strip_byte_count < bytes_per_row) {
      uint32_t whole;
      if (!Mul32(img->image_width, length, &whole) || !Mul32(whole, si->bytes_per_pixel, &whole))
        return Refuse(kMsgTiffFormatNotSupported);
      img->strip_byte_count = whole;
    }

    const IFDENTRY* offsets = FindTag(img, kTagStripOffsets);
    if (g_lib.modern.tiled) {
      if (PrepareTileTable(img, &largest) != 0) return -1;
    } else if (!offsets) {
      si->strip_table[0].offset = img->strip_offset;
      si->strip_table[0].byte_count = img->strip_byte_count;
      largest = img->strip_byte_count;
    } else {
      const uint32_t n = offsets->count & 0xFFFFu;
      // Room for every strip the image claims, so that no strip index can
      // reach past the table, whatever the arrays hold.
      const uint32_t entries = std::max<uint32_t>(n, img->strip_count) + 1;
      if (!ReplaceTable(si, entries)) return Refuse(kMsgTooManyStrips);
      StripEntry* table = si->strip_table;
      const uint32_t shift = static_cast<uint32_t>(static_cast<int32_t>(img->header_offset));
      if (!ReadStripArray(img, offsets, n,
                          [&](uint32_t i, uint32_t v) { table[i].offset = v + shift; }))
        return Refuse(kMsgBadFileStructure);
      // Sizes only for strips that have an offset.
      const uint32_t sized = std::min<uint32_t>(img->strip_count, n);
      // A StripByteCounts list (or an inline pair, whose first value the
      // directory reader also copied) gives each strip its own size.
      const bool listed = counts && (img->strip_byte_count == 0 || counts->inline_);
      if (!listed) {
        uint32_t full;
        if (!Mul32(rows, img->strip_byte_count, &full)) return Refuse(kMsgTiffFormatNotSupported);
        for (uint32_t i = 0; i < sized; ++i) table[i].byte_count = full;
        const uint32_t rest = rows ? length % rows : 0;
        if (rest != 0 && sized == img->strip_count && sized > 0)
          table[sized - 1].byte_count = img->strip_byte_count * rest;   // rest < rows: no overflow
        largest = full;
      } else {
        const uint32_t m = std::min<uint32_t>(counts->count, n);
        if (!ReadStripArray(img, counts, m, [&](uint32_t i, uint32_t v) {
              table[i].byte_count = v;
              largest = std::max(largest, v);
            }))
          return Refuse(kMsgBadFileStructure);
      }
    }
  }

  if (g_lib.info_level != 0) {
    const uint32_t listed = std::min<uint32_t>(img->strip_count, reader.table_entries);
    for (uint32_t i = 0; i < listed; ++i)
      ConPrintf(stdout, " Strip %3d : offset %8lX size %8ld Byte\n", static_cast<int>(i),
                static_cast<unsigned long>(si->strip_table[i].offset),
                static_cast<long>(static_cast<int32_t>(si->strip_table[i].byte_count)));
    ConPrintf(stdout, " Max Size  : %lu Byte\n", static_cast<unsigned long>(largest));
  }

  uint32_t buffer_size = largest;
  reader.windowed = 0;
  reader.window = nullptr;
  if (si->direct_read != 1 && largest / 1024 > kWholeStripKiB) {
    buffer_size = kWindowSize;
    reader.windowed = 1;
  }
  auto* buffer = static_cast<uint8_t*>(MxAlloc(buffer_size));
  if (!buffer) return Refuse(kMsgNoStripBuffer);
  MxFree(si->strip_buffer);
  si->strip_buffer = buffer;
  reader.buffer_size = buffer_size;
  if (reader.windowed) reader.window = buffer;
  reader.read_fd = img->fd;

  if (writing && (img->open_mode & kOpenDirAfterHeader) && img->write_directory &&
      img->write_directory(img) == -1)
    return -1;
  return 0;
}
