#include "viewer/reduction/prescan.h"

int16_t PrescanTwoPass(const char*) { return -1; }
int16_t StartPrescan(int32_t, int32_t) { return -1; }
int16_t CompressColours() { return 0; }
