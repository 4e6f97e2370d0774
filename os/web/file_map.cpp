// The browser build has no maps: every file is read.
#include "os/file_map.h"

bool EnableFileMaps() { return false; }
bool FileMapsEnabled() { return false; }
void SetFileMapsUsed(bool) {}
size_t FileMapGranule() { return 4096; }
bool MapFileWindow(int, uint64_t, size_t, FileWindow* w) {
  *w = FileWindow{nullptr, 0, 0, -1};
  return false;
}
bool FileWindowDamaged(const FileWindow&) { return false; }
bool UnmapFileWindow(FileWindow* w) {
  *w = FileWindow{nullptr, 0, 0, -1};
  return false;
}
