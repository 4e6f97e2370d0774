// Writing the directory, its value area and the colour map.
#include <unistd.h>

#include "tiff/alloc.h"
#include "tiff/errors.h"
#include "tiff/write/writer.h"

namespace {

int16_t WriteNumber(int16_t fd, uint32_t value, int size, int16_t order) {
  if (order > 0x80) {
    ReportError("未定義のﾊﾞｲﾄｵｰﾀﾞｰが指定されました");
    g_lib.io_error = -1;
    return -1;
  }
  uint8_t bytes[4];
  for (int i = 0; i < size; ++i) {
    int shift = order == 0 ? 8 * i : 8 * (size - 1 - i);
    bytes[i] = static_cast<uint8_t>(value >> shift);
  }
  if (write(fd, bytes, size) != size) {
    ReportError("ﾌｧｲﾙへ書き出し出来ません");
    g_lib.io_error = -1;
    return -1;
  }
  return 0;
}

}  // namespace

int16_t WriteShort(int16_t fd, uint16_t value, int16_t order) { return WriteNumber(fd, value, 2, order); }
int16_t WriteLong(int16_t fd, uint32_t value, int16_t order) { return WriteNumber(fd, value, 4, order); }

int16_t WriteDirectory(TIFFIMG* img) {
  if (!(img->open_mode & (kOpenDirAtEnd | kOpenDirAfterHeader))) return img->entry_count;
  return -1;
}
int16_t WriteTagValues(TIFFIMG*) { return -1; }
int16_t WriteColormap(TIFFIMG*) { return -1; }

void FreeTagDataList(TAGDATA* head) {
  if (!head) return;
  TAGDATA* node = head->next;
  while (node && node != head) {
    TAGDATA* next = node->next;
    MxFree(node->data);
    MxFree(node);
    node = next;
  }
  MxFree(head);
}
