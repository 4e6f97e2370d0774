/*
 * Turns the header and one chosen directory of a TIFF into handle fields and a ring of entries.
 * CheckHeader must run first, because ReadIfd depends on the byte order, prefix offset and first
 * directory position it stores. ReadIfd follows the links from directory to directory; the entries
 * of each pass through ReadEntries, DecodeEntry and ApplyTagRule, which copies a value into the
 * handle, keeps the node for later lookup, or does both.
 */
#include "tiff/ifd.h"

#include <unistd.h>

#include "tiff/alloc.h"
#include "tiff/byteorder.h"
#include "tiff/errors.h"
#include "tiff/messages.h"
#include "tiff/tags.h"

namespace {

constexpr uint16_t kPrefixSize = 128;
constexpr unsigned kEntriesPerRead = 64;   // entries fetched per read(2)

// Runs one number read and tells whether that read itself failed, so that an
// io_error left over from an earlier operation is not mistaken for it.
template <typename Read>
bool ReadFailed(Read read) {
  // The flag is cleared for this read and the old value put back only on success, so a new failure
  // stays visible in io_error.
  int16_t before = g_lib.io_error;
  g_lib.io_error = 0;
  read();
  bool failed = g_lib.io_error != 0;
  if (!failed) g_lib.io_error = before;
  return failed;
}

void ReportBadType(uint16_t tag, uint16_t type) {
  ReportError(kMsgTypeNotInRev6);
  if (tag != 0) ReportErrorF(kFmtIdDataType, tag, type);
}

uint32_t Low(uint32_t value) { return value & 0xFFFFu; }

// The full value for LONG, the low half otherwise.
uint32_t ShortOrLong(const IFDENTRY* e) { return e->type == kTypeLong ? e->value : Low(e->value); }

// Two SHORT strip values in the entry itself: a list of two strips, which the
// strip table reads from the entry.
bool IsInlineStripPair(const IFDENTRY* e) {
  return e->inline_ && e->type == kTypeShort && e->count == 2;
}

void Append(TIFFIMG* img, IFDENTRY* e) {
  // The list is a ring closed by its sentinel, so head->prev is the tail. Inserting there keeps
  // file order, and an empty ring needs no special case because its sentinel points at itself.
  IFDENTRY* head = img->ifd_list;
  e->next = head;
  e->prev = head->prev;
  head->prev->next = e;
  head->prev = e;
}

// Copies what the library interprets into the handle. Returns true when the
// node is to be kept in the IFD list.
bool ApplyTagRule(TIFFIMG* img, IFDENTRY* e) {
  // For inline SHORTs this is the first value: DecodeEntry packs 8 and 16 as 0x00100008, so low is
  // 8.
  const uint16_t low = static_cast<uint16_t>(e->value);
  switch (e->tag) {
    case kTagImageWidth:
      img->image_width = low;
      img->full_width = ShortOrLong(e);
      return false;
    case kTagImageLength:
      img->image_length = low;
      img->full_length = ShortOrLong(e);
      return false;
    case kTagBitsPerSample:
      // When the values lie elsewhere, e->value is a file position and not a sample size. The
      // field then becomes 0 and the node is kept, so the values can still be read through it.
      img->bits_per_sample = e->inline_ ? low : 0;
      return !e->inline_;
    case kTagCompression:
      img->compression = low;
      return false;
    case kTagPhotometric:
      img->photometric = low;
      return false;
    case kTagFillOrder:
      img->fill_order = low;
      return false;
    case kTagStripOffsets:
      img->strip_offset = ShortOrLong(e);
      if (!e->inline_) return true;
      // An inline value is the strip's own position and still lacks the prefix. Otherwise the
      // value is the position of the strip table, and DecodeEntry has already added the prefix.
      img->strip_offset = static_cast<uint32_t>(img->strip_offset + img->header_offset);
      return IsInlineStripPair(e);
    case kTagSamplesPerPixel:
      img->samples_per_pixel = e->inline_ ? low : 0;
      return !e->inline_;
    case kTagRowsPerStrip:
      img->rows_per_strip = ShortOrLong(e);
      return false;
    case kTagStripByteCounts:
      img->strip_byte_count = e->inline_ ? ShortOrLong(e) : 0;
      return !e->inline_ || IsInlineStripPair(e);
    case kTagMinSampleValue:
      img->min_sample_value = e->inline_ ? low : 0;
      return !e->inline_;
    case kTagMaxSampleValue:
      img->max_sample_value = e->inline_ ? low : 0;
      return !e->inline_;
    case kTagPlanarConfig:
      img->planar_config = low;
      return false;
    case kTagColorMap:
      img->colormap_offset = e->value;
      return true;
    default:
      return true;
  }
}

// kDone means the node is not needed in the list, because the handle has its value or the entry is
// blank. ReadEntries frees the node for kDone and kFailed alike.
enum class EntryResult { kKept, kDone, kFailed };

// Decodes one 12-byte entry into node e and files it.
EntryResult DecodeEntry(TIFFIMG* img, IFDENTRY* e, const uint8_t* raw) {
  const int16_t order = img->byte_order;
  e->tag = GetShort(raw, order);
  e->type = GetShort(raw + 2, order);
  e->count = GetLong(raw + 4, order);
  if (e->type == 0 && e->count == 0) return EntryResult::kDone;
  if (e->type == 0 || e->type > 12) {
    ReportBadType(e->tag, e->type);
    return EntryResult::kFailed;
  }
  const uint32_t bytes = static_cast<uint32_t>(e->count * TypeSize(e->type));
  // Two SHORTs take 4 bytes and sit in the entry; three take 6 and are stored elsewhere. A count
  // of 0 is marked inline too.
  e->inline_ = bytes <= 4 ? 1 : 0;
  if (e->inline_ && e->count != 0) {
    switch (e->type) {
      case 3:
        // The first value goes into the low half in either byte order. Reading the four bytes as
        // one LONG would put it in the high half for Motorola files.
        e->value = static_cast<uint32_t>(GetShort(raw + 8, order)) |
                   (static_cast<uint32_t>(GetShort(raw + 10, order)) << 16);
        break;
      case 4:
        e->value = GetLong(raw + 8, order);
        break;
      case 8:
      case 9:
        ReportBadType(e->tag, e->type);
        return EntryResult::kFailed;
      default:
        // Byte-sized values (and FLOAT) stay as stored: first byte lowest.
        e->value = GetLong(raw + 8, 0);
        break;
    }
  } else {
    e->value = GetLong(raw + 8, order);
    // Positions in the file count from the TIFF header, so a prefix of 128 bytes has to be added
    // before seeking.
    if (!e->inline_) e->value = static_cast<uint32_t>(e->value + img->header_offset);
  }
  return ApplyTagRule(img, e) ? EntryResult::kKept : EntryResult::kDone;
}

// Reads the entries of the directory at the current file position.
bool ReadEntries(TIFFIMG* img, uint16_t n_entries) {
  uint8_t chunk[kEntriesPerRead * 12];
  unsigned have = 0;   // complete entries in chunk
  unsigned used = 0;
  unsigned left = n_entries;   // entries not yet fetched from the file
  bool short_read = false;
  for (unsigned i = 0; i < n_entries; ++i) {
    auto* e = static_cast<IFDENTRY*>(MxAlloc(sizeof(IFDENTRY)));
    if (!e) {
      ReportError(kMsgNoMemIfdList);
      return false;
    }
    // After a short read there is no further refill, but the entries that arrived whole are still
    // decoded. With 100 entries announced and 70 present, the second refill wants 36, gets 6, and
    // the 71st entry fails.
    if (used == have && !short_read) {
      unsigned want = left < kEntriesPerRead ? left : kEntriesPerRead;
      long got = ReadFully(img->fd, chunk, want * 12ul);
      have = static_cast<unsigned>(got / 12);
      used = 0;
      left -= want;
      short_read = have < want;
    }
    if (used == have) {
      g_lib.io_error = -1;
      ReportError(kMsgTagIdUnreadable);
      MxFree(e);
      return false;
    }
    EntryResult r = DecodeEntry(img, e, chunk + 12 * used++);
    if (r == EntryResult::kKept) {
      Append(img, e);
    } else {
      MxFree(e);
      // Nodes appended so far stay in the list; ClearIfdList is what frees them.
      if (r == EntryResult::kFailed) return false;
    }
  }
  return true;
}

}  // namespace

