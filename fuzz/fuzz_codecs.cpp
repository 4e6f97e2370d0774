// libFuzzer target: see FuzzCodecs in harness_codecs.h.
#include "fuzz/harness_codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzCodecs(data, size); }
