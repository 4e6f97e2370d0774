// The one output boundary for text. Message texts live in the source as UTF-8;
// the fixed text of each message is converted here to the console's encoding
// (CP932 when the locale's codeset is Shift-JIS, else UTF-8; KARUVIS_CHARSET
// overrides). Arguments substituted into a message pass through as bytes.
#pragma once
#include <cstdio>
#include <string>

enum class Charset { Utf8, Sjis };

Charset ConCharset();                // decided once, on first use
void ConSetCharset(Charset charset); // tests and the front end may force it
std::string ConEncode(const char* utf8);   // fixed text in the console encoding

// From now on, text written to stdout goes to stderr (the image takes stdout).
void ConTextToStderr(bool on);

// printf with the format as fixed text; arguments are bytes.
int ConPrintf(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Writes fixed text (converted as a whole).
void ConWrite(FILE* stream, const char* utf8);

// Text from outside (a file name, an option as typed, a tag's text, a
// configuration line) made safe to print: C0 control characters and DEL
// become '?', so a file cannot drive the terminal; bytes from 0x80 up pass
// unchanged (Shift-JIS and UTF-8 text still reads).
std::string ConVisible(const char* bytes);

// strerror in the user's language, as the whole locale gives it.
const char* ConStrerror(int error);
