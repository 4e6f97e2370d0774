/*
 * Finds entries in the ring that ReadIfd fills and turns them into usable values. GetTagValue
 * looks up the entry, seeks to its data when that lies outside the entry, and copies the values
 * into a block that the caller must hand back to FreeTagValue; live_tagimg counts the blocks still
 * out. The small getters read the entry's value directly and use a default when the tag is absent,
 * while ReadResolution goes through a block. ClearIfdList frees the entries, so a pointer from
 * FindTag must not be used after it.
 */
#include "tiff/tags.h"

#include "tiff/alloc.h"
#include "tiff/byteorder.h"
#include "tiff/errors.h"
#include "tiff/messages.h"

namespace {

constexpr unsigned kReadChunk = 4096;   // bytes of values converted per read(2)

// Fails a half-built block: it goes back and the live count with it.
TAGIMG* Fail(TAGIMG* block, const char* message) {
  FreeTagValue(block);
  ReportError(message);
  g_lib.io_error = -1;
  return nullptr;
}

// Reads n values of `size` bytes (2 or 4) at the file position into out.
bool ReadValues(int16_t fd, int16_t order, uint32_t* out, uint32_t n, unsigned size) {
  uint8_t chunk[kReadChunk];
  // That is 2048 SHORTs or 1024 LONGs, so no value is split between two chunks.
  const uint32_t per_read = kReadChunk / size;
  for (uint32_t done = 0; done < n;) {
    uint32_t want = n - done < per_read ? n - done : per_read;
    if (ReadFully(fd, chunk, want * size) != static_cast<long>(want * size)) return false;
    for (uint32_t i = 0; i < want; ++i)
      out[done + i] = size == 2 ? GetShort(chunk + 2 * i, order) : GetLong(chunk + 4 * i, order);
    done += want;
  }
  return true;
}

// Indexed by id - 0xFE, so the order matters and unnamed ids need a placeholder, their number in
// hex. The 88 names reach 0x155.
const char* const kNamesFe[] = {
    "NewSubfileType", "SubfileType", "ImageWidth", "ImageLength", "BitsPerSample",
    "Compression", "104", "105", "PhotometricInterpretation", "Threshholding",
    "CellWidth", "CellLength", "FillOrder", "10B", "10C", "DocumentName",
    "ImageDescription", "Make", "Model", "StripOffsets", "Orientation", "113", "114",
    "SamplesPerPixel", "RowsPerStrip", "StripByteCounts", "MinSampleValue",
    "MaxSampleValue", "XResolution", "YResolution", "PlanarConfiguration", "PageName",
    "XPosition", "YPosition", "FreeOffsets", "FreeByteCounts", "GrayResponseUnit",
    "GrayResponseCurve", "T4 Options", "T6 Options", "126", "127", "Resolution Unit",
    "PageNumber", "12A", "12B", "12C", "TransferFunction", "12E", "12F", "130",
    "Software", "DateTime", "133", "134", "135", "136", "137", "138", "139", "13A",
    "Artist", "HostComputer", "Predictor", "WhitePoint", "PrimaryChromaticities",
    "ColorMap", "HalftoneHints", "TileWidth", "TileLength", "TileOffsets",
    "TileByteCounts", "BadFaxLines", "CleanFaxData", "ConsecutiveBadFaxLines", "149",
    "14A", "14B", "InkSet", "InkNames", "NumberOfInks", "14F", "DotRange",
    "TargetPrinter", "ExtraSamples", "SampleFormat", "SMinSampleValue",
    "SMaxSampleValue",
};
static_assert(sizeof kNamesFe / sizeof kNamesFe[0] == 88);

// Indexed by id - 0x200 in the same way; the 21 names reach 0x214.
const char* const kNames200[] = {
    "JPEGProc", "JPEGInterchangeFormat", "JPEGInterchangeFormatLength",
    "JPEGRestartInterval", "204", "JPEGLosslessPredictors", "JPEGPointTransforms",
    "JPEGQTable", "JPEGDCTable", "JPEGACTable", "20A", "20B", "20C", "20D", "20E",
    "20F", "210", "YCbCrCoefficients", "YCbCrSubSampling", "YCbCrPositioning",
    "ReferenceBlackWhite",
};
static_assert(sizeof kNames200 / sizeof kNames200[0] == 21);

constexpr char kUndefined[] = "Un Defined";

}  // namespace

