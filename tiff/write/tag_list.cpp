// The directory of a file being written: entries kept in tag order, and the
// values too large for their entry collected as blocks of the value area.
#include <cstring>

#include "tiff/alloc.h"
#include "tiff/errors.h"
#include "tiff/messages.h"
#include "tiff/tags.h"
#include "tiff/write/value_block.h"
#include "tiff/write/writer.h"

namespace {

int16_t TypeError(uint16_t tag, uint16_t type) {
  ReportError(kMsgTypeNotInRev6);
  ReportErrorF(kFmtWriterTagDataType, tag, type);
  g_lib.io_error = -1;
  return -1;
}

int16_t Fail(const char* message) {
  ReportError(message);
  g_lib.io_error = -1;
  return -1;
}

bool FitsInline(uint16_t type, uint32_t count) {
  switch (type) {
    case kTypeByte: case kTypeAscii: case kTypeSByte: case kTypeUndefined: return count <= 4;
    case kTypeShort: case kTypeSShort: return count <= 2;
    case kTypeLong: case kTypeSLong: case kTypeFloat: return count <= 1;
    default: return false;   // RATIONAL, SRATIONAL, DOUBLE
  }
}

// The block that currently holds the values of `tag` (the last one set).
TAGDATA* LastBlockOf(TIFFIMG* img, uint16_t tag) {
  TAGDATA* head = img->tag_data_list;
  for (TAGDATA* n = head->prev; n != head; n = n->prev)
    if (n->tag == tag) return n;
  return nullptr;
}

void InsertInTagOrder(TIFFIMG* img, IFDENTRY* entry) {
  IFDENTRY* sentinel = img->ifd_list;
  IFDENTRY* at = sentinel->next;
  while (at != sentinel && at->tag <= entry->tag) at = at->next;
  entry->next = at;
  entry->prev = at->prev;
  at->prev->next = entry;
  at->prev = entry;
}

// One SetTag call once its count includes the NUL that TIFF text ends in.
struct TagValues {
  uint16_t tag;
  uint16_t type;
  uint32_t size;    // bytes of one value
  uint32_t count;   // with the added NUL
  const void* values;
  bool add_nul;
};

// The out-of-line block of `t`: the old block of `entry` rewritten in place
// when its size stays, so that setters run again and again do not pile up
// dead copies in the file; else a new node (*node) placed at the next free
// value offset. *value is the block's offset. 0, or -1 after the report.
int16_t StoreBlock(TIFFIMG* img, const TagValues& t, const IFDENTRY* entry, TAGDATA** node,
                   uint32_t* value) {
  if (!t.values) return Fail(kMsgInternalError);
  const uint64_t block = static_cast<uint64_t>(t.size) * t.count;
  TAGDATA* reuse = nullptr;
  if (entry && !entry->inline_) {
    TAGDATA* old = LastBlockOf(img, t.tag);
    if (old && static_cast<uint64_t>(TypeSize(old->type)) * old->count == block) reuse = old;
  }
  if (!reuse && (block > kMaxValueArea ||
                 img->value_area_size + PaddedSize(static_cast<uint32_t>(block)) > kMaxValueArea))
    return Fail(kMsgNoMemTagDataCreate);
  if (reuse) {
    std::memcpy(reuse->data, t.values, block - (t.add_nul ? 1 : 0));
    if (t.add_nul) static_cast<uint8_t*>(reuse->data)[block - 1] = 0;
    reuse->type = t.type;
    reuse->count = t.count;
    *value = entry->value;
    return 0;
  }
  TAGDATA* fresh = static_cast<TAGDATA*>(MxAlloc(sizeof(TAGDATA)));
  void* data = fresh ? MxAlloc(block) : nullptr;
  if (!data) {
    MxFree(fresh);
    return Fail(kMsgNoMemTagDataCreate);
  }
  std::memcpy(data, t.values, block - (t.add_nul ? 1 : 0));   // the NUL is already there
  fresh->tag = t.tag;
  fresh->type = t.type;
  fresh->count = t.count;
  fresh->data = data;
  *node = fresh;
  *value = img->next_value_offset;
  return 0;
}

// The entry's value field of values that fit in it. 0, or -1 after the report.
int16_t InlineValue(const TagValues& t, uint32_t* value) {
  switch (t.type) {
    case kTypeShort: {
      uint16_t v[2] = {0, 0};
      std::memcpy(v, t.values, 2 * (t.count < 2 ? t.count : 2));
      *value = v[0] | static_cast<uint32_t>(v[1]) << 16;
      return 0;
    }
    case kTypeRational: case kTypeSRational: case kTypeDouble:
      // Only the colour map gets here: its values are the CLUT arrays.
      return Fail(kMsgInternalError);
    default: {
      // BYTE, ASCII, LONG, SBYTE, UNDEFINED, FLOAT: the bytes as they stand.
      uint8_t raw[4] = {0, 0, 0, 0};
      uint32_t n = t.size * (t.count < 4 / t.size ? t.count : 4 / t.size);
      if (t.add_nul) --n;
      std::memcpy(raw, t.values, n);
      std::memcpy(value, raw, 4);
      return 0;
    }
  }
}

// A new block goes to the end of the list, and the value area grows by it.
void AppendBlock(TIFFIMG* img, TAGDATA* node) {
  const uint32_t padded = PaddedSize(static_cast<uint32_t>(TypeSize(node->type) * node->count));
  img->next_value_offset += padded;
  img->value_area_size = static_cast<uint16_t>(img->value_area_size + padded);
  TAGDATA* head = img->tag_data_list;
  node->prev = head->prev;
  node->next = head;
  head->prev->next = node;
  head->prev = node;
}

}  // namespace

int16_t SetTag(TIFFIMG* img, uint16_t tag, uint16_t type, uint32_t count, const void* values) {
  // Only a handle opened for writing or update has the value block list.
  if (!img->tag_data_list) return Fail(kMsgInternalError);
  const uint32_t size = TypeSize(type);
  if (size == 0) return TypeError(tag, type);

  // TIFF text always ends in a NUL and its count includes it.
  const auto* bytes = static_cast<const uint8_t*>(values);
  const bool add_nul = type == kTypeAscii && values && (count == 0 || bytes[count - 1] != 0);
  const TagValues t{tag, type, size, count + (add_nul ? 1u : 0u), values, add_nul};
  const bool is_inline = FitsInline(type, t.count) || t.count == 0;
  const bool has_block = !is_inline && tag != kTagColorMap;

  if ((type == kTypeSShort || type == kTypeSLong) && (values || has_block))
    return TypeError(tag, type);

  uint32_t value = 0;
  TAGDATA* node = nullptr;
  IFDENTRY* entry = FindTag(img, tag);
  if (has_block) {
    if (StoreBlock(img, t, entry, &node, &value) == -1) return -1;
  } else if (values && t.count > 0) {
    if (InlineValue(t, &value) == -1) return -1;
  }

  const bool fresh = !entry;
  if (fresh) {
    entry = static_cast<IFDENTRY*>(MxAlloc(sizeof(IFDENTRY)));
    if (!entry) {
      if (node) {
        MxFree(node->data);
        MxFree(node);
      }
      return Fail(kMsgWriterNoMemIfdList);
    }
  }

  entry->tag = tag;
  entry->type = type;
  entry->count = t.count;
  entry->inline_ = is_inline ? 1 : 0;
  entry->value = value;
  if (node) AppendBlock(img, node);
  if (fresh) {
    InsertInTagOrder(img, entry);
    img->entry_count = static_cast<int16_t>(img->entry_count + 1);
  }
  return 0;
}
