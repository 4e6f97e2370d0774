#include "viewer/frontend.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/backend.h"
#include "platform/console.h"
#include "platform/files.h"
#include "tiff/classify.h"
#include "tiff/decode/load.h"
#include "tiff/report.h"
#include "viewer/display.h"
#include "viewer/display_twopass.h"
#include "viewer/reduction/config.h"
#include "viewer/reduction/prescan.h"
#include "viewer/vga.h"

namespace {

const char kBanner[] =
    "KARUVIS Version 1.53  TIFF image viewer for 16-colour VGA  (C) KARUVIS developers\n";

const char* const kUsage[] = {
    "usage : KARUVIS {-opt} filename[.tif] {-opt}",
    "  opt > -i[n]   TIFF情報表示",
    "                n: 0 TIFF Class表示",
    "                   1 TIFF Class+TAG情報表示(ﾃﾞﾌｫﾙﾄ)",
    "                   2 TIFF Class+TAG+ﾌｧｲﾙ位置情報表示",
    "        -m[n]   表示画面ﾓｰﾄﾞ指示",
    "                n: 0 16階調ｸﾞﾚｰｽｹｰﾙで表示",
    "                   1 1pass 簡易減色表示(ﾃﾞﾌｫﾙﾄ)",
    "                   2 2pass 減色表示",
    "        -g[n|-] γ補正値設定",
    "                n: CRTのγ値(ﾃﾞﾌｫﾙﾄ=2.2)",
    "                '-'付加で補正解除",
    "        -nc[-]  ｾﾝﾀﾘﾝｸﾞ抑制",
    "                '-'付加で抑制解除",
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Digits, optionally '.' and more digits; a '-' after that means "no correction".
double ParseGamma(const char* s) {
  double whole = 0.0;
  while (IsDigit(*s)) whole = whole * 10.0 + (*s++ - '0');
  double fraction = 0.0;
  if (*s == '.') {
    ++s;
    // Digits over a power of ten: 1.8 is the double nearest 1.8.
    double digits = 0.0, scale = 1.0;
    while (IsDigit(*s)) {
      digits = digits * 10.0 + (*s++ - '0');
      scale *= 10.0;
    }
    fraction = digits / scale;
  }
  if (*s == '-') return 1.0;
  return whole + fraction;
}

// atoi on a 16-bit machine: blanks and tabs, a sign, digits; wraps at 16 bits.
int16_t ParseThreshold(const char* s) {
  while (*s == ' ' || *s == '\t') ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = (*s++ == '-');
  uint16_t v = 0;
  while (IsDigit(*s)) v = static_cast<uint16_t>(v * 10u + static_cast<uint16_t>(*s++ - '0'));
  if (negative) v = static_cast<uint16_t>(0u - v);
  return static_cast<int16_t>(v);
}

}  // namespace

ParseResult ParseCommandLine(int argc, char** argv, FrontOptions* o) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-') {
      o->file_name = arg;
      continue;
    }
    const char letter = Upper(arg[1]);
    const char* value = letter ? arg + 2 : arg + 1;
    switch (letter) {
      case 'I': {
        const int level = value[0] ? value[0] - '0' : 1;
        if (level < 0 || level > 10) {
          ConPrintf(stdout, "ｵﾌﾟｼｮﾝ -I%s の指定が間違っています\n", value);
          return ParseResult::Error;
        }
        o->action = FrontAction::Report;
        o->info_level = static_cast<int16_t>(level);
        break;
      }
      case 'M': {
        const int mode = value[0] ? value[0] - '0' : 1;
        if (mode < 0 || mode > 2) {
          ConPrintf(stdout, "ｵﾌﾟｼｮﾝ -M%s の指定が間違っています\n", value);
          return ParseResult::Error;
        }
        o->action = FrontAction::Display;
        o->display_mode = static_cast<int16_t>(mode);
        break;
      }
      case 'G':
        o->gamma = ParseGamma(value);
        break;
      case 'N':
        if (Upper(value[0]) != 'C') {
          std::string shown(value);
          for (char& c : shown) c = Upper(c);
          ConPrintf(stdout, "ｵﾌﾟｼｮﾝ -N%s の指定が間違っています\n", shown.c_str());
          return ParseResult::Error;
        }
        o->centering = (value[1] == '-') ? 1 : 0;
        break;
      case 'E':
        o->error_threshold = ParseThreshold(value);
        break;
      case 'V':
        return ParseResult::Version;
      default:
        ConPrintf(stdout, "ｵﾌﾟｼｮﾝ -%s の指定が間違っています\n", arg + 1);
        return ParseResult::Error;
    }
  }
  return ParseResult::Ok;
}

