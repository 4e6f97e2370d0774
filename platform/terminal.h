// The terminal behind the program: the sixel capability query, raw no-echo key
// input with escape sequences turned into DOS key codes, and writes of whole
// buffers to standard output. The terminal's modes are put back on every way
// out, SIGINT and SIGTERM included.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/backend.h"

// The backends that show the screen to a person. The window one exists only
// in builds with SDL2 (KARUVIS_HAVE_SDL2).
extern const BackendOps kWindowBackend;
extern const BackendOps kSixelBackend;

// True when standard output is a terminal whose answer to the primary device
// attributes query lists attribute 4 (sixel graphics) within 0.2 s. Any bytes
// typed before the answer are kept for TerminalReadKey.
bool TerminalReportsSixel();

// Opens the terminal for keys (standard output's terminal, else standard
// input's, else /dev/tty) and puts it in raw, no-echo mode. 0, or -1 when there
// is no terminal. Ctrl-C still raises SIGINT.
int TerminalOpen();
// Puts the terminal's modes back and writes `restore_text` (e.g. leave the
// alternate screen, show the cursor) first. Safe to call more than once.
void TerminalClose();
// Text written to the terminal when it is put back (also from a signal).
// At most 63 bytes; kept by copy.
void TerminalSetRestoreText(const char* text);

// Next key as DOS delivers it: ordinary keys by their code (Enter 13,
// Backspace 8, Escape 27), cursor and function keys as 0 and then the scan
// code on the next call. -1 when none is waiting. Never blocks: a lone Escape
// is delivered once no further byte has followed it for a short while.
int TerminalReadKey();
// Sleeps until a byte arrives from the terminal or `ms` milliseconds pass.
void TerminalWaitInput(int ms);

// Writes the whole buffer to standard output (retrying short writes). 0 / -1.
int TerminalWrite(const char* data, std::size_t size);
// Writes what the terminal takes now without waiting; the count written, or
// -1 when the terminal is gone. Standard output that is no terminal of ours
// (a file, a pipe) takes everything, waiting if it must.
long TerminalWriteSome(const char* data, std::size_t size);

// Appends one DEC sixel image of the 640 x 480 screen (colour numbers) with
// the 16 colours (8-bit RGB) as its colour registers 0..15.
void EncodeSixel(const uint8_t* indices, const uint8_t rgb[16][3], std::string& out);

// Cursor and function keys, which DOS delivers as 0 and then a scan code.
enum class ExtKey { Up, Down, Left, Right, Home, End, PageUp, PageDown, Insert, Delete,
                    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12 };
// The scan code of a key with its modifiers, as the PC BIOS gives it.
int ExtendedScanCode(ExtKey key, bool shift, bool ctrl, bool alt);

// Turns terminal bytes into DOS key codes; the terminal reader uses it, and
// tests drive it without a terminal. `now_ms` is a monotonic clock in ms.
struct KeyDecoder {
  unsigned char buf[256];   // bytes not yet turned into keys
  int len;
  long long last_ms;        // when the last byte arrived
  int queued;               // scan code due on the next call, or -1
};
constexpr int kLoneEscapeMs = 60;   // an Escape with nothing after it for this long is the Escape key
void KeyDecoderReset(KeyDecoder* d);
// Takes as many bytes as there is room for; returns how many it took.
int KeyDecoderFeed(KeyDecoder* d, const unsigned char* bytes, int n, long long now_ms);
// Next DOS code, or -1 when no whole key is waiting (yet).
int KeyDecoderNext(KeyDecoder* d, long long now_ms);
