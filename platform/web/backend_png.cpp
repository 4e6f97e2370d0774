// Headless png:PATH in the browser: the same frame as natively (8-bit
// indexed, the 16-entry palette), written by a small encoder of our own. The
// browser build has no libpng or zlib (the toolchain's ports would be
// downloaded at build time), and the frame needs no compression to be exact:
// its deflate stream is a series of stored blocks, about 300 KB a screen.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "os/console.h"
#include "platform/pc.h"

namespace {

std::string g_path;

uint32_t Crc32(const uint8_t* p, std::size_t n, uint32_t crc = 0) {
  static uint32_t table[256];
  if (!table[1]) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
  }
  crc = ~crc;
  for (std::size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void PutChunk(std::vector<uint8_t>& out, const char type[4], const std::vector<uint8_t>& data) {
  Put32(out, static_cast<uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  Put32(out, Crc32(out.data() + start, out.size() - start));
}

// A zlib stream of stored blocks (at most 65535 bytes each) holding `raw`.
std::vector<uint8_t> StoredZlib(const std::vector<uint8_t>& raw) {
  std::vector<uint8_t> z = {0x78, 0x01};
  std::size_t pos = 0;
  do {
    const std::size_t n = std::min<std::size_t>(raw.size() - pos, 65535);
    const bool last = pos + n == raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(static_cast<uint8_t>(n));
    z.push_back(static_cast<uint8_t>(n >> 8));
    z.push_back(static_cast<uint8_t>(~n));
    z.push_back(static_cast<uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(pos),
             raw.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
  } while (pos < raw.size());
  uint32_t a = 1, b = 0;
  for (uint8_t byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  Put32(z, (b << 16) | a);
  return z;
}

int OpenPng(const char* arg, const char* image_name) {
  if (!arg || !*arg) {
    ConWrite(stderr, "karuvis: KARUVIS_VIDEO=png:PATH needs a file name after \"png:\"\n");
    return -1;
  }
  if (RefuseTheImage("png", arg, image_name)) return -1;
  std::string dir = arg;
  const std::size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
  if (access(dir.c_str(), W_OK | X_OK) != 0) {
    ConPrintf(stderr, "karuvis: cannot write the screen to %s: %s\n", arg, std::strerror(errno));
    return -1;
  }
  g_path = arg;
  return 0;
}

void FramePng() {
  if (WriteScreenPng(g_path.c_str()) != 0) FrameLost();
}
void ClosePng() { g_path.clear(); }

}  // namespace

// The default name when it is free, else NAME-1.png, NAME-2.png, ...: the
// page's file system is the run's own, so the first free name is the file's.
int OpenPngFallback(const char* stem) {
  struct stat st;
  for (int n = 0; n < 10000; ++n) {
    const std::string name = n == 0 ? std::string(stem) + ".png" : std::string(stem) + "-" + std::to_string(n) + ".png";
    if (stat(name.c_str(), &st) != 0) {
      g_path = name;
      return 0;
    }
  }
  ConPrintf(stderr, "karuvis: cannot write the screen to %s.png: %s\n", stem, std::strerror(EEXIST));
  return -1;
}

int WriteScreenPng(const char* path) {
  static uint8_t indices[kScreenWidth * kScreenHeight];
  uint8_t rgb[16][3];
  PcSnapshot(indices, rgb);

  std::vector<uint8_t> raw;
  raw.reserve((kScreenWidth + 1) * kScreenHeight);
  for (int y = 0; y < kScreenHeight; ++y) {
    raw.push_back(0);   // filter: none
    raw.insert(raw.end(), indices + y * kScreenWidth, indices + (y + 1) * kScreenWidth);
  }
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  Put32(ihdr, kScreenWidth);
  Put32(ihdr, kScreenHeight);
  ihdr.insert(ihdr.end(), {8, 3, 0, 0, 0});   // 8-bit, palette, deflate, no filter set, no interlace
  PutChunk(png, "IHDR", ihdr);
  std::vector<uint8_t> plte(&rgb[0][0], &rgb[0][0] + sizeof rgb);
  PutChunk(png, "PLTE", plte);
  PutChunk(png, "IDAT", StoredZlib(raw));
  PutChunk(png, "IEND", {});

  FILE* f = std::fopen(path, "wb");
  if (!f) {
    ConPrintf(stderr, "karuvis: cannot write the screen to %s: %s\n", path, std::strerror(errno));
    return -1;
  }
  struct stat st;
  const bool regular = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
  const bool written = std::fwrite(png.data(), 1, png.size(), f) == png.size();
  if (std::fclose(f) != 0 || !written) {
    ConPrintf(stderr, "karuvis: cannot write the screen to %s: %s\n", path, std::strerror(errno));
    if (regular) std::remove(path);
    return -1;
  }
  return 0;
}

const BackendOps kPngBackend = {"png", OpenPng, nullptr, nullptr, nullptr, FramePng, ClosePng};
