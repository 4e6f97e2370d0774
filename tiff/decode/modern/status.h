// Result of every codec in this folder. The codecs are pure functions on
// byte spans: they keep no state between calls and report instead of print.
#pragma once
#include <cstdint>

enum class CodecStatus : int16_t {
  kOk = 0,
  kTruncated,      // the input ended early: what was delivered is sound, the rest is zero
  kCorrupt,        // the input is damaged (no such code, a run past the row, a data error)
  kUnsupported,    // a feature this decoder refuses (uncompressed mode, predictor 3, ...)
  kNoMemory,       // the zeroing allocator said no
  kBadParameters,  // fields out of their stated range, or an output span too small
};

const char* CodecStatusName(CodecStatus status);
