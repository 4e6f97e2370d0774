/*
 * Holds the shared library state and resets it, carrying the hook, image number and decode-all
 * switch across.
 */
#include <cstring>

#include "tiff/tiffimg.h"

LibState g_lib;

void ResetLibraryState() {
  ErrorReportFn hook = g_lib.error_hook;
  const uint16_t image = g_lib.image_number;
  const uint16_t decode_all = g_lib.decode_all;
  g_lib = LibState{};
  g_lib.error_hook = hook;
  g_lib.image_number = image;
  g_lib.decode_all = decode_all;
}

void SetDecodeAll(uint16_t on) { g_lib.decode_all = on ? 1 : 0; }
