// Entry of the codec fuzz target: one input through one standalone codec of
// tiff/decode/modern (format at the top of harness_codecs.cpp). Returns 0;
// a broken invariant aborts.
#pragma once
#include <cstddef>
#include <cstdint>

int FuzzCodecs(const uint8_t* data, size_t size);
