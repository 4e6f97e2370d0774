#include "os/console.h"

#include <iconv.h>
#include <langinfo.h>
#include <strings.h>

#include <clocale>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

namespace {

bool g_decided = false;
Charset g_charset = Charset::Utf8;
bool g_text_to_stderr = false;

// Text meant for standard output goes to standard error while the image
// takes standard output.
FILE* Route(FILE* stream) { return g_text_to_stderr && stream == stdout ? stderr : stream; }

bool NamesShiftJis(const char* name) {
  static const char* const kNames[] = {"SHIFT_JIS", "SHIFT-JIS", "SJIS", "CP932",
                                       "WINDOWS-31J", "MS_KANJI"};
  for (const char* n : kNames)
    if (strcasecmp(name, n) == 0) return true;
  return false;
}

// How much of the user's locale the process has taken on: none (the
// charset was forced), the character type alone, or all of it.
enum class LocaleSet { kNone, kCtype, kAll };
LocaleSet g_locale = LocaleSet::kNone;

// The locale as a whole, numbers printed with C rules whatever it says.
void TakeWholeLocale() {
  std::setlocale(LC_ALL, "");
  std::setlocale(LC_NUMERIC, "C");
  g_locale = LocaleSet::kAll;
}

// The name a category of setlocale(LC_ALL, "") takes from the environment.
const char* LocaleNameFor(const char* variable) {
  for (const char* v : {"LC_ALL", variable, "LANG"})
    if (const char* value = std::getenv(v); value && *value) return value;
  return "";
}

// Only the character type is needed to choose the charset; loading every
// category of the locale is a good part of a run's start-up. Where every
// category names the same locale, the character type stands for them all
// (setlocale(LC_ALL, "") would take that one locale or fail as it does);
// otherwise, and for Shift-JIS, the whole locale is taken as it always was,
// so that a category that fails fails the whole as before.
Charset CharsetOfLocale() {
  static const char* const kOtherCategories[] = {
      "LC_COLLATE", "LC_MONETARY", "LC_NUMERIC", "LC_TIME", "LC_MESSAGES", "LC_PAPER",
      "LC_NAME", "LC_ADDRESS", "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION"};
  const char* ctype = LocaleNameFor("LC_CTYPE");
  bool one_locale = true;
  for (const char* category : kOtherCategories) one_locale = one_locale && std::strcmp(LocaleNameFor(category), ctype) == 0;
  if (one_locale && std::setlocale(LC_CTYPE, "")) {
    g_locale = LocaleSet::kCtype;
    const char* codeset = nl_langinfo(CODESET);
    if (!(codeset && NamesShiftJis(codeset))) return Charset::Utf8;
    std::setlocale(LC_CTYPE, "C");
  }
  TakeWholeLocale();
  const char* codeset = nl_langinfo(CODESET);
  return (codeset && NamesShiftJis(codeset)) ? Charset::Sjis : Charset::Utf8;
}

Charset Decide() {
  const char* forced = std::getenv("KARUVIS_CHARSET");
  if (forced) {
    if (strcasecmp(forced, "sjis") == 0 || NamesShiftJis(forced)) return Charset::Sjis;
    if (strcasecmp(forced, "utf-8") == 0 || strcasecmp(forced, "utf8") == 0) return Charset::Utf8;
  }
  const Charset from_locale = CharsetOfLocale();
  if (forced) {
    // Plain ASCII, so it reads the same in either encoding.
    std::fprintf(stderr, "karuvis: unknown KARUVIS_CHARSET value \"");
    for (const unsigned char* p = (const unsigned char*)forced; *p; ++p)
      std::fputc((*p >= 0x20 && *p != 0x7f) ? *p : '?', stderr);
    std::fprintf(stderr, "\" (use sjis or utf-8); the locale's %s is used\n",
                 from_locale == Charset::Sjis ? "Shift-JIS" : "UTF-8");
  }
  return from_locale;
}

// U+FF5E FULLWIDTH TILDE, which CP932 writes as 0x8160; plain Shift_JIS has
// only the wave dash there.
constexpr char kFullwidthTilde[] = "\xEF\xBD\x9E";

std::string Convert(const char* utf8) {
  // An iconv without CP932 (musl's, the browser build's) still has Shift_JIS,
  // which differs from it in the one character our texts use.
  bool plain_sjis = false;
  iconv_t cd = iconv_open("CP932", "UTF-8");
  if (cd == (iconv_t)-1) {
    cd = iconv_open("SHIFT_JIS", "UTF-8");
    if (cd == (iconv_t)-1) return utf8;
    plain_sjis = true;
  }
  size_t in_left = std::strlen(utf8);
  char* in = const_cast<char*>(utf8);
  std::string buf(in_left * 2 + 16, '\0');
  char* outp = buf.data();
  size_t out_left = buf.size();
  while (in_left > 0) {
    if (plain_sjis && in_left >= 3 && std::memcmp(in, kFullwidthTilde, 3) == 0) {
      *outp++ = '\x81';
      *outp++ = '\x60';
      in += 3;
      in_left -= 3;
      out_left -= 2;
      continue;
    }
    // Up to the next fullwidth tilde, or the rest.
    size_t piece = in_left;
    if (plain_sjis)
      if (const char* t = std::strstr(in, kFullwidthTilde)) piece = static_cast<size_t>(t - in);
    size_t piece_left = piece;
    while (piece_left > 0) {
      if (iconv(cd, &in, &piece_left, &outp, &out_left) == (size_t)-1) {
        // A character without a CP932 form: keep its bytes rather than lose text.
        *outp++ = *in++;
        --piece_left;
        --out_left;
      }
    }
    in_left -= piece;
  }
  iconv_close(cd);
  buf.resize(buf.size() - out_left);
  return buf;
}

// Formats are string literals, so their conversion is kept by address.
const std::string& ConvertLiteral(const char* utf8) {
  static std::unordered_map<const char*, std::string> cache;
  auto it = cache.find(utf8);
  if (it == cache.end()) it = cache.emplace(utf8, Convert(utf8)).first;
  return it->second;
}

}  // namespace

