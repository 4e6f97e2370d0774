// The terminal behind the program: the capability query (kitty graphics,
// sixel, the window's pixel size), raw no-echo key input with escape
// sequences turned into DOS key codes, writes to standard output, and job
// control and resizing. The terminal's modes are put back on every way out,
// SIGINT and SIGTERM included, and before the program stops on SIGTSTP.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/backend.h"

// The backends that show the screen to a person. The window one exists only
// in builds with SDL2 (KARUVIS_HAVE_SDL2).
extern const BackendOps kWindowBackend;
extern const BackendOps kSixelBackend;
extern const BackendOps kKittyBackend;
extern const BackendOps kBlocksBackend;
// The same three when standard output is a file or a pipe: headless (keys
// from KARUVIS_KEYS), one plain image of the final screen, no cursor or
// screen sequences, so the stream can be shown later with cat.
extern const BackendOps kSixelStreamBackend;
extern const BackendOps kKittyStreamBackend;
extern const BackendOps kBlocksStreamBackend;

// What the terminal on standard output said to one round of queries (the
// kitty graphics query, the window size in pixels, then the primary device
// attributes, which every terminal answers last), within 0.2 s. Asked once;
// bytes typed around the answers are kept for TerminalReadKey.
struct TerminalCaps {
  bool answered;        // the device attributes came back
  bool kitty;           // the kitty graphics query was answered OK
  bool sixel;           // attribute 4 among the device attributes
  int width, height;    // the text area in pixels (CSI 14 t), 0 when not told
};
const TerminalCaps& TerminalProbe();
// TerminalProbe().sixel.
bool TerminalReportsSixel();

// The terminal's size: cells and, when known (TIOCGWINSZ or the probe's
// report scaled to the current cells), pixels; 0 for what is unknown.
struct TerminalSize {
  int cols, rows, width, height;
};
TerminalSize TerminalGetSize();
// True once after the terminal was resized (SIGWINCH) or the program was
// continued after a stop (SIGCONT): the screen must be drawn afresh.
bool TerminalTakeRedraw();
// Whether the program's process group owns the terminal (not sent to the
// background with bg).
bool TerminalInForeground();

// Opens the terminal for keys (standard output's terminal, else standard
// input's, else /dev/tty) and puts it in raw, no-echo mode. 0, or -1 when there
// is no terminal. Ctrl-C still raises SIGINT.
int TerminalOpen();
// Puts the terminal's modes back and writes the restore text (e.g. leave the
// alternate screen, show the cursor) first. Safe to call more than once.
void TerminalClose();
// Text written to the terminal when it is put back (also from a signal and
// before a stop), and text written when it is taken again after SIGCONT.
// At most 63 bytes each; kept by copy.
void TerminalSetRestoreText(const char* text);
void TerminalSetResumeText(const char* text);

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

// One frame on its way to the terminal at a time. While rows load, Drain
// hands over only what the terminal takes at once (a slow line must not hold
// up the load); with `wait` it sends all of it. Job-control signals wait
// while a piece is written, so a stop never cuts an escape sequence; a frame
// interrupted by a stop is dropped (the backend draws afresh).
void TerminalSendFrame(std::string& bytes);   // takes the bytes (swapped out)
bool TerminalSending();
void TerminalDrain(bool wait);
void TerminalDropFrame();

// The 640 x 480 screen fitted into an area of `width` x `height` pixels,
// aspect kept, never larger than the screen; nearest pixel. Sets the size
// taken and fills `out` with its colour numbers.
void ScaleScreen(const uint8_t* indices, int width, int height, int* out_w, int* out_h,
                 std::string& out);

// Appends one DEC sixel image of the 640 x 480 screen (colour numbers) with
// the 16 colours (8-bit RGB) as its colour registers 0..15.
void EncodeSixel(const uint8_t* indices, const uint8_t rgb[16][3], std::string& out);
// The same for an image of w x h colour numbers.
void EncodeSixelImage(const uint8_t* indices, int w, int h, const uint8_t rgb[16][3], std::string& out);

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

// ---- what the three terminal backends share (platform/terminal_screen.cpp) ----
// The image screen exists while the PC is in 12h: it gets the alternate
// screen, frames at most every `interval_ms` while rows arrive and the
// complete screen as soon as the program waits, a fresh frame after a resize
// or a stop, and keys from the terminal.
struct TerminalStyle {
  const char* name;          // KARUVIS_VIDEO value, for messages
  long long interval_ms;     // while rows arrive, at most one frame this often
  // Appends the screen (colour numbers, 8-bit colours) fitted to `size`
  // (all 0 when writing to a file or pipe: then a plain image, nothing else).
  void (*encode)(const uint8_t* indices, const uint8_t rgb[16][3], const TerminalSize& size,
                 std::string& out);
  const char* clear;         // sent before a frame of another size (removes the old image)
};
// `arg` null: the default rule is trying this backend (no message on failure).
int TerminalScreenOpen(const TerminalStyle* style, const char* arg);
void TerminalScreenUpdate();
int TerminalScreenReadKey();
void TerminalScreenIdle();
void TerminalScreenClose();
// The file-or-pipe form: the final screen, once, to standard output.
int TerminalStreamOpen(const TerminalStyle* style);
void TerminalStreamFrame();
