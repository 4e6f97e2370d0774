#include "tiff/decode/strips.h"

int16_t RowGeometry(TIFFIMG*) { return -1; }
int16_t ComputeRowGeometry(const TIFFIMG*, uint32_t*, uint32_t*) { return -1; }
uint8_t* AllocStripMemory(TIFFIMG*) { return nullptr; }
int16_t ReadStrip(TIFFIMG*, uint16_t, uint8_t*) { return -1; }
uint8_t* FetchRow(TIFFIMG*, uint16_t, uint8_t*) { return nullptr; }
void ReleaseStripMemory(uint8_t*) {}
uint8_t NextByteSlow() { return 0; }
void BeginSink(uint8_t*) {}
void SinkFullSlow(uint8_t) {}
void PutBytes(const uint8_t*, uint32_t) {}
void PutRun(uint8_t, uint32_t) {}
bool SinkFull() { return true; }
int16_t FlushTempWrite() { return -1; }
int16_t CopyUncompressed(uint8_t*, uint32_t) { return 0; }
