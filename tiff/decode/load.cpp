#include "tiff/decode/load.h"

int16_t InitClassHandlers(PrepareFn, PutRowsFn, FinishFn) { return -1; }
int16_t SetClassHandler(int16_t, PrepareFn, PutRowsFn, FinishFn) { return -1; }
void SetScreenSize(uint16_t, uint16_t) {}
void SetKeyHook(KeyHookFn, int16_t) {}
void SetGamma(double) {}
void SetCentering(uint16_t) {}
void FreeClassHandlers() {}
int16_t LoadAndDisplay(const char*, uint16_t) { return -1; }
void AccumulateRow(uint16_t, const uint8_t*) {}
void ClearAccumulators() {}
const DISPGEOM* DisplayGeometry() { return nullptr; }
const uint16_t* RowMap() { return nullptr; }
const uint16_t* ColumnMap() { return nullptr; }
const ColumnSum* ColumnSums() { return nullptr; }
const ClassHandler* ClassHandlerOf(int16_t) { return nullptr; }
void ColumnAverage(uint16_t, uint32_t* r, uint32_t* g, uint32_t* b) { *r = *g = *b = 0; }
