// Tone tables: the identity, a correction table, or the tone curve.
#include "viewer/reduction/tone.h"

#include "viewer/reduction/config.h"
#include "viewer/reduction/histogram.h"

ToneTables g_tone;

void BuildChannelTone(int16_t n, uint16_t* level8, uint16_t* level4) {
  if (n == 100) {
    for (int v = 0; v < 256; ++v) level8[v] = static_cast<uint16_t>(v);
  } else if (n >= 0 && n <= 15 && g_correction[n].level) {
    for (int v = 0; v < 256; ++v) level8[v] = g_correction[n].level[v];
  } else {
    // f = 1 / (1 - (1 - 1/x) k) in single precision, exactly in this form:
    // the algebraically equal x / (k + (1 - k) x) rounds to other levels.
    const float k = static_cast<float>(n) / 100.0f;
    level8[0] = 0;
    level8[255] = 255;
    for (int v = 1; v < 255; ++v) {
      const float x = static_cast<float>(v) / 255.0f;
      const float f = 1.0f / (1.0f - (1.0f - 1.0f / x) * k);
      // The curve stays within 0..255 for k >= 0; the limits only guard rounding.
      const float s = f * 255.0f;
      level8[v] = static_cast<uint16_t>(s < 0.0f ? 0 : (s > 255.0f ? 255 : static_cast<int>(s)));
    }
  }
  for (int v = 0; v < 256; ++v) level4[v] = static_cast<uint16_t>(level8[v] / 16);
}

void BuildToneTables() {
  BuildChannelTone(g_reduction.cr, g_tone.red8, g_tone.red4);
  BuildChannelTone(g_reduction.cg, g_tone.green8, g_tone.green4);
  BuildChannelTone(g_reduction.cb, g_tone.blue8, g_tone.blue4);
  for (int64_t& c : g_histogram.count) c = 0;
}