IFDENTRY* FindTag(TIFFIMG* img, uint16_t id) {
  if (!img || !img->ifd_list) return nullptr;
  IFDENTRY* head = img->ifd_list;
  // The walk stops at the sentinel before comparing its tag, so the sentinel is not returned even
  // for id 0xFFFF. Of duplicate tags, the first in the list wins.
  for (IFDENTRY* e = head->next; e != head; e = e->next)
    if (e->tag == id) return e;
  return nullptr;
}

TAGIMG* GetTagValue(TIFFIMG* img, uint16_t id) {
  IFDENTRY* e = FindTag(img, id);
  // An absent tag is no error: null comes back without a report and with io_error untouched.
  if (!e) return nullptr;
  // The reads below start at the current file position, so this seek has to come first. An inline
  // value needs no file access.
  if (!e->inline_ && !SeekWithin(img->fd, e->value)) {
    ReportError(kMsgBadTagStructure);
    g_lib.io_error = -1;
    return nullptr;
  }
  auto* block = static_cast<TAGIMG*>(MxAlloc(sizeof(TAGIMG)));
  if (!block) {
    ReportError(kMsgNoMemTagData);
    g_lib.io_error = -1;
    return nullptr;
  }
  g_lib.live_tagimg = static_cast<uint16_t>(g_lib.live_tagimg + 1);
  block->count = static_cast<uint16_t>(e->count);
  block->type = e->type;
  // Taken from the 16-bit block count and not from the entry, so buffer sizes, loops and the count
  // the caller sees agree. At most 65535 values are handled, which keeps the size products below
  // well within 32 bits.
  const uint32_t n = block->count;
  switch (e->type) {
    case kTypeByte:
    case kTypeAscii: {
      // The extra byte keeps the request above zero for a count of 0.
      block->bytes = static_cast<uint8_t*>(MxAlloc(n + 1));
      if (!block->bytes) return Fail(block, kMsgNoMemTagData);
      if (!e->inline_) {
        if (ReadFully(img->fd, block->bytes, n) != static_cast<long>(n))
          return Fail(block, kMsgBadTagStructure);
      } else {
        // DecodeEntry stored the first byte lowest, so byte i sits at bit 8 * i: 0x00434241 gives
        // 'A', 'B', 'C'.
        for (uint32_t i = 0; i < n && i < 4; ++i)
          block->bytes[i] = static_cast<uint8_t>(e->value >> (8 * i));
      }
      break;
    }
    case kTypeShort:
    case kTypeLong: {
      block->values = static_cast<uint32_t*>(MxAlloc(n * sizeof(uint32_t)));
      if (!block->values) return Fail(block, kMsgNoMemTagData);
      if (!e->inline_) {
        if (!ReadValues(img->fd, img->byte_order, block->values, n, e->type == kTypeShort ? 2 : 4))
          return Fail(block, kMsgBadTagStructure);
      } else if (e->type == kTypeShort) {
        // Undoes the packing in DecodeEntry: 0x00100008 gives 8, then 16.
        if (n > 0) block->values[0] = e->value & 0xFFFFu;
        if (n > 1) block->values[1] = e->value >> 16;
      } else if (n > 0) {
        block->values[0] = e->value;
      }
      break;
    }
    case kTypeRational: {
      // Numerator and denominator take one slot each, so 3 values need 6 slots.
      block->values = static_cast<uint32_t*>(MxAlloc(2 * n * sizeof(uint32_t)));
      if (!block->values) return Fail(block, kMsgNoMemTagData);
      // A cut-off pair is a damaged entry, not a value of all ones.
      if (n != 0 && !e->inline_ &&
          !ReadValues(img->fd, img->byte_order, block->values, 2 * n, 4))
        return Fail(block, kMsgBadTagStructure);
      break;
    }
    default:
      // Unlike the failures that go through Fail, an unsupported type is reported without setting
      // io_error.
      FreeTagValue(block);
      ReportError(kMsgTagTypeNotSupported);
      return nullptr;
  }
  return block;
}

