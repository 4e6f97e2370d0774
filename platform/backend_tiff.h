// Headless backend "tiff:PATH": the frame of the png: backend (the same
// moment, the same colour numbers and colours) as a 4-bit palette TIFF
// written by the library's own writer. KARUVIS_TIFF_ORDER=ii (default) or mm
// chooses Intel or Motorola byte order.
#pragma once
#include <cstdint>

#include "platform/backend.h"

extern const BackendOps kTiffBackend;

// Writes the screen as it is now. order: 0 Intel, 0x80 Motorola. 0, or -1
// after a message on standard error (and no file left at path).
int WriteScreenTiff(const char* path, int16_t order);
