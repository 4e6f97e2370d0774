#include "platform/pc.h"

#include <bit>
#include <cstring>

#include "platform/backend.h"

EmulatedPc g_pc;

namespace {

constexpr uint8_t kMode12 = 0x12;

// Graphics controller register indices.
enum : uint8_t {
  kSetReset = 0,
  kEnableSetReset = 1,
  kColourCompare = 2,
  kDataRotate = 3,
  kReadMapSelect = 4,
  kMode = 5,
  kMisc = 6,
  kColourDontCare = 7,
  kBitMask = 8,
};

// The sequencer's map mask (3C4h index 2) gates which planes a write reaches.
uint8_t g_seq_index = 0;
uint8_t g_map_mask = 0x0F;

void PowerOnState();

// The machine is zero from the start: only what is not zero is set, so that
// a run that never draws does not touch the planes' pages.
struct PowerOn {
  PowerOn() { PowerOnState(); }
} g_power_on;

void ResetGraphicsController() {
  static const uint8_t kPowerOn[9] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x0F, 0xFF};
  std::memcpy(g_pc.gc_reg, kPowerOn, sizeof kPowerOn);
  g_pc.gc_index = 0;
  std::memset(g_pc.latch, 0, sizeof g_pc.latch);
  g_seq_index = 0;
  g_map_mask = 0x0F;
}

// The 64 EGA colours in DAC registers 0..63, the rest black; palette
// registers as the BIOS leaves them after a mode set.
void LoadDefaultColours() {
  static const uint8_t kPalette[16] = {0, 1, 2, 3, 4, 5, 0x14, 7,
                                       0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F};
  std::memcpy(g_pc.palette_reg, kPalette, sizeof kPalette);
  std::memset(g_pc.dac, 0, sizeof g_pc.dac);
  for (int n = 0; n < 64; ++n) {
    auto level = [n](int low_bit, int high_bit) {
      return static_cast<uint8_t>(42 * ((n >> low_bit) & 1) + 21 * ((n >> high_bit) & 1));
    };
    g_pc.dac[n][0] = level(2, 5);   // red
    g_pc.dac[n][1] = level(1, 4);   // green
    g_pc.dac[n][2] = level(0, 3);   // blue
  }
}

void ClearText() {
  for (auto& row : g_pc.text)
    for (auto& cell : row) cell = 0x0720;   // blank, light grey on black
  g_pc.cursor_row = g_pc.cursor_col = 0;
}

uint8_t ApplyFunction(uint8_t data, uint8_t latch) {
  switch ((g_pc.gc_reg[kDataRotate] >> 3) & 3) {
    case 1: return static_cast<uint8_t>(data & latch);
    case 2: return static_cast<uint8_t>(data | latch);
    case 3: return static_cast<uint8_t>(data ^ latch);
    default: return data;
  }
}

uint8_t Rotate(uint8_t v) {
  const unsigned n = g_pc.gc_reg[kDataRotate] & 7;
  return static_cast<uint8_t>(((v >> n) | (v << (8 - n))) & 0xFF);
}

uint8_t ReadByte(uint32_t offset) {
  if (offset < static_cast<uint32_t>(kPlaneBytes)) {
    for (int p = 0; p < 4; ++p) g_pc.latch[p] = g_pc.planes[p][offset];
  } else {
    // Display memory past the screen is not emulated: it reads as zero.
    std::memset(g_pc.latch, 0, sizeof g_pc.latch);
  }
  if (g_pc.gc_reg[kMode] & 0x08) {
    // Read mode 1: a bit is set where every plane that counts matches the compare colour.
    uint8_t differ = 0;
    for (int p = 0; p < 4; ++p) {
      if (!((g_pc.gc_reg[kColourDontCare] >> p) & 1)) continue;
      const uint8_t want = ((g_pc.gc_reg[kColourCompare] >> p) & 1) ? 0xFF : 0x00;
      differ = static_cast<uint8_t>(differ | (g_pc.latch[p] ^ want));
    }
    return static_cast<uint8_t>(~differ);
  }
  return g_pc.latch[g_pc.gc_reg[kReadMapSelect] & 3];
}

