#include "viewer/reduction/tone.h"
ToneTables g_tone;
void BuildChannelTone(int16_t, uint16_t*, uint16_t*) {}
void BuildToneTables() {}
