// The video, hardware and keyboard services the display handlers are built
// from: thin wrappers over the video BIOS, the VGA graphics controller and
// display memory, and the DOS keyboard functions.
#pragma once
#include <cstdint>

constexpr uint8_t kModeVga12 = 0x12;

uint8_t GetVideoMode();
void SetVideoMode(uint8_t mode);
uint16_t GetPaletteRegister(uint16_t reg);
void SetDacColour(uint16_t reg, uint8_t red, uint8_t green, uint8_t blue);
void GetDacColour(uint16_t reg, uint8_t* red, uint8_t* green, uint8_t* blue);
void WriteTextRow(uint8_t row);
void ClearTextScreen();
void PlotPixel(int16_t x, int16_t y, uint8_t colour);
// PlotPixel(x + i, y, colours[i]) for i = 0 .. count - 1, in that order, with
// the same screen, registers and latches, in far fewer steps.
void PlotRow(int16_t x, int16_t y, const uint8_t* colours, uint16_t count);
int16_t PollKey();   // code of a waiting key, else 0; never waits
