#include <cstring>

#include "tiff/tiffimg.h"

LibState g_lib;

void ResetLibraryState() {
  ErrorReportFn hook = g_lib.error_hook;
  const uint16_t image = g_lib.image_number;
  std::memset(&g_lib, 0, sizeof g_lib);
  g_lib.error_hook = hook;
  g_lib.image_number = image;
}
