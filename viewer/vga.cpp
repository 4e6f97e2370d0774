#include "viewer/vga.h"

uint8_t GetVideoMode() { return 3; }
void SetVideoMode(uint8_t) {}
uint16_t GetPaletteRegister(uint16_t reg) { return reg; }
void SetDacColour(uint16_t, uint8_t, uint8_t, uint8_t) {}
void GetDacColour(uint16_t, uint8_t* r, uint8_t* g, uint8_t* b) { *r = *g = *b = 0; }
void WriteTextRow(uint8_t) {}
void ClearTextScreen() {}
void PlotPixel(int16_t, int16_t, uint8_t) {}
int16_t PollKey() { return 13; }
