// Access to the directory entries kept in the IFD list.
#pragma once
#include <cstdint>

#include "tiff/tiffimg.h"

constexpr uint16_t kTagNewSubfileType = 254;
constexpr uint16_t kTagSubfileType = 255;
constexpr uint16_t kTagImageWidth = 256;
constexpr uint16_t kTagImageLength = 257;
constexpr uint16_t kTagBitsPerSample = 258;
constexpr uint16_t kTagCompression = 259;
constexpr uint16_t kTagPhotometric = 262;
constexpr uint16_t kTagFillOrder = 266;
constexpr uint16_t kTagStripOffsets = 273;
constexpr uint16_t kTagSamplesPerPixel = 277;
constexpr uint16_t kTagRowsPerStrip = 278;
constexpr uint16_t kTagStripByteCounts = 279;
constexpr uint16_t kTagMinSampleValue = 280;
constexpr uint16_t kTagMaxSampleValue = 281;
constexpr uint16_t kTagXResolution = 282;
constexpr uint16_t kTagYResolution = 283;
constexpr uint16_t kTagPlanarConfig = 284;
constexpr uint16_t kTagT4Options = 292;
constexpr uint16_t kTagT6Options = 293;
constexpr uint16_t kTagResolutionUnit = 296;
constexpr uint16_t kTagPredictor = 317;
constexpr uint16_t kTagColorMap = 320;
constexpr uint16_t kTagExtraSamples = 338;

// TIFF 6.0 data types.
constexpr uint16_t kTypeByte = 1;
constexpr uint16_t kTypeAscii = 2;
constexpr uint16_t kTypeShort = 3;
constexpr uint16_t kTypeLong = 4;
constexpr uint16_t kTypeRational = 5;
constexpr uint16_t kTypeSByte = 6;
constexpr uint16_t kTypeUndefined = 7;
constexpr uint16_t kTypeSShort = 8;
constexpr uint16_t kTypeSLong = 9;
constexpr uint16_t kTypeSRational = 10;
constexpr uint16_t kTypeFloat = 11;
constexpr uint16_t kTypeDouble = 12;

// First entry with this tag, in file order; never the sentinel.
IFDENTRY* FindTag(TIFFIMG* img, uint16_t id);
// The entry's values read into a block the caller frees with FreeTagValue.
// Null without a report when the tag is absent.
TAGIMG* GetTagValue(TIFFIMG* img, uint16_t id);
void FreeTagValue(TAGIMG* block);
// Frees every entry and resets the sentinel.
void ClearIfdList(TIFFIMG* img);

uint16_t GetPredictor(TIFFIMG* img);        // 2 or 1
uint32_t GetT4Options(TIFFIMG* img);        // 0 when absent
uint32_t GetT6Options(TIFFIMG* img);        // 0 when absent
uint16_t GetResolutionUnit(TIFFIMG* img);   // 2 when absent
// x_resolution and y_resolution from the file; -1 when either is absent.
int16_t ReadResolution(TIFFIMG* img);

const char* TagName(const IFDENTRY* entry);