uint32_t TypeSize(uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: return 4;
    case 5: case 10: case 12: return 8;
    default: return 0;
  }
}

int16_t CheckHeader(TIFFIMG* img) {
  uint8_t mark[2];
  if (::lseek(img->fd, 0, SEEK_SET) != 0 || ReadFully(img->fd, mark, 2) != 2) {
    ReportError(kMsgNoByteOrderMark);
    return -1;
  }
  if (mark[0] != 'I' && mark[0] != 'M') {
    if (!SeekWithin(img->fd, kPrefixSize) || ReadFully(img->fd, mark, 2) != 2) {
      ReportError(kMsgNoByteOrderMark);
      return -1;
    }
    // Set only when a prefix was found, so the field must be 0 on entry for a file that starts
    // with its mark.
    img->header_offset = kPrefixSize;
  }
  if (mark[0] == 'I' && mark[1] == 'I') {
    img->byte_order = kOrderIntel;
  } else if (mark[0] == 'M' && mark[1] == 'M') {
    img->byte_order = kOrderMotorola;
  } else {
    ReportError(kMsgNotTiff);
    return -1;
  }
  uint16_t magic = 0;
  if (ReadFailed([&] { magic = ReadShort(img->fd, img->byte_order); }) || magic != 42) {
    ReportError(kMsgNotTiff);
    return -1;
  }
  uint32_t offset = 0;
  if (ReadFailed([&] { offset = ReadLong(img->fd, img->byte_order); })) return -1;
  img->ifd_offset = static_cast<uint32_t>(offset + img->header_offset);
  return 0;
}

