// Tiled images (--decode=all): the reader's strip k is row k of tiles.
// Each tile of the row is read, decoded on its own and its columns copied
// into strip memory, or (a row of tiles larger than strip memory) written
// row by row where they belong in the strip temp file, so that a load holds
// one tile stored and one decoded (each at most 6 MiB), never a whole row
// of tiles.
#include <algorithm>
#include <cstring>

#include "tiff/alloc.h"
#include "tiff/decode/modern_strip.h"
#include "tiff/decode/strip_io.h"
#include "tiff/decode/strips.h"
#include "tiff/errors.h"
#include "tiff/messages.h"
#include "tiff/tags.h"

namespace {

int16_t Refuse(const char* message) {
  ReportError(message);
  return -1;
}

}  // namespace

int16_t PrepareTileTable(TIFFIMG* img, uint32_t* largest) {
  ModernLayout& m = g_lib.modern;
  StripInfo* si = img->strip_info;
  const IFDENTRY* offsets_entry = FindTag(img, kTagTileOffsets);
  const IFDENTRY* counts_entry = FindTag(img, kTagTileByteCounts);
  if (!offsets_entry || !counts_entry || offsets_entry->count < m.tile_count || counts_entry->count < m.tile_count)
    return Refuse(kMsgBadFileStructure);
  TAGIMG* offsets = GetTagValue(img, kTagTileOffsets);
  TAGIMG* counts = offsets ? GetTagValue(img, kTagTileByteCounts) : nullptr;
  auto* table = static_cast<StripEntry*>(MxAlloc(sizeof(StripEntry) * (std::size_t{m.tile_count} + 1)));
  const bool sound = offsets && counts && table && offsets->values && counts->values &&
                     offsets->count >= m.tile_count && counts->count >= m.tile_count;
  if (sound) {
    const uint32_t shift = static_cast<uint32_t>(static_cast<int32_t>(img->header_offset));
    *largest = 0;
    for (uint32_t i = 0; i < m.tile_count; ++i) {
      table[i].offset = offsets->values[i] + shift;
      uint64_t size = counts->values[i];
      // What lies past the end of the file is never asked for.
      if (table[i].offset >= m.file_size) size = size ? 1 : 0;
      else size = std::min<uint64_t>(size, m.file_size - table[i].offset);
      table[i].byte_count = static_cast<uint32_t>(size);
      *largest = std::max(*largest, table[i].byte_count);
    }
  }
  FreeTagValue(offsets);
  FreeTagValue(counts);
  if (!sound) {
    MxFree(table);
    return Refuse(table ? kMsgBadFileStructure : kMsgTooManyStrips);
  }
  MxFree(si->strip_table);
  si->strip_table = table;
  g_lib.strip.table_entries = m.tile_count + 1;
  m.tiles = table;
  return 0;
}

int16_t DecodeTileRow(StripCodec& c) {
  const ModernLayout& m = g_lib.modern;
  const uint32_t k = c.strip_index;
  if (k >= m.tiles_down || !m.tiles) return 0;
  const uint64_t first = uint64_t{k} * m.tile_length;
  const uint32_t rows = static_cast<uint32_t>(std::min<uint64_t>({c.rows, m.tile_length, m.image_length - first}));
  const size_t bpr = c.bytes_per_row;
  // Only the rows the image has: the reader reads the others as zero.
  const size_t size = bpr * rows;
  const size_t tile_row = static_cast<size_t>(m.tile_width) * m.samples * m.out_bits / 8;

  uint32_t largest = 0;
  for (uint32_t t = 0; t < m.tiles_across; ++t) largest = std::max(largest, m.tiles[k * m.tiles_across + t].byte_count);
  const bool straight = c.write_end >= c.write_ptr && static_cast<size_t>(c.write_end - c.write_ptr) >= size;
  // Temp file: every tile row goes to its place; the file is written over
  // for every strip, so tiles not stored are written as zero too.
  const bool to_file = !straight && !c.in_memory;
  uint8_t* strip = straight ? c.write_ptr : to_file ? nullptr : static_cast<uint8_t*>(MxAlloc(size));
  auto* stored = static_cast<uint8_t*>(MxAlloc(largest));
  auto* tile = static_cast<uint8_t*>(MxAlloc(tile_row * m.tile_length));
  int16_t result = 0;
  if ((!strip && !to_file) || !stored || !tile) {
    CodecReport(c, kMsgNoStripBuffer);
    result = -1;
  }
  if (straight && strip) std::memset(strip, 0, size);
  for (uint32_t t = 0; result == 0 && t < m.tiles_across; ++t) {
    const StripEntry& e = m.tiles[k * m.tiles_across + t];
    const size_t column = static_cast<size_t>(t) * tile_row;
    if (column >= bpr) continue;
    if (e.byte_count == 0) {
      // A tile not written reads as zero.
      if (!to_file) continue;
      std::memset(tile, 0, tile_row * m.tile_length);
    } else {
      const ssize_t got = ReadAt(c.fd, stored, e.byte_count, e.offset);
      if (got < 0) {
        CodecReport(c, kMsgBadFileStructure);
        result = -1;
        break;
      }
      result = DecodeStoredSpan(c, std::span<const uint8_t>(stored, static_cast<size_t>(got)), m.tile_width,
                                m.tile_length, m.tile_length, tile, tile_row);
      if (result != 0) break;
    }
    const size_t n = std::min(tile_row, bpr - column);
    for (uint32_t r = 0; r < rows && result == 0; ++r) {
      if (!to_file) {
        std::memcpy(strip + r * bpr + column, tile + r * tile_row, n);
      } else if (!WriteAllAt(c.temp_fd, tile + r * tile_row, n, uint64_t{r} * bpr + column)) {
        CodecReport(c, kMsgBadFileStructure);
        result = -1;
      }
    }
  }
  if (straight) {
    c.write_ptr += size;
  } else if (to_file) {
    if (result == 0) c.temp_length = size;
  } else if (strip) {
    PutBytes(c, strip, static_cast<uint32_t>(size));
  }
  if (!straight) MxFree(strip);
  MxFree(stored);
  MxFree(tile);
  return result;
}
