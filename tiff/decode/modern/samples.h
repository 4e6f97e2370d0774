// Samples wider than a byte brought to the 8-bit path: their high 8 bits.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "tiff/decode/modern/status.h"

// 16-bit samples in the file's byte order: the high byte of each.
// kBadParameters when `in` holds fewer than 2 x samples bytes or `out` fewer than samples.
CodecStatus NarrowSixteen(std::span<const uint8_t> in, size_t samples, bool big_endian, std::span<uint8_t> out);

// 12-bit samples packed two to three bytes, high bits first (a row's odd
// last sample takes two bytes): the top 8 bits of each.
// kBadParameters when `in` holds fewer than (12 x samples + 7) / 8 bytes.
CodecStatus NarrowTwelve(std::span<const uint8_t> in, size_t samples, std::span<uint8_t> out);
