// The writing half of the library: a handle opened with TiffOpen in mode 2
// (create) or 3 (update) collects its one directory here, and WriteDirectory
// turns it into file bytes. The library writes no pixel data; see
// tiff/write/strip_writer.h for writing the image itself.
#pragma once
#include <cstdint>

#include "tiff/tags.h"
#include "tiff/tiffimg.h"
#include "tiff/values.h"

// The data types, tag ids and open modes (kOpenDirAtEnd ...) are in
// tiff/values.h.

// One out-of-line value block of a file being written. The list is circular
// through the head that TiffOpen makes (tag_data_list); new nodes go to its
// end and are written in that order.
struct TAGDATA {
  uint16_t tag;
  uint32_t count;
  uint16_t type;
  void* data;        // the values in machine order (MxAlloc'd, owned by the node)
  TAGDATA* prev;
  TAGDATA* next;
};

// Frees every node after the head together with its block, then the head.
// TiffClose uses it; accepts null.
void FreeTagDataList(TAGDATA* head);

// Tag list and setters. 0 (or entry_count) on success, -1 after a report.
int16_t SetTag(TIFFIMG* img, uint16_t tag, uint16_t type, uint32_t count, const void* values);
int16_t UpdateStandardTags(TIFFIMG* img);
int16_t SetImageSize(TIFFIMG* img, uint16_t width, uint16_t length);
int16_t SetSampleLayout(TIFFIMG* img, uint16_t bits_per_sample, uint16_t samples_per_pixel,
                        uint16_t planar_config);
int16_t SetPlanarConfig(TIFFIMG* img, uint16_t value);
int16_t SetPhotometric(TIFFIMG* img, uint16_t value);
int16_t SetCompression(TIFFIMG* img, uint16_t value);
int16_t SetSoftware(TIFFIMG* img, const char* text);
int16_t SetHostComputer(TIFFIMG* img, const char* text);
int16_t SetArtist(TIFFIMG* img, const char* text);
int16_t SetDateTime(TIFFIMG* img, const char* text);   // null: the current local time
int16_t SetResolution(TIFFIMG* img, double x, double y, uint16_t unit);
int16_t SetImageClass(TIFFIMG* img, int16_t tiff_class, uint16_t width, uint16_t length);
int16_t PrepareColormap(TIFFIMG* img);
// rgb: count/3 red, green, blue byte triplets (0 to 255).
int16_t SetColormap(TIFFIMG* img, const uint8_t* rgb);

// File writing.
int16_t WriteShort(int16_t fd, uint16_t value, int16_t order);
int16_t WriteLong(int16_t fd, uint32_t value, int16_t order);
int16_t WriteDirectory(TIFFIMG* img);   // entry_count, or -1
int16_t WriteTagValues(TIFFIMG* img);
int16_t WriteColormap(TIFFIMG* img);
