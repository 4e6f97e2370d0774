// Where the emulated screen goes: a window, the terminal, a file, or nowhere.
// The display code never sees a backend; the emulated PC and the keyboard
// call these hooks.
#pragma once
#include <cstdint>

struct BackendOps {
  const char* name;
  // Start with the text after "png:"/"tiff:" (empty for the others) and the
  // image's file name. 0, or -1 when this backend cannot be used here.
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
// Returns null after printing a clear message when the value is unknown.
const BackendOps* SelectBackend(const char* image_name);
const BackendOps* ActiveBackend();   // null before SelectBackend
// Program end: the final frame if the screen is still in 12h, then close.
// SelectBackend registers it with atexit, so every exit path runs it once.
void ShutdownBackend();
