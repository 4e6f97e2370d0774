// Access to the directory entries kept in the IFD list.
#pragma once
#include <cstdint>

#include "tiff/tiffimg.h"
#include "tiff/values.h"

// The tag ids and data types are in tiff/values.h.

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
