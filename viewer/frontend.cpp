#include "viewer/frontend.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/backend.h"
#include "platform/console.h"
#include "platform/files.h"
#include "tiff/classify.h"
#include "tiff/decode/load.h"
#include "tiff/errors.h"
#include "tiff/report.h"
#include "tiff/tiffimg.h"
#include "viewer/display.h"
#include "viewer/display_twopass.h"
#include "viewer/reduction/config.h"
#include "viewer/reduction/prescan.h"
#include "viewer/vga.h"

#ifndef KARUVIS_VERSION
#define KARUVIS_VERSION "1.53"
#endif

namespace {

const char kBanner[] =
    "KARUVIS Version " KARUVIS_VERSION "  TIFF image viewer for 16-colour VGA  (C) KARUVIS developers\n";

// --help: what a Linux user looks for, in English (the usage below stays the
// DOS program's own).
const char kHelp[] =
    "Usage: karuvis [OPTION]... FILE[.tif] [OPTION]...\n"
    "Show a TIFF image on an emulated 16-colour 640x480 VGA screen (in a window,\n"
    "in the terminal or as a file), or print a report on the file's structure.\n"
    "Options and FILE come in any order; option letters may be upper or lower\n"
    "case. A FILE without an extension gets .TIF.\n"
    "\n"
    "  -i[n]         print the report instead of showing the image:\n"
    "                  n = 0 the TIFF class, 1 class and tags (default),\n"
    "                  2 also the position and size of every strip\n"
    "  -m[n]         show the image (the default action):\n"
    "                  n = 0 16 grey levels, 1 fixed palette, ordered dither\n"
    "                  (default), 2 two passes with a palette for this image\n"
    "                  (configuration file NAME.CFG next to NAME.TIF)\n"
    "  -g[n|-]       CRT gamma of the display (default 2.2); -g- no correction\n"
    "  -nc[-]        do not centre a small image (-nc- centres again)\n"
    "  -En           error limit of the -m2 error diffusion\n"
    "  -V            print the library version and stop (status 1)\n"
    "      --page=N  show, or with -i report, the N-th image of a multi-page\n"
    "                file (N from 1)\n"
    "      --decode=all  also show what the DOS viewer refused: tiles, Deflate,\n"
    "                Group 4 and 2-D Group 3 fax, JPEG, YCbCr, 12- and 16-bit\n"
    "                samples (the report is the same with or without it)\n"
    "      --help    show this help and exit\n"
    "      --version show the program and library versions and exit\n"
    "\n"
    "Environment:\n"
    "  KARUVIS_VIDEO       where the screen goes: window, sixel, png:PATH,\n"
    "                      tiff:PATH or none; unset: a window on a desktop, else\n"
    "                      sixel when the terminal draws it, else png:NAME.png\n"
    "  KARUVIS_KEYS        keys of a headless run: DOS codes CODE or CODE@N,\n"
    "                      comma-separated (27 Escape, 13 Enter)\n"
    "  KARUVIS_TIFF_ORDER  byte order of the tiff: file: ii (default) or mm\n"
    "  KARUVIS_SCALE       zoom of the window, 1 to 8\n"
    "  KARUVIS_CHARSET     encoding of the messages: sjis or utf-8\n"
    "  TIFF_TEMP, TMP      prefix of the strip temp file (end a directory with /)\n"
    "\n"
    "Exit status:\n"
    "  0    the report was printed or the whole image was shown (also --help,\n"
    "       --version)\n"
    "  1    the usage, an option error, no file name, -V\n"
    "  2    a faulty -m2 configuration file\n"
    "  255  the file could not be opened, read or shown, the page does not\n"
    "       exist, Escape stopped the display, KARUVIS_VIDEO names no backend,\n"
    "       or the report or the screen file could not be written\n"
    "\n"
    "Examples:\n"
    "  karuvis -i2 photo.tif                   the report with strip positions\n"
    "  KARUVIS_VIDEO=png:out.png karuvis -m2 --page=2 fax\n"
    "                                          page 2 of fax.TIF into out.png\n";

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

// The status of --help and --version: text that did not reach its reader is
// a failure, as for the report.
int TextWritten() {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
  ConWrite(stderr, "karuvis: cannot write to standard output\n");
  return 255;
}

// --page's number: decimal digits only, 1 to 65535.
bool ParsePage(const char* s, uint16_t* page) {
  if (!s || !*s) return false;
  uint32_t n = 0;
  for (; *s; ++s) {
    if (!IsDigit(*s)) return false;
    n = n * 10u + static_cast<uint32_t>(*s - '0');
    if (n > 65535u) return false;
  }
  if (n == 0) return false;
  *page = static_cast<uint16_t>(n);
  return true;
}

// Whether the file has the page asked for. A file that cannot be opened is
// left to the action, which says why in its own words.
bool PageExists(const std::string& file, uint16_t page) {
  if (page <= 1) return true;
  ErrorReportFn saved = g_lib.error_hook;
  SetErrorReport([](const char*) {});
  SetImageNumber(1);
  int32_t images = -1;
  if (TIFFIMG* img = TiffOpen(file.c_str(), 1)) {
    images = CountImages(img, page);
    TiffClose(img);
  }
  SetErrorReport(saved);
  if (images < 0 || images >= page) return true;
  ConPrintf(stderr, "karuvis: %s: there is no page %u, the file has %ld image%s\n", file.c_str(),
            static_cast<unsigned>(page), static_cast<long>(images), images == 1 ? "" : "s");
  return false;
}

}  // namespace