void WriteByte(uint32_t offset, uint8_t value) {
  if (offset >= static_cast<uint32_t>(kPlaneBytes)) return;
  uint8_t mask = g_pc.gc_reg[kBitMask];
  const uint8_t set_reset = g_pc.gc_reg[kSetReset];
  for (int p = 0; p < 4; ++p) {
    if (!((g_map_mask >> p) & 1)) continue;
    const uint8_t latch = g_pc.latch[p];
    const uint8_t sr = ((set_reset >> p) & 1) ? 0xFF : 0x00;
    uint8_t data;
    uint8_t m = mask;
    switch (g_pc.gc_reg[kMode] & 3) {
      case 0:
        data = ((g_pc.gc_reg[kEnableSetReset] >> p) & 1) ? sr : Rotate(value);
        data = ApplyFunction(data, latch);
        break;
      case 1:
        data = latch;
        m = 0xFF;
        break;
      case 2:
        data = ApplyFunction(((value >> p) & 1) ? 0xFF : 0x00, latch);
        break;
      default:   // write mode 3: the rotated value narrows the bit mask
        m = static_cast<uint8_t>(mask & Rotate(value));
        data = ApplyFunction(sr, latch);
        break;
    }
    g_pc.planes[p][offset] = static_cast<uint8_t>((data & m) | (latch & ~m));
  }
  ++g_pc.writes;
}

void PowerOnState() {
  g_pc.video_mode = 0x03;
  ResetGraphicsController();
  LoadDefaultColours();
  ClearText();
}

}  // namespace

void PcReset() {
  std::memset(&g_pc, 0, sizeof g_pc);
  PowerOnState();
}

void PcBiosSetMode(uint8_t mode) {
  mode = static_cast<uint8_t>(mode & 0x7F);
  if (g_pc.video_mode == kMode12 && mode != kMode12) {
    if (const BackendOps* b = ActiveBackend(); b && b->frame_final) b->frame_final();
  }
  g_pc.video_mode = mode;
  std::memset(g_pc.planes, 0, sizeof g_pc.planes);
  ResetGraphicsController();
  LoadDefaultColours();
  ClearText();
  ++g_pc.writes;
  if (const BackendOps* b = ActiveBackend(); b && b->update) b->update();
}

uint8_t PcBiosGetMode() { return g_pc.video_mode; }

uint8_t PcBiosGetPaletteRegister(uint8_t reg) { return g_pc.palette_reg[reg & 15]; }

void PcBiosSetDac(uint16_t reg, uint8_t r, uint8_t g, uint8_t b) {
  uint8_t* c = g_pc.dac[reg & 0xFF];
  c[0] = static_cast<uint8_t>(r & 0x3F);
  c[1] = static_cast<uint8_t>(g & 0x3F);
  c[2] = static_cast<uint8_t>(b & 0x3F);
  ++g_pc.writes;
}

void PcBiosGetDac(uint16_t reg, uint8_t* r, uint8_t* g, uint8_t* b) {
  const uint8_t* c = g_pc.dac[reg & 0xFF];
  *r = c[0];
  *g = c[1];
  *b = c[2];
}

void PcBiosWriteCells(uint8_t row, uint8_t col, uint16_t count, const uint16_t* cells) {
  if (row >= 30) return;
  for (uint16_t i = 0; i < count && col + i < 80; ++i) g_pc.text[row][col + i] = cells[i];
}

void PcBiosSetCursor(uint8_t row, uint8_t col) {
  g_pc.cursor_row = row;
  g_pc.cursor_col = col;
}

void PcOutW(uint16_t port, uint16_t value) {
  const uint8_t index = static_cast<uint8_t>(value & 0xFF);
  const uint8_t data = static_cast<uint8_t>(value >> 8);
  if (port == 0x3CE) {
    g_pc.gc_index = index;
    if (index < 9) g_pc.gc_reg[index] = data;
  } else if (port == 0x3C4) {
    g_seq_index = index;
    if (index == 2) g_map_mask = static_cast<uint8_t>(data & 0x0F);
  }
}

uint8_t PcMemReadModifyWrite(uint32_t offset, uint8_t (*op)(uint8_t read, uint8_t arg), uint8_t arg) {
  const uint8_t read = ReadByte(offset);
  const uint8_t value = op(read, arg);
  WriteByte(offset, value);
  return read;
}

namespace {

uint8_t AndWith(uint8_t read, uint8_t value) { return static_cast<uint8_t>(read & value); }

// The four planes' bits of colours 0..15, one byte a plane: byte p is FFh
// where bit p of the colour is set.
struct PlaneSpread {
  uint32_t of[16];
  constexpr PlaneSpread() : of{} {
    for (int c = 0; c < 16; ++c)
      for (int p = 0; p < 4; ++p)
        if ((c >> p) & 1) of[c] |= 0xFFu << (8 * p);
  }
};
constexpr PlaneSpread kPlaneSpread;

}  // namespace

