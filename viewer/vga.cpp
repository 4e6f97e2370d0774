#include "viewer/vga.h"

#include "platform/keyboard.h"
#include "platform/pc.h"

namespace {

constexpr uint16_t kGraphicsController = 0x3CE;
constexpr int kTextRows = 30;
constexpr int kTextColumns = 80;

// One text row of blank cells: character 00h, attribute 20h.
uint16_t g_text_cells[kTextColumns];

uint8_t AndWithColour(uint8_t read, uint8_t colour) { return static_cast<uint8_t>(read & colour); }

}  // namespace

uint8_t GetVideoMode() { return PcBiosGetMode(); }

void SetVideoMode(uint8_t mode) { PcBiosSetMode(mode); }

uint16_t GetPaletteRegister(uint16_t reg) {
  return PcBiosGetPaletteRegister(static_cast<uint8_t>(reg & 0xFF));
}

void SetDacColour(uint16_t reg, uint8_t red, uint8_t green, uint8_t blue) {
  PcBiosSetDac(reg, red, green, blue);
}

void GetDacColour(uint16_t reg, uint8_t* red, uint8_t* green, uint8_t* blue) {
  PcBiosGetDac(reg, red, green, blue);
}

void WriteTextRow(uint8_t row) { PcBiosWriteCells(row, 0, kTextColumns, g_text_cells); }

void ClearTextScreen() {
  for (uint16_t& cell : g_text_cells) cell = 0x2000;
  for (int row = 0; row < kTextRows; ++row) WriteTextRow(static_cast<uint8_t>(row));
  PcBiosSetCursor(0, 0);
}

void PlotPixel(int16_t x, int16_t y, uint8_t colour) {
  static const uint8_t kBit[8] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};
  PcOutW(kGraphicsController, 0x0A05);   // write mode 2, read mode 1
  PcOutW(kGraphicsController, 0x0003);   // no rotation, replace
  PcOutW(kGraphicsController, 0x0007);   // colour don't care: reads give FFh
  if (x < 0) x = 0;
  PcOutW(kGraphicsController, static_cast<uint16_t>((kBit[x % 8] << 8) | 0x08));
  if (y < 0) y = 0;
  const uint32_t offset = static_cast<uint32_t>(y) * 80u + static_cast<uint32_t>(x) / 8u;
  // One read-modify-write: the read loads the latches, the AND leaves the colour.
  PcMemReadModifyWrite(offset & 0xFFFF, AndWithColour, colour);
}

void PlotRow(int16_t x, int16_t y, const uint8_t* colours, uint16_t count) {
  if (count == 0) return;
  if (x < 0 || y < 0 || x + count > kScreenWidth) {
    // Clamped or past the row: pixel by pixel.
    for (uint16_t i = 0; i < count; ++i) PlotPixel(static_cast<int16_t>(x + i), y, colours[i]);
    return;
  }
  // The registers every PlotPixel sets; the bit mask and the
  // read-modify-writes go a row at a time.
  PcOutW(kGraphicsController, 0x0A05);
  PcOutW(kGraphicsController, 0x0003);
  PcOutW(kGraphicsController, 0x0007);
  PcMemAndPixelRow(static_cast<uint16_t>(x), static_cast<uint16_t>(y), colours, count);
}

int16_t PollKey() {
  if (!DosKeyWaiting()) return 0;
  return DosReadKey();
}
