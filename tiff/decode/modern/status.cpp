/*
 * Maps a codec result to a fixed lower-case text; a value outside the enumeration gives "?", so
 * the returned pointer is never null.
 */
#include "tiff/decode/modern/status.h"

const char* CodecStatusName(CodecStatus status) {
  switch (status) {
    case CodecStatus::kOk: return "ok";
    case CodecStatus::kTruncated: return "truncated";
    case CodecStatus::kCorrupt: return "corrupt";
    case CodecStatus::kUnsupported: return "unsupported";
    case CodecStatus::kNoMemory: return "no memory";
    case CodecStatus::kBadParameters: return "bad parameters";
  }
  return "?";
}
