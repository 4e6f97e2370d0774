/*
 * Walks the escape sequences, takes the size from the s= and v= control keys and joins the
 * payloads that follow each semicolon. The joined base64 is decoded by hand and inflated straight
 * into out->rgb, and the result counts only if it fills width * height * 3 bytes exactly.
 */
#include "support/screen_kitty.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

bool DecodeKitty(const std::string& s, RgbImage* out) {
  int w = 0, h = 0;
  std::string b64;
  for (size_t at = s.find("\x1b_G"); at != std::string::npos; at = s.find("\x1b_G", at + 1)) {
    size_t semi = s.find(';', at), end = s.find("\x1b\\", at);
    if (semi == std::string::npos || end == std::string::npos || semi > end) return false;
    const std::string control = s.substr(at + 3, semi - at - 3);
    if (size_t k = control.find("s="); k != std::string::npos) w = std::atoi(control.c_str() + k + 2);
    if (size_t k = control.find("v="); k != std::string::npos) h = std::atoi(control.c_str() + k + 2);
    b64 += s.substr(semi + 1, end - semi - 1);
  }
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string packed;
  unsigned bits = 0;
  int n = 0;
  for (char c : b64) {
    const char* p = c ? std::strchr(kDigits, c) : nullptr;
    if (!p) continue;   // '=' padding
    bits = bits << 6 | (unsigned)(p - kDigits);
    // n counts the bits not yet written. Four digits take it through 6, 12 to 4, 10 to 2 and 8 to
    // 0, which yields three bytes.
    if ((n += 6) >= 8) {
      n -= 8;
      packed.push_back((char)((bits >> n) & 0xff));
    }
  }
  if (w <= 0 || h <= 0) return false;
  out->width = w;
  out->height = h;
  out->rgb.assign((size_t)w * (size_t)h * 3, 0);
  uLongf size = (uLongf)out->rgb.size();
  return uncompress(out->rgb.data(), &size, (const Bytef*)packed.data(), (uLong)packed.size()) == Z_OK &&
         size == out->rgb.size();
}