void FreeTagValue(TAGIMG* block) {
  // Returning here also keeps the live count right, since no block was counted for a null pointer.
  if (!block) return;
  MxFree(block->values);
  MxFree(block->bytes);
  MxFree(block);
  g_lib.live_tagimg = static_cast<uint16_t>(g_lib.live_tagimg - 1);
}

void ClearIfdList(TIFFIMG* img) {
  IFDENTRY* head = img->ifd_list;
  if (!head) return;
  for (IFDENTRY* e = head->prev; e != head;) {
    // Saved first, because the node's links are gone once it is freed.
    IFDENTRY* prev = e->prev;
    MxFree(e);
    e = prev;
  }
  *head = IFDENTRY{};
  // The sentinel node itself is kept and linked to itself again, which is the empty ring that
  // Append and FindTag expect.
  head->tag = 0xFFFF;
  head->prev = head;
  head->next = head;
}

uint16_t GetPredictor(TIFFIMG* img) {
  IFDENTRY* e = FindTag(img, kTagPredictor);
  // Only 2, horizontal differencing, is passed on; other values and an absent tag count as 1, no
  // prediction.
  return e && (e->value & 0xFFFFu) == 2 ? 2 : 1;
}

uint32_t GetT4Options(TIFFIMG* img) {
  IFDENTRY* e = FindTag(img, kTagT4Options);
  return e ? e->value : 0;
}

uint32_t GetT6Options(TIFFIMG* img) {
  IFDENTRY* e = FindTag(img, kTagT6Options);
  return e ? e->value : 0;
}

uint16_t GetResolutionUnit(TIFFIMG* img) {
  IFDENTRY* e = FindTag(img, kTagResolutionUnit);
  // The TIFF default when the tag is absent is 2, the inch.
  return e ? static_cast<uint16_t>(e->value) : 2;
}

namespace {

// One resolution as a real number; false when the tag is absent or has no value.
// RATIONAL is numerator over denominator (0 as denominator gives 1.0); any other
// type is its first value over 1.
bool ResolutionOf(TIFFIMG* img, uint16_t id, double* out) {
  TAGIMG* t = GetTagValue(img, id);
  if (!t) return false;
  // With a count of 0 there is no first value to read, so *out keeps its old content and the
  // result is false.
  bool present = t->count != 0;
  if (present) {
    if (t->type == kTypeRational) {
      *out = t->values[1] != 0
                 ? static_cast<double>(t->values[0]) / static_cast<double>(t->values[1])
                 : 1.0;
    } else if (t->values) {
      *out = static_cast<double>(t->values[0]);
    } else {
      *out = static_cast<double>(t->bytes[0]);
    }
  }
  FreeTagValue(t);
  return present;
}

}  // namespace

int16_t ReadResolution(TIFFIMG* img) {
  if (!ResolutionOf(img, kTagXResolution, &img->x_resolution)) return -1;
  // x_resolution has already been stored here, so a result of -1 does not mean that both fields
  // are unchanged.
  if (!ResolutionOf(img, kTagYResolution, &img->y_resolution)) return -1;
  return 0;
}

const char* TagName(const IFDENTRY* entry) {
  const uint16_t id = entry->tag;
  if (id == 33432) return "Copyright";
  if (id > 0x300) return id == 34377 ? "Private(PhotoShop)" : "Private";
  // Ids above 0x300 have returned already, so this bit selects 0x200 to 0x300. Id 0x211 gives
  // index 17, YCbCrCoefficients; 0x300 gives 256 and falls outside the table.
  if (id & 0x200) {
    unsigned i = id - 0x200u;
    return i < 21 ? kNames200[i] : kUndefined;
  }
  if (id < 0xFE) return kUndefined;
  // Id 0x100 gives index 2, ImageWidth; ids from 0x156 to 0x1FF lie past the table and are
  // undefined.
  unsigned i = id - 0xFEu;
  return i < 88 ? kNamesFe[i] : kUndefined;
}
