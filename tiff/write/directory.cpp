// Writing the directory, its value area and the colour map of a file being
// written, and the two file number writers.
#include <unistd.h>

#include <cstring>

#include "tiff/alloc.h"
#include "tiff/byteorder.h"
#include "tiff/errors.h"
#include "tiff/messages.h"
#include "tiff/tags.h"
#include "tiff/write/value_block.h"
#include "tiff/write/writer.h"

namespace {

constexpr char kDefaultSoftware[] = "any software with MORAVEX v1.29.01";
// The library's banner and its notice; a file's own copyright is its author's.
constexpr char kCopyright[] =
    "MORAVEX v1.29.01 TIFF library (C) the KARUVIS developers; the image belongs to its author";

int16_t WriteNumber(int16_t fd, uint32_t value, int size, int16_t order) {
  if (order > 0x80) {
    ReportError(kMsgBadByteOrder);
    g_lib.io_error = -1;
    return -1;
  }
  uint8_t bytes[4];
  for (int i = 0; i < size; ++i) {
    const int shift = order == 0 ? 8 * i : 8 * (size - 1 - i);
    bytes[i] = static_cast<uint8_t>(value >> shift);
  }
  if (::write(fd, bytes, size) != size) {
    ReportError(kMsgWriteFailed);
    g_lib.io_error = -1;
    return -1;
  }
  return 0;
}

int16_t TagWriteFailed() {
  ReportError(kMsgTagNotWritten);
  g_lib.io_error = -1;
  return -1;
}

// A ColorMap entry on an image that is not a palette image would point at a
// colour map that is never written: drop it.
void DropStrayColorMap(TIFFIMG* img) {
  IFDENTRY* map = FindTag(img, kTagColorMap);
  if (!map || img->photometric == kPhotometricPalette) return;
  map->prev->next = map->next;
  map->next->prev = map->prev;
  MxFree(map);
  img->entry_count = static_cast<int16_t>(img->entry_count - 1);
}

// The palette's colour map must be exactly 2^bits_per_sample triplets held in
// the CLUT arrays, or it would be written short or from outside them.
bool ColorMapIsSound(TIFFIMG* img) {
  if (img->photometric != kPhotometricPalette) return true;
  IFDENTRY* map = FindTag(img, kTagColorMap);
  if (!map || img->bits_per_sample < 1 || img->bits_per_sample > 8) return false;
  return map->type == kTypeShort && map->count == 3u << img->bits_per_sample && img->clut_red && img->clut_green &&
         img->clut_blue && img->clut_entries == 1u << img->bits_per_sample;
}

// The block of a SHORT, LONG, RATIONAL or SRATIONAL node. A short write is
// reported as the number writers report it.
int16_t WriteNumbers(int16_t fd, const TAGDATA* n, int16_t order) {
  const bool shorts = n->type == kTypeShort;
  const uint32_t values = n->type == kTypeRational || n->type == kTypeSRational ? 2 * n->count : n->count;
  uint8_t chunk[4096];
  uint32_t used = 0;
  for (uint32_t i = 0; i < values; ++i) {
    if (shorts) {
      PutShort(chunk + used, static_cast<const uint16_t*>(n->data)[i], order);
      used += 2;
    } else {
      PutLong(chunk + used, static_cast<const uint32_t*>(n->data)[i], order);
      used += 4;
    }
    if (used == sizeof chunk || i + 1 == values) {
      if (!WriteFully(fd, chunk, used)) {
        ReportError(kMsgWriteFailed);
        g_lib.io_error = -1;
        return -1;
      }
      used = 0;
    }
  }
  return 0;
}

}  // namespace

int16_t WriteShort(int16_t fd, uint16_t value, int16_t order) { return WriteNumber(fd, value, 2, order); }
int16_t WriteLong(int16_t fd, uint32_t value, int16_t order) { return WriteNumber(fd, value, 4, order); }