int16_t ReadIfd(TIFFIMG* img, int16_t n) {
  // Starts directory 1 from ifd_offset again. For a larger n, a link left by an earlier call is
  // followed instead.
  if (n == 1) img->next_ifd_offset = 0;
  uint16_t stored_count;
  for (;;) {
    const uint32_t position = img->next_ifd_offset ? img->next_ifd_offset : img->ifd_offset;
    if (!SeekWithin(img->fd, position)) {
      ReportErrorF(kFmtBadIfdPosition, static_cast<unsigned long>(position));
      return -1;
    }
    stored_count = 0;
    if (ReadFailed([&] { stored_count = ReadShort(img->fd, img->byte_order); })) {
      ReportError(kMsgBadIfdStructure);
      return -1;
    }
    const int16_t signed_count = static_cast<int16_t>(stored_count);
    const uint16_t entries = signed_count > 0 ? stored_count : 0;
    // On success exactly 12 bytes per entry have been consumed, which leaves the file position on
    // the link read next.
    if (!ReadEntries(img, entries)) return -1;

    uint32_t link = 0;
    if (ReadFailed([&] { link = ReadLong(img->fd, img->byte_order); })) {
      // A link that cannot be read ends the chain just as a zero link does. The error is cleared
      // because the directory itself was read.
      img->next_ifd_offset = 0;
      g_lib.io_error = 0;
    } else {
      // Zero means no further directory and must stay zero; with a prefix added it would become
      // 128 and be followed.
      img->next_ifd_offset = link ? static_cast<uint32_t>(link + img->header_offset) : 0;
    }
    img->ifd_number = static_cast<int16_t>(img->ifd_number + 1);
    // ifd_number only grows, so a chain of links that loops still ends at n.
    if (img->ifd_number < n && img->next_ifd_offset != 0) {
      // Entries of a directory that is only passed over are dropped, so they do not mix with those
      // of the next one.
      ClearIfdList(img);
      continue;
    }
    // Also reached when the chain is shorter than n: the last directory then stays loaded, and
    // ifd_number tells which one it is.
    break;
  }
  img->entry_count = static_cast<int16_t>(stored_count);
  return img->entry_count;
}
