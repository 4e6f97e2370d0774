// Where the emulated screen goes: a window, the terminal, a file, or nowhere.
// The display code never sees a backend; the emulated PC and the keyboard
// call these hooks.
//
// When the hooks run:
// - open: once, from SelectBackend, before any file is read.
// - update: after a video mode set and at every key poll (once per source
//   row while loading, continuously while the program waits for a key);
//   a backend that presents while drawing rate-limits itself here.
// - read_key: from the key poll. A backend without read_key (null) is
//   headless: keys then come from KARUVIS_KEYS (platform/keyboard.h).
// - idle: from the key poll once it has seen no key many times in a row
//   with nothing drawn in between (g_pc.writes unchanged), and from a
//   blocking key read: show the full screen, then sleep a few milliseconds.
// - frame_final: just before the video mode leaves 12h, and at program end
//   when it is still 12h.
// - close: once, at program end (ShutdownBackend, via atexit). Work that
//   must also happen on SIGINT/SIGTERM (terminal modes) goes through
//   os/exit_hooks.h.
// Every hook but open and close may be null.
#pragma once
#include <cstdint>

struct BackendOps {
  const char* name;
  // Start with the text after "png:"/"tiff:" (empty for the others; null when
  // the default rule is trying this backend) and the image's file name.
  // 0, or -1 when this backend cannot be used here.
  int (*open)(const char* arg, const char* image_name);
  // The screen or its colours changed (called often, cheaply): present when due.
  void (*update)();
  // Next key the backend holds (DOS codes, an extended key as 0 then its scan
  // code), or -1 when none is waiting. Never blocks.
  int (*read_key)();
  // The program is waiting for a person and nothing was drawn lately: show the
  // full screen and sleep a few milliseconds.
  void (*idle)();
  // The video mode is about to leave 12h, or the program ends in 12h: the
  // headless backends take their frame here.
  void (*frame_final)();
  // Program end (normal or by signal): release everything, restore the terminal.
  void (*close)();
};

// Chooses the backend from KARUVIS_VIDEO (or the default rule) and opens it.
// Returns null after printing a clear message when the value is unknown or
// the backend asked for cannot be used. A second call returns the first choice.
const BackendOps* SelectBackend(const char* image_name);
const BackendOps* ActiveBackend();   // null before SelectBackend
// Whether KARUVIS_VIDEO sends the image to standard output (png:-, tiff:-,
// or a terminal backend whose standard output is a file or a pipe): then the
// program's text must go to standard error.
bool StdoutCarriesImage();
// Program end: the final frame if the screen is still in 12h, then close.
// SelectBackend registers it with atexit, so every exit path runs it; the
// front end calls it first, before it settles the exit status. 0, or -1
// when a frame of this run could not be written (already said on stderr).
int ShutdownBackend();
// A headless backend whose frame could not be written says so here.
void FrameLost();
// Whether PATH is the very file the image is read from (a TIFF named
// NAME.png would be replaced by its own screen); if so, says why on stderr.
bool RefuseTheImage(const char* backend, const char* path, const char* image_name);

// The backends of the table in platform/backend.cpp.
extern const BackendOps kPngBackend;
extern const BackendOps kNoneBackend;
extern const BackendOps kCanvasBackend;   // the web build's page (platform/web/)

// The current screen as a 640 x 480 8-bit indexed PNG with a 16-entry
// palette. 0, or -1 after a message on standard error.
int WriteScreenPng(const char* path);
// The png: backend with no name given (no display found): the frame goes to
// STEM.png, or STEM-1.png, STEM-2.png, ... when that exists, a new file
// created exclusively, and a line on standard error names it. 0.
int OpenPngFallback(const char* stem);