std::string WithDefaultExtension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size() || name[dot + 1] == '\\' ||
      name[dot + 1] == '/')
    return name + ".TIF";
  return name;
}

std::string ConfigFileName(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  return (dot == std::string::npos ? name : name.substr(0, dot)) + ".CFG";
}

namespace {
// Whether the command line ends up displaying (the last -i or -m decides).
bool WantsDisplay(int argc, char** argv) {
  bool display = argc >= 2;
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] == '-' && (Upper(argv[i][1]) == 'I' || Upper(argv[i][1]) == 'M')) display = Upper(argv[i][1]) == 'M';
  return display;
}
}  // namespace

int KaruvisMain(int argc, char** argv) {
  // Library reports go to stderr; keep the two streams in the order written.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // An image on standard output leaves no room for text there.
  if (WantsDisplay(argc, argv) && StdoutCarriesImage()) ConTextToStderr(true);
  ConWrite(stdout, kBanner);
  if (argc < 2) {
    for (const char* line : kUsage) {
      ConWrite(stdout, line);
      ConWrite(stdout, "\n");
    }
    return 1;
  }
  FrontOptions opt;
  switch (ParseCommandLine(argc, argv, &opt)) {
    case ParseResult::Error:
      return 1;
    case ParseResult::Version:
      PrintLibraryVersion();
      return 1;
    case ParseResult::Ok:
      break;
  }
  if (opt.file_name.empty()) {
    ConWrite(stdout, "処理ﾌｧｲﾙ名を指定してください\n");
    return 1;
  }
  const std::string file = WithDefaultExtension(opt.file_name);

  // The screen must be settled before the display path touches any file;
  // an unusable backend has said why.
  if (opt.action == FrontAction::Display && !SelectBackend(file.c_str())) return 255;

  std::string config_name;
  int16_t registered;
  switch (opt.display_mode) {
    case 0:
      registered = InitClassHandlers(PrepareGrey, PutRowsGrey, FinishDisplay);
      break;
    case 2:
      registered = InitClassHandlers(PrepareTwoPass, PutRowsTwoPass, FinishTwoPass);
      config_name = ConfigFileName(file);
      break;
    default:
      registered = InitClassHandlers(PrepareOnePass, PutRowsOnePass, FinishDisplay);
      break;
  }
  if (registered != 0) return static_cast<uint8_t>(registered);
  // Bilevel and grey images always take the grey display.
  if (opt.display_mode != 0)
    for (int16_t c = kClassB; c <= kClassG8; ++c) SetClassHandler(c, PrepareGrey, PutRowsGrey, nullptr);
  SetKeyHook(PollKey, 0);
  SetCentering(opt.centering);

  int16_t result = 0;
  if (opt.action == FrontAction::Display) {
    if (opt.display_mode == 2) {
      g_error_override = opt.error_threshold;
      std::fflush(stdout);
      // DOS hands a program its full path; argv[0] may be a bare name.
      std::string self = SelfExePath();
      if (self.empty()) self = argv[0];
      ReadConfigFile(self.c_str(), config_name.c_str());
      g_reduction.report_level = opt.info_level;
      result = PrescanTwoPass(file.c_str());
    }
    if (opt.gamma != 0.0) SetGamma(opt.gamma);
    if (result == 0) result = LoadAndDisplay(file.c_str(), 0);
  } else {
    result = TiffInfo(file.c_str(), opt.info_level);
  }
  FreeClassHandlers();
  // A headless screen that could not be written is a lost result as well.
  if (ShutdownBackend() != 0 && result == 0) result = -1;
  // The report is the product of -i: one that did not reach its reader is lost.
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int error = errno;
  if (opt.action == FrontAction::Report && (!flushed || std::ferror(stdout))) {
    if (!flushed && error)
      ConPrintf(stderr, "karuvis: cannot write the report to standard output: %s\n", std::strerror(error));
    else
      ConWrite(stderr, "karuvis: cannot write the report to standard output\n");
    return 255;
  }
  // -1 leaves the program with 255: the status is the result's low byte.
  return static_cast<uint8_t>(result);
}