void PcMemAndPixelRow(uint16_t x, uint16_t y, const uint8_t* values, uint16_t count) {
  if (count == 0) return;
  const uint8_t mode = g_pc.gc_reg[kMode];
  const uint32_t end = static_cast<uint32_t>(x) + count;
  // Write mode 2 and read mode 1 with no plane compared: every read gives
  // FFh, so each AND writes the value itself, and each pixel's write lands
  // on what the pixels before it left. Whole bytes then come out the same.
  const bool by_bytes = (mode & 3) == 2 && (mode & 0x08) && (g_pc.gc_reg[kColourDontCare] & 0x0F) == 0 &&
                        y < kScreenHeight && end <= static_cast<uint32_t>(kScreenWidth);
  if (!by_bytes) {
    for (uint32_t px = x; px < end; ++px) {
      PcOutW(0x3CE, static_cast<uint16_t>(((0x80u >> (px & 7)) << 8) | kBitMask));
      PcMemReadModifyWrite((static_cast<uint32_t>(y) * 80u + px / 8u) & 0xFFFF, AndWith, values[px - x]);
    }
    return;
  }
  const uint32_t row = static_cast<uint32_t>(y) * (kScreenWidth / 8);
  const uint8_t* v = values;
  uint32_t px = x;
  uint8_t old[4] = {}, now[4] = {};
  uint8_t last_bit = 0;
  while (px < end) {
    const uint32_t byte = px / 8;
    const uint32_t stop = end < (byte + 1) * 8 ? end : (byte + 1) * 8;
    uint32_t bits = 0;   // plane p's new bits in byte p
    uint8_t covered = 0;
    if (std::endian::native == std::endian::little && stop - px == 8) {
      // Eight pixels: bit p of each colour byte gathered into plane p's byte,
      // the first pixel into the top bit (the bits meet nowhere else).
      uint64_t eight;
      std::memcpy(&eight, v, 8);
      for (int p = 0; p < 4; ++p)
        bits |= static_cast<uint32_t>((((eight >> p) & 0x0101010101010101u) * 0x8040201008040201u) >> 56) << (8 * p);
      covered = 0xFF;
      last_bit = 0x01;
      v += 8;
      px = stop;
    }
    for (; px < stop; ++px) {
      last_bit = static_cast<uint8_t>(0x80u >> (px & 7));
      covered = static_cast<uint8_t>(covered | last_bit);
      bits |= kPlaneSpread.of[*v++ & 15] & (0x01010101u * last_bit);
    }
    const uint32_t off = row + byte;
    for (int p = 0; p < 4; ++p) {
      old[p] = now[p] = g_pc.planes[p][off];
      if (!((g_map_mask >> p) & 1)) continue;
      const uint8_t data = ApplyFunction(static_cast<uint8_t>(bits >> (8 * p)), old[p]);
      now[p] = static_cast<uint8_t>((data & covered) | (old[p] & ~covered));
      g_pc.planes[p][off] = now[p];
    }
  }
  // The last pixel's read latched its byte as the pixels before it had left it.
  for (int p = 0; p < 4; ++p) g_pc.latch[p] = static_cast<uint8_t>((now[p] & ~last_bit) | (old[p] & last_bit));
  g_pc.gc_index = kBitMask;
  g_pc.gc_reg[kBitMask] = last_bit;
  g_pc.writes += count;
}

void PcSnapshot(uint8_t* indices, uint8_t rgb[16][3]) {
  if (indices) {
    for (int y = 0; y < kScreenHeight; ++y) {
      for (int xb = 0; xb < kScreenWidth / 8; ++xb) {
        const int off = y * (kScreenWidth / 8) + xb;
        const uint8_t p0 = g_pc.planes[0][off], p1 = g_pc.planes[1][off];
        const uint8_t p2 = g_pc.planes[2][off], p3 = g_pc.planes[3][off];
        uint8_t* out = indices + y * kScreenWidth + xb * 8;
        for (int bit = 0; bit < 8; ++bit) {
          const int s = 7 - bit;
          out[bit] = static_cast<uint8_t>(((p0 >> s) & 1) | (((p1 >> s) & 1) << 1) |
                                          (((p2 >> s) & 1) << 2) | (((p3 >> s) & 1) << 3));
        }
      }
    }
  }
  if (rgb) {
    for (int i = 0; i < 16; ++i) {
      const uint8_t* c = g_pc.dac[g_pc.palette_reg[i]];
      for (int k = 0; k < 3; ++k)
        rgb[i][k] = static_cast<uint8_t>((c[k] << 2) | (c[k] >> 4));
    }
  }
}