Charset ConCharset() {
  if (!g_decided) {
    g_charset = Decide();
    g_decided = true;
  }
  return g_charset;
}

void ConSetCharset(Charset charset) {
  g_charset = charset;
  g_decided = true;
}

std::string ConEncode(const char* utf8) {
  if (ConCharset() == Charset::Utf8) return utf8;
  return Convert(utf8);
}

void ConTextToStderr(bool on) { g_text_to_stderr = on; }

int ConPrintf(FILE* stream, const char* format, ...) {
  stream = Route(stream);
  va_list ap;
  va_start(ap, format);
  int n;
  if (ConCharset() == Charset::Utf8) {
    n = std::vfprintf(stream, format, ap);
  } else {
    // CP932 never uses '%' as a trail byte, so the converted format is still a format.
    const std::string& f = ConvertLiteral(format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    n = std::vfprintf(stream, f.c_str(), ap);
#pragma GCC diagnostic pop
  }
  va_end(ap);
  return n;
}

void ConWrite(FILE* stream, const char* utf8) {
  stream = Route(stream);
  if (ConCharset() == Charset::Utf8) {
    std::fputs(utf8, stream);
    return;
  }
  std::string text = Convert(utf8);
  std::fwrite(text.data(), 1, text.size(), stream);
}

const char* ConStrerror(int error) {
  // The message category of the locale, which the charset alone did not need.
  if (g_locale == LocaleSet::kCtype) TakeWholeLocale();
  return std::strerror(error);
}

std::string ConVisible(const char* bytes) {
  std::string text(bytes ? bytes : "");
  for (char& c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return text;
}
