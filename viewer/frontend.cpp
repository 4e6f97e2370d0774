#include "viewer/frontend.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/backend.h"
#include "os/console.h"
#include "os/files.h"
#include "tiff/classify.h"
#include "tiff/decode/load.h"
#include "tiff/decode/strip_pipeline.h"
#include "tiff/errors.h"
#include "tiff/report.h"
#include "tiff/tiffimg.h"
#include "tiff/values.h"
#include "viewer/display.h"
#include "viewer/display_twopass.h"
#include "viewer/messages.h"
#include "viewer/reduction/config.h"
#include "viewer/reduction/prescan.h"
#include "viewer/vga.h"

namespace {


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
  ConWrite(stderr, kMsgCannotWriteStdout);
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
  if (TIFFIMG* img = TiffOpen(file.c_str(), kOpenRead)) {
    images = CountImages(img, page);
    TiffClose(img);
  }
  SetErrorReport(saved);
  if (images < 0 || images >= page) return true;
  ConPrintf(stderr, kFmtNoSuchPage, file.c_str(),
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
    // "--word" is rejected below as an unknown option letter, so that the
    // short options keep their errors and exit statuses.
    if (arg[1] == '-' && arg[2] != '\0') {
      const std::string name(arg + 2);
      if (name == "help") return ParseResult::Help;
      if (name == "version") return ParseResult::LongVersion;
      if (name.rfind("decode=", 0) == 0) {
        if (name != "decode=all") {
          ConPrintf(stdout, kFmtBadOption, ConVisible(arg + 1).c_str());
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
          ConPrintf(stdout, kFmtBadOption, shown.c_str());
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
          ConPrintf(stdout, kFmtBadOptionValue, 'I', ConVisible(value).c_str());
          return ParseResult::Error;
        }
        o->action = FrontAction::Report;
        o->info_level = static_cast<int16_t>(level);
        break;
      }
      case 'M': {
        const int mode = value[0] ? value[0] - '0' : 1;
        if (mode < 0 || mode > 2) {
          ConPrintf(stdout, kFmtBadOptionValue, 'M', ConVisible(value).c_str());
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
          ConPrintf(stdout, kFmtBadOptionValue, 'N', ConVisible(shown.c_str()).c_str());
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
        ConPrintf(stdout, kFmtBadOption, ConVisible(arg + 1).c_str());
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

namespace {

// What the command line asks for besides an image (usage, version, help),
// or a faulty command line: the exit status, or -1 to go on with `opt`.
int AnswerCommandLine(int argc, char** argv, FrontOptions* opt) {
  if (argc < 2) {
    for (const char* line : kUsage) {
      ConWrite(stdout, line);
      ConWrite(stdout, "\n");
    }
    return 1;
  }
  switch (ParseCommandLine(argc, argv, opt)) {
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
      ConPrintf(stdout, kFmtLongVersion, KARUVIS_VERSION,
                static_cast<unsigned>(v >> 16), static_cast<unsigned>((v >> 8) & 0xFF),
                static_cast<unsigned>(v & 0xFF));
      return TextWritten();
    }
    case ParseResult::Ok:
      break;
  }
  if (opt->file_name.empty()) {
    ConWrite(stdout, kMsgNoFileName);
    return 1;
  }
  return -1;
}

// The display handlers of the mode (mode 2 also names its configuration
// file in *config_name); 0, or the status of a failed registration.
int16_t RegisterHandlers(const FrontOptions& opt, const std::string& file, std::string* config_name) {
  int16_t registered;
  switch (opt.display_mode) {
    case 0:
      registered = InitClassHandlers(PrepareGrey, PutRowsGrey, FinishDisplay);
      break;
    case 2:
      registered = InitClassHandlers(PrepareTwoPass, PutRowsTwoPass, FinishTwoPass);
      *config_name = ConfigFileName(file);
      break;
    default:
      registered = InitClassHandlers(PrepareOnePass, PutRowsOnePass, FinishDisplay);
      break;
  }
  if (registered != 0) return registered;
  // Bilevel and grey images always take the grey display.
  if (opt.display_mode != 0)
    for (int16_t c = kClassB; c <= kClassG8; ++c) SetClassHandler(c, PrepareGrey, PutRowsGrey, nullptr);
  SetKeyHook(PollKey, 0);
  SetCentering(opt.centering);
  return 0;
}

// Shows the image (mode 2 reads its configuration and pre-scans first) or
// prints the report; the library's result.
int16_t RunAction(const FrontOptions& opt, const std::string& file, const std::string& config_name,
                  const char* argv0) {
  if (opt.action != FrontAction::Display) return TiffInfo(file.c_str(), opt.info_level);
  int16_t result = 0;
  if (opt.display_mode == 2) {
    g_error_override = opt.error_threshold;
    std::fflush(stdout);
    // DOS hands a program its full path; argv[0] may be a bare name.
    std::string self = SelfExePath();
    if (self.empty()) self = argv0;
    ReadConfigFile(self.c_str(), config_name.c_str());
    g_reduction.report_level = opt.info_level;
    result = PrescanTwoPass(file.c_str());
  }
  if (opt.gamma != 0.0) SetGamma(opt.gamma);
  if (result == 0) result = LoadAndDisplay(file.c_str(), 0);
  return result;
}

// Handlers freed, the backend shut down, standard output flushed: the exit
// status. A headless screen that could not be written, or a report that did
// not reach its reader, is a lost result.
int FinishRun(const FrontOptions& opt, int16_t result) {
  FreeClassHandlers();
  if (ShutdownBackend() != 0 && result == 0) result = -1;
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int error = errno;
  if (opt.action == FrontAction::Report && (!flushed || std::ferror(stdout))) {
    if (!flushed && error)
      ConPrintf(stderr, kFmtCannotWriteReportWhy, ConStrerror(error));
    else
      ConWrite(stderr, kMsgCannotWriteReport);
    return 255;
  }
  // -1 leaves the program with 255: the status is the result's low byte.
  return static_cast<uint8_t>(result);
}

// A KARUVIS_THREADS that is not a count is named, not ignored in silence.
void WarnOfThreadCount() {
  const char* value = std::getenv("KARUVIS_THREADS");
  if (!value || !*value || ThreadCountOf(value) > 0) return;
  ConPrintf(stderr, "karuvis: KARUVIS_THREADS must be a whole number from 1 to %u; %u threads are used\n",
            kMaxDecodeThreads, DecodeThreadCount());
}

}  // namespace

int KaruvisMain(int argc, char** argv) {
  // Library reports go to stderr; keep the two streams in the order written.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // An image on standard output leaves no room for text there.
  if (WantsDisplay(argc, argv) && StdoutCarriesImage()) ConTextToStderr(true);
  ConWrite(stdout, kBanner);
  FrontOptions opt;
  if (const int status = AnswerCommandLine(argc, argv, &opt); status >= 0) return status;
  const std::string file = WithDefaultExtension(opt.file_name);

  // The screen must be settled before the display path touches any file;
  // an unusable backend has said why.
  if (opt.action == FrontAction::Display && !SelectBackend(file.c_str())) return 255;
  if (opt.action == FrontAction::Display) WarnOfThreadCount();
  if (!PageExists(file, opt.page)) return 255;
  SetImageNumber(opt.page);
  SetDecodeAll(opt.decode_all ? 1 : 0);

  std::string config_name;
  if (const int16_t registered = RegisterHandlers(opt, file, &config_name); registered != 0)
    return static_cast<uint8_t>(registered);
  return FinishRun(opt, RunAction(opt, file, config_name, argv[0]));
}