namespace {

// The tags every written file carries, set where the caller did not: the
// standard ones, Software, DateTime, the copyright, a single strip's
// RowsPerStrip. 0, or -1 after the report.
int16_t CompleteTags(TIFFIMG* img) {
  UpdateStandardTags(img);
  DropStrayColorMap(img);
  if (!FindTag(img, kTagSoftware)) SetSoftware(img, kDefaultSoftware);
  if (!FindTag(img, kTagDateTime)) SetDateTime(img, nullptr);
  if (g_lib.io_error == -1) return -1;
  if (!ColorMapIsSound(img)) {
    ReportError(kMsgClutNotRev6);
    return -1;
  }
  if (SetTag(img, kTagCopyright, kTypeAscii, sizeof kCopyright - 1, kCopyright) == -1) return -1;

  // The file holds one strip: fewer rows per strip would make readers look
  // for strips that StripOffsets does not list.
  if (img->rows_per_strip < img->image_length) {
    const uint32_t rows = img->image_length;
    if (SetTag(img, kTagRowsPerStrip, kTypeLong, 1, &rows) == -1) return -1;
  }
  return 0;
}

// A directory must start on a word boundary: behind data of odd length one
// fill byte goes first. 0, or -1 after the report.
int16_t AlignDirectory(TIFFIMG* img) {
  if (!(img->ifd_offset & 1u)) return 0;
  const uint8_t fill = 0;
  if (::lseek(img->fd, img->ifd_offset, SEEK_SET) != static_cast<off_t>(img->ifd_offset)) {
    ReportErrorF(kFmtBadIfdPosition, static_cast<unsigned long>(img->ifd_offset));
    return -1;
  }
  if (!WriteFully(img->fd, &fill, 1)) return TagWriteFailed();
  img->ifd_offset += 1;
  return 0;
}

// Where the value blocks start (right behind the directory), with the strip
// offset and the colour map's place settled. *area is that start; 0, or -1
// after the report.
int16_t PlaceValues(TIFFIMG* img, uint32_t* area) {
  *area = img->ifd_offset + 12u * static_cast<uint16_t>(img->entry_count) + 6u;
  IFDENTRY* map = FindTag(img, kTagColorMap);
  if (!FindTag(img, kTagStripOffsets)) {
    *area += 12;
    if (img->open_mode & kOpenDirAtEnd)
      img->strip_offset = 8;
    else
      img->strip_offset = *area + img->value_area_size + (map ? 2 * map->count : 0);
    const uint32_t offset = img->strip_offset;
    if (SetTag(img, kTagStripOffsets, kTypeLong, 1, &offset) == -1) return -1;
  }
  if (map) map->value = img->next_value_offset;
  return 0;
}

// One 12-byte entry in the file's byte order; values out of line point into
// the area behind the directory. 0, or -1 after the report.
int16_t WriteEntry(TIFFIMG* img, const IFDENTRY* e, uint32_t area) {
  const int16_t order = img->byte_order;
  uint8_t bytes[12] = {};
  PutShort(bytes, e->tag, order);
  PutShort(bytes + 2, e->type, order);
  PutLong(bytes + 4, e->count, order);
  if (!e->inline_ || e->count == 0) {
    PutLong(bytes + 8, e->count ? e->value + area : e->value, order);
  } else {
    switch (e->type) {
      case kTypeShort:
        PutShort(bytes + 8, static_cast<uint16_t>(e->value), order);
        PutShort(bytes + 10, static_cast<uint16_t>(e->value >> 16), order);
        break;
      case kTypeLong:
        PutLong(bytes + 8, e->value, order);
        break;
      case kTypeByte: case kTypeAscii: case kTypeSByte: case kTypeUndefined: case kTypeFloat:
        std::memcpy(bytes + 8, &e->value, 4);
        break;
      case kTypeRational: case kTypeSRational: case kTypeDouble:
        ReportError(kMsgInternalError);
        return -1;
      default:
        ReportError(kMsgTypeNotInRev6);
        return -1;
    }
  }
  if (!WriteFully(img->fd, bytes, sizeof bytes)) return TagWriteFailed();
  return 0;
}

}  // namespace

