// Sizes and placement of the writer's out-of-line value blocks.
#pragma once
#include <cstdint>

#include "tiff/tiffimg.h"
#include "tiff/write/writer.h"

// The value area is addressed by a 16-bit size; no block may push it past this.
constexpr uint32_t kMaxValueArea = 65535;

// Bytes one value of the type takes; 0 for types outside 1 to 12.
inline uint32_t TypeSize(uint16_t type) {
  switch (type) {
    case kTypeByte: case kTypeAscii: case kTypeSByte: case kTypeUndefined: return 1;
    case kTypeShort: case kTypeSShort: return 2;
    case kTypeLong: case kTypeSLong: case kTypeFloat: return 4;
    case kTypeRational: case kTypeSRational: case kTypeDouble: return 8;
    default: return 0;
  }
}

// Value offsets must be even (TIFF asks for word alignment), so a block of
// odd size is followed by one fill byte in the value area.
inline uint32_t PaddedSize(uint32_t size) { return size + (size & 1u); }

// The writer's own texts beyond the library's message table.
inline constexpr char kMsgWriterImageTooLarge[] = "画像ﾃﾞｰﾀが大きすぎて1つのｽﾄﾘｯﾌﾟに格納できません";

inline constexpr char kMsgWriterStripSize[] = "画像ﾃﾞｰﾀの大きさがStripByteCountsと一致しません";
inline constexpr char kMsgWriterOneStripOnly[] = "1つのｽﾄﾘｯﾌﾟに収まらない画像は出力できません";