ParseResult ParseCommandLine(int argc, char** argv, FrontOptions* o) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-') {
      o->file_name = arg;
      continue;
    }
    // GNU long options, which the DOS command line never had. Any other
    // "--word" is rejected below as an unknown option letter, as it always was.
    if (arg[1] == '-' && arg[2] != '\0') {
      const std::string name(arg + 2);
      if (name == "help") return ParseResult::Help;
      if (name == "version") return ParseResult::LongVersion;
      if (name.rfind("decode=", 0) == 0) {
        if (name != "decode=all") {
          ConPrintf(stdout, "ｵﾌﾟｼｮﾝ -%s の指定が間違っています\n", ConVisible(arg + 1).c_str());
          return ParseResult::Error;
        }
        o->decode_all = true;
        continue;
      }
      if (name == "page" || name.rfind("page=", 0) == 0) {
        std::string shown(arg + 1);
        const char* number = nullptr;
        if (name.size() > 4) {
          number = arg + 7;
        } else if (i + 1 < argc) {
          number = argv[++i];
          shown += std::string(" ") + number;
        }
        if (!ParsePage(number, &o->page)) {
          ConPrintf(stdout, "ｵﾌﾟｼｮﾝ -%s の指定が間違っています\n", shown.c_str());
          return ParseResult::Error;
        }
        continue;
      }
    }
    const char letter = Upper(arg[1]);
    const char* value = letter ? arg + 2 : arg + 1;
    switch (letter) {
      case 'I': {
        const int level = value[0] ? value[0] - '0' : 1;
        if (level < 0 || level > 10) {
          ConPrintf(stdout, "ｵﾌﾟｼｮﾝ -I%s の指定が間違っています\n", ConVisible(value).c_str());
          return ParseResult::Error;
        }
        o->action = FrontAction::Report;
        o->info_level = static_cast<int16_t>(level);
        break;
      }
      case 'M': {
        const int mode = value[0] ? value[0] - '0' : 1;
        if (mode < 0 || mode > 2) {
          ConPrintf(stdout, "ｵﾌﾟｼｮﾝ -M%s の指定が間違っています\n", ConVisible(value).c_str());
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
          ConPrintf(stdout, "ｵﾌﾟｼｮﾝ -N%s の指定が間違っています\n", ConVisible(shown.c_str()).c_str());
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
        ConPrintf(stdout, "ｵﾌﾟｼｮﾝ -%s の指定が間違っています\n", ConVisible(arg + 1).c_str());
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
    case ParseResult::Help:
      ConWrite(stdout, kHelp);
      return TextWritten();
    case ParseResult::LongVersion: {
      const uint32_t v = LibraryVersion();
      ConPrintf(stdout, "karuvis %s\nMORAVEX library %u.%u.%u\n", KARUVIS_VERSION,
                static_cast<unsigned>(v >> 16), static_cast<unsigned>((v >> 8) & 0xFF),
                static_cast<unsigned>(v & 0xFF));
      return TextWritten();
    }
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
  if (!PageExists(file, opt.page)) return 255;
  SetImageNumber(opt.page);
  SetDecodeAll(opt.decode_all ? 1 : 0);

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