int16_t WriteDirectory(TIFFIMG* img) {
  if (!(img->open_mode & (kOpenDirAtEnd | kOpenDirAfterHeader))) return img->entry_count;
  if (!img->tag_data_list) {   // a reading handle given the option bits
    ReportError(kMsgInternalError);
    return -1;
  }
  if (CompleteTags(img) == -1 || AlignDirectory(img) == -1) return -1;
  uint32_t area = 0;
  if (PlaceValues(img, &area) == -1) return -1;

  if (::lseek(img->fd, img->ifd_offset, SEEK_SET) != static_cast<off_t>(img->ifd_offset)) {
    ReportErrorF(kFmtBadIfdPosition, static_cast<unsigned long>(img->ifd_offset));
    return -1;
  }
  if (WriteShort(img->fd, static_cast<uint16_t>(img->entry_count), img->byte_order) != 0) {
    ReportError(kMsgBadIfdStructure);
    return -1;
  }
  for (IFDENTRY* e = img->ifd_list->next; e != img->ifd_list; e = e->next)
    if (WriteEntry(img, e, area) == -1) return -1;
  if (WriteLong(img->fd, 0, img->byte_order) != 0) {
    ReportError(kMsgTagNotWritten);
    return -1;
  }
  if (WriteTagValues(img) == -1 || WriteColormap(img) == -1) return -1;
  img->open_mode = static_cast<uint16_t>(img->open_mode & ~(kOpenDirAtEnd | kOpenDirAfterHeader));
  return img->entry_count;
}

int16_t WriteTagValues(TIFFIMG* img) {
  if (img->value_area_size == 0) return 0;
  const int16_t fd = img->fd;
  const int16_t order = img->byte_order;
  TAGDATA* head = img->tag_data_list;
  for (TAGDATA* n = head->next; n != head; n = n->next) {
    const uint32_t size = TypeSize(n->type) * n->count;
    switch (n->type) {
      case kTypeShort: case kTypeLong: case kTypeRational: case kTypeSRational:
        // Numbers in the file's order, converted a few KiB at a time so that
        // a long array costs a handful of writes instead of one per value.
        if (WriteNumbers(fd, n, order) != 0) return -1;
        break;
      case kTypeByte: case kTypeAscii: case kTypeSByte: case kTypeUndefined:
      case kTypeFloat: case kTypeDouble:
        if (!WriteFully(fd, n->data, size)) return TagWriteFailed();
        break;
      default:
        continue;   // no block is ever made for the other types
    }
    if (size & 1u) {
      const uint8_t fill = 0;
      if (!WriteFully(fd, &fill, 1)) return TagWriteFailed();
    }
  }
  return 0;
}

int16_t WriteColormap(TIFFIMG* img) {
  IFDENTRY* map = FindTag(img, kTagColorMap);
  if (img->photometric != kPhotometricPalette || !map) return 0;
  if (map->count >= 65536) {
    ReportError(kMsgTypeNotInRev6);
    g_lib.io_error = -1;
    return -1;
  }
  if (!ColorMapIsSound(img)) {
    ReportError(kMsgInternalError);
    return -1;
  }
  const uint32_t n = 1u << img->bits_per_sample;
  auto* buffer = static_cast<uint8_t*>(MxAlloc(map->count * 2));
  if (!buffer) {
    ReportError(kMsgNoMemColorMapBuffer);
    return -1;
  }
  uint16_t* planes[3] = {img->clut_red, img->clut_green, img->clut_blue};
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t c = 0; c < 3; ++c) {
      // An 8-bit level v becomes v * 257: every reader's high byte is v again.
      uint16_t& v = planes[c][i];
      v = static_cast<uint16_t>(v | (v & 0xFFu) << 8);
      PutShort(buffer + 2 * (c * n + i), v, img->byte_order);
    }
  }
  const bool ok = WriteFully(img->fd, buffer, map->count * 2);
  MxFree(buffer);
  if (!ok) {
    ReportError(kMsgColorMapNotWritten);
    g_lib.io_error = -1;
    return -1;
  }
  return 0;
}

void FreeTagDataList(TAGDATA* head) {
  if (!head) return;
  TAGDATA* node = head->next;
  while (node && node != head) {
    TAGDATA* next = node->next;
    MxFree(node->data);
    MxFree(node);
    node = next;
  }
  MxFree(head);
}
