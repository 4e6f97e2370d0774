// The configuration file of display mode 2: parameter lines, then correction
// tables. Any fault in a file that was found ends the program with status 2.
#include "viewer/reduction/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os/console.h"
#include "os/files.h"
#include "tiff/alloc.h"
#include "viewer/messages.h"

namespace {

constexpr ReductionParams kDefaults = {
    -1, -1, -1, -1, -1, -1,   // x, y, l, r, u, d
    1, 2, 4,                  // fa, fb, fc
    100, 100, 100,            // cr, cg, cb
    1,                        // s
    500,                      // e
    8,                        // o
    16,                       // m
    1,                        // z
    5000,                     // v
    1000,                     // j
    3,                        // p
    0,                        // q
    0,                        // report_level (I)
    2,                        // @
};

constexpr int kLineMax = 255;

bool IsNumberSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool StartsCaseless(const char* text, const char* word) {
  for (; *word; ++text, ++word) {
    if (Upper(*text) != Upper(*word)) return false;
  }
  return true;
}

// Reads a decimal number like "%d": white space skipped, optional sign, digits.
// The value is kept modulo 2^64, so casting it to the target width gives the
// two's complement wrap of the full number. Returns the position after the
// number, or null when no digits follow; *only_space tells whether nothing but
// white space was there.
const char* ReadDecimal(const char* p, uint64_t* value, bool* only_space) {
  while (IsNumberSpace(*p)) ++p;
  if (only_space) *only_space = (*p == '\0');
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  if (*p < '0' || *p > '9') return nullptr;
  uint64_t v = 0;
  while (*p >= '0' && *p <= '9') v = v * 10u + static_cast<uint64_t>(*p++ - '0');
  *value = negative ? 0u - v : v;
  return p;
}

int16_t Wrap16(uint64_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }
int32_t Wrap32(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// A DOS text-mode read of at most 255 characters: "\r\n" reads as "\n".
char* ReadRawLine(FILE* file, char* buf) {
  int n = 0;
  while (n < kLineMax) {
    int c = std::getc(file);
    if (c == EOF) break;
    if (c == '\r') {
      int next = std::getc(file);
      if (next == '\n') {
        c = '\n';
      } else if (next != EOF) {
        std::ungetc(next, file);
      }
    }
    buf[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buf[n] = '\0';
  return n > 0 ? buf : nullptr;
}

// The fault's text, then the line it was found in, as it stands.
void Fault(FILE* file, const char* what, const char* line) {
  ConWrite(stdout, what);
  ConPrintf(stdout, "\n%s\n", line);
  std::fflush(stdout);
  std::fclose(file);
  g_reduction_exit(2);
}

void FillSegment(uint16_t* level, int32_t x0, int32_t y0, int32_t x, int32_t y) {
  for (int32_t i = x0; i <= x; ++i) {
    level[i] = static_cast<uint16_t>(((x - i) * y0 + (i - x0) * y) / (x - x0));
  }
}

// The point list of table `number`, up to its endtbl. false after a fault
// (the file is closed then).
bool ReadTablePoints(FILE* file, char* buf, int16_t number, uint16_t* level) {
  int32_t x0 = 0, y0 = 0, last_x = -1;
  for (;;) {
    char* line = ReadConfigLine(file, buf);
    if (!line) {
      ConPrintf(stdout, kFmtNoEndTable, number);
      std::fflush(stdout);
      std::fclose(file);
      g_reduction_exit(2);
      return false;
    }
    if (StartsCaseless(line, "endtbl")) break;
    uint64_t vx = 0, vy = 0;
    const char* p = ReadDecimal(line, &vx, nullptr);
    if (p) p = ReadDecimal(p, &vy, nullptr);
    if (!p) {
      Fault(file, kMsgTableFault, buf);
      return false;
    }
    int32_t x = Wrap16(vx), y = Wrap16(vy);
    if (x < 0 || x > 255 || y < 0 || y > 255 || x <= last_x) {
      Fault(file, kMsgTableValueFault, buf);
      return false;
    }
    if (x != x0) FillSegment(level, x0, y0, x, y);
    x0 = x;
    y0 = y;
    last_x = x;
  }
  if (x0 != 255) {
    for (int32_t i = x0; i <= 255; ++i) {
      level[i] = static_cast<uint16_t>(((i - x0) * 255 + (255 - i) * y0) / (255 - x0));
    }
  }
  return true;
}

// A "table" line and its points. false after a fault.
bool ReadTable(FILE* file, char* buf, const char* line) {
  uint64_t v = 0;
  // The character after the word is skipped unread, so "table5" has no number.
  const char* p = (line[5] != '\0') ? ReadDecimal(line + 6, &v, nullptr) : nullptr;
  int16_t number = Wrap16(v);
  if (!p || number < 0 || number > 15) {
    Fault(file, kMsgTableNumberFault, buf);
    return false;
  }
  if (g_correction[number].level) {
    Fault(file, kMsgTableTwice, buf);
    return false;
  }
  auto* level = static_cast<uint16_t*>(MxAlloc(256 * sizeof(uint16_t)));
  if (!level) {
    ConWrite(stdout, kMsgNoMemTable);
    std::fflush(stdout);
    std::fclose(file);
    g_reduction_exit(2);
    return false;
  }
  g_correction[number].level = level;
  return ReadTablePoints(file, buf, number, level);
}

// More than any set of parameters and sixteen tables needs.
constexpr std::size_t kConfigMax = 1 << 20;
std::string g_config_text;   // the bytes behind the stream OpenCandidate gives

void Refuse(const char* name, const char* why) {
  ConPrintf(stdout, kFmtConfigRefused, ConVisible(name).c_str(), why);
  std::fflush(stdout);
  g_reduction_exit(2);
}

// The file name as a stream over its bytes, or null when it is not there.
// Something there that is no regular file, or a file beyond kConfigMax, is
// refused as a faulty configuration (*refused), never waited on or read on.
FILE* OpenCandidate(const char* name, bool* refused) {
  const int fd = OpenCaseless(name, O_RDONLY);
  if (fd < 0) {
    if (errno == EINVAL) {
      *refused = true;
      Refuse(name, kMsgConfigNotRegular);
    }
    return nullptr;
  }
  // Read in blocks, one byte past the limit at most, so a file that grows
  // while it is read is still cut off.
  g_config_text.clear();
  std::size_t got = 0;
  while (got <= kConfigMax) {
    const std::size_t block = std::min<std::size_t>(65536, kConfigMax + 1 - got);
    g_config_text.resize(got + block);
    const ssize_t n = ::read(fd, g_config_text.data() + got, block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;   // a read error ends the file, as it always did
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got > kConfigMax) {
    *refused = true;
    Refuse(name, kMsgConfigTooLarge);
    return nullptr;
  }
  g_config_text.resize(got);
  return fmemopen(g_config_text.data(), got, "r");
}

FILE* OpenConfig(const char* program_path, const char* config_name, bool* refused) {
  if (config_name && *config_name) {
    if (FILE* f = OpenCandidate(config_name, refused)) return f;
    if (*refused) return nullptr;
  }
  std::string path = SelfExePath();
  if (path.empty() && program_path) path = program_path;
  if (path.empty()) return nullptr;
  std::size_t sep = LastSeparator(path);
  std::size_t start = (sep == std::string::npos) ? 0 : sep + 1;
  // The last character is not examined: "NAME." has no usable '.'.
  std::size_t dot = std::string::npos;
  for (std::size_t i = path.size() - 1; i > start; --i) {
    if (path[i - 1] == '.') {
      dot = i - 1;
      break;
    }
  }
  // A program name without a '.' (the usual case here) gets ".cfg".
  std::string name = (dot == std::string::npos) ? path + ".cfg" : path.substr(0, dot + 1) + "cfg";
  sep = LastSeparator(name);
  std::string base = (sep == std::string::npos) ? name : name.substr(sep + 1);
  if (FILE* f = OpenCandidate(base.c_str(), refused)) return f;
  if (base != name && !*refused) return OpenCandidate(name.c_str(), refused);
  return nullptr;
}

}  // namespace

ReductionParams g_reduction = kDefaults;
CorrectionTable g_correction[16];
void (*g_reduction_exit)(int status) = std::exit;

void ResetReductionParams() {
  g_reduction = kDefaults;
  for (CorrectionTable& t : g_correction) {
    MxFree(t.level);
    t.level = nullptr;
  }
}

char* ReadConfigLine(FILE* file, char* buf) {
  while (ReadRawLine(file, buf)) {
    char* p = buf;
    while (*p == ' ') ++p;
    if (*p == ';' || *p == '*' || *p == '\n' || *p == '\0') continue;
    return p;
  }
  return nullptr;
}

int16_t ParseParameter(const char* text) {
  ReductionParams& r = g_reduction;
  char c = Upper(text[0]);
  int name_length = 1;
  if (c == 'C' || c == 'F') {
    char second = Upper(text[1]);
    const char* allowed = (c == 'C') ? "RGB" : "ABC";
    if (second == '\0' || !std::strchr(allowed, second)) return -1;
    name_length = 2;
  }
  // Which field, its width (16 or 32) and its accepted range.
  int16_t* field16 = nullptr;
  int32_t* field32 = nullptr;   // 32-bit storage (the window fields keep 16-bit input)
  bool wide = false;
  int32_t low = 0, high = INT32_MAX;
  switch (c) {
    case 'X': field32 = &r.x; low = 1; high = 1280; break;
    case 'Y': field32 = &r.y; low = 1; break;
    case 'L': field32 = &r.l; break;
    case 'R': field32 = &r.r; break;
    case 'U': field32 = &r.u; break;
    case 'D': field32 = &r.d; break;
    case 'F':
      wide = true;
      field32 = (Upper(text[1]) == 'A') ? &r.fa : (Upper(text[1]) == 'B') ? &r.fb : &r.fc;
      break;
    case 'C': field16 = (Upper(text[1]) == 'R') ? &r.cr : (Upper(text[1]) == 'G') ? &r.cg : &r.cb; break;
    case 'S': field16 = &r.s; low = -2; high = 2; break;
    case 'E': field16 = &r.error_limit; break;
    case 'O': field16 = &r.error_divisor; low = 4; high = 16; break;
    case 'M': field16 = &r.m; low = 8; high = 16; break;
    case 'Z': field16 = &r.z; low = 1; break;
    case 'V': wide = true; field32 = &r.v; break;
    case 'J': wide = true; field32 = &r.j; low = 16; break;
    case 'P': field16 = &r.p; high = 4; break;
    case 'Q': field16 = &r.q; low = INT32_MIN; break;
    case 'I': field16 = &r.report_level; low = INT32_MIN; break;
    case '@': field16 = &r.chroma_weight; low = 1; break;
    default: return -1;
  }
  uint64_t raw = 0;
  bool only_space = false;
  bool got = ReadDecimal(text + name_length, &raw, &only_space) != nullptr;
  int32_t value = field16 ? *field16 : *field32;
  if (got) {
    value = wide ? Wrap32(raw) : Wrap16(raw);
  } else if (only_space) {
    if (c == 'I') {
      value = 1;
    } else if (c == 'Q') {
      value = -1;
    } else {
      return -1;
    }
  }
  if (c == 'I' && value < 0) value = 1;
  if (value < low || value > high) return -1;
  if (field16) {
    *field16 = static_cast<int16_t>(value);
  } else {
    *field32 = value;
  }
  return 0;
}

void ReadConfigFile(const char* program_path, const char* config_name) {
  bool refused = false;
  FILE* file = OpenConfig(program_path, config_name, &refused);
  if (!file) return;
  char buf[kLineMax + 1];
  bool tables = false;   // once a table has begun only tables may follow
  while (char* line = ReadConfigLine(file, buf)) {
    if (tables) {
      if (!StartsCaseless(line, "table")) {
        Fault(file, kMsgUnreadableLine, buf);
        return;
      }
      if (!ReadTable(file, buf, line)) return;
      continue;
    }
    if (line[0] == '-' || line[0] == '/') {
      if (ParseParameter(line + 1) != 0) {
        Fault(file, kMsgParameterFault, buf);
        return;
      }
    } else if (StartsCaseless(line, "table")) {
      tables = true;
      if (!ReadTable(file, buf, line)) return;
    } else if (ParseParameter(line) != 0) {
      Fault(file, kMsgUnknownParameter, buf);
      return;
    }
  }
  std::fclose(file);
}
