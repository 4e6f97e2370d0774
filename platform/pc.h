// The emulated PC under the viewer: video modes, the attribute controller's
// palette registers, the DAC, the VGA graphics controller with its latches, the
// four bit planes at A000h, and the DOS/V text layer. The display code reaches
// it only the way it would reach the real machine (BIOS calls, port 3CEh, a
// read-modify-write of display memory); backends read it through PcSnapshot.
#pragma once
#include <cstdint>

constexpr int kScreenWidth = 640;
constexpr int kScreenHeight = 480;
constexpr int kPlaneBytes = 38400;

struct EmulatedPc {
  uint8_t video_mode;            // 03h at start
  uint8_t palette_reg[16];       // palette register -> DAC register
  uint8_t dac[256][3];           // 6-bit red, green, blue
  uint8_t planes[4][kPlaneBytes];
  uint8_t gc_index;              // last index written to 3CEh
  uint8_t gc_reg[9];             // graphics controller registers 0..8
  uint8_t latch[4];
  uint16_t text[30][80];         // DOS/V text cells (character, attribute)
  uint8_t cursor_row, cursor_col;
  uint64_t writes;               // display memory and DAC writes so far (for idle detection)
};

extern EmulatedPc g_pc;

void PcReset();                                    // power-on state, mode 03h
// Video BIOS (INT 10h).
void PcBiosSetMode(uint8_t mode);
uint8_t PcBiosGetMode();
uint8_t PcBiosGetPaletteRegister(uint8_t reg);
void PcBiosSetDac(uint16_t reg, uint8_t r, uint8_t g, uint8_t b);
void PcBiosGetDac(uint16_t reg, uint8_t* r, uint8_t* g, uint8_t* b);
void PcBiosWriteCells(uint8_t row, uint8_t col, uint16_t count, const uint16_t* cells);
void PcBiosSetCursor(uint8_t row, uint8_t col);
// VGA hardware.
void PcOutW(uint16_t port, uint16_t value);        // index in the low byte, value in the high
uint8_t PcMemReadModifyWrite(uint32_t offset, uint8_t (*op)(uint8_t read, uint8_t arg), uint8_t arg);
// A row of single-pixel writes in one call: for each i in [0, count), the bit
// mask register (3CEh index 8) set to the bit of pixel x + i within its byte,
// then the byte of that pixel in row y ANDed with values[i] by one
// read-modify-write. Planes, registers and latches end as that sequence
// leaves them, whatever the controller's state; in write mode 2 with read
// mode 1 and no colour that counts it is done a byte at a time.
void PcMemAndPixelRow(uint16_t x, uint16_t y, const uint8_t* values, uint16_t count);

// For backends: the screen as colour numbers and the 16 colours as 8-bit RGB
// (palette register -> DAC register, each 6-bit v widened to (v << 2) | (v >> 4)).
void PcSnapshot(uint8_t* indices /* 640 * 480 */, uint8_t rgb[16][3]);
