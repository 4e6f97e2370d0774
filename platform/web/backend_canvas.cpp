// KARUVIS_VIDEO=canvas, the web build's screen: the emulated screen drawn on
// the page's canvas while the image loads and after, keys from the page.
// The program runs on the page's own thread; at most every kFrameMs it hands
// the tab back to the browser (Asyncify), which paints and delivers keys.
// The page resumes it as soon as the browser has had its turn (a message to
// itself, not a timer: nested timers wait at least 4 ms each).
#include <emscripten.h>

#include "platform/backend.h"
#include "platform/backend_tiff.h"
#include "platform/pc.h"

namespace {

constexpr double kFrameMs = 33;     // live drawing at about 30 frames a second
constexpr int kIdleWaitMs = 20;     // the longest wait for a key; a key ends it at once

uint8_t g_indices[kScreenWidth * kScreenHeight];
uint8_t g_rgb[16][3];
uint64_t g_writes_drawn = ~0ull;
double g_last_yield = 0;

// The page's side (web/karuvis-page.js) supplies these on the module.
EM_JS(int, PageHasCanvas, (), { return Module.karuvisPage ? 1 : 0; });
EM_JS(void, PageDraw, (const uint8_t* indices, const uint8_t* rgb), {
  Module.karuvisPage.draw(HEAPU8.subarray(indices, indices + 640 * 480), HEAPU8.slice(rgb, rgb + 48));
});
EM_JS(int, PageNextKey, (), { return Module.karuvisPage.nextKey(); });
EM_JS(int, PageFinished, (), { return Module.karuvisPage.finished() ? 1 : 0; });
EM_JS(void, PageWaiting, (), { Module.karuvisPage.waiting(); });
// The strip the load reads next is out at one of the page's workers
// (tiff/decode/web/strip_pipeline.cpp): its answer comes only while the
// program has handed the tab back.
EM_JS(int, PageStripAwaited, (), {
  const strips = Module.karuvisPage.strips;
  return strips && strips.awaited() ? 1 : 0;
});
// Hands the tab back (an Asyncify import, see cmake/web.cmake): for one
// turn of the browser's event loop (ms 0), until a key arrives or ms have
// passed, or (ms -1) until the awaited strip or a key arrives. A program
// that ends once resumed leaves through exit's ExitStatus, which is not an
// error of the page's.
EM_JS(void, PagePause, (int ms), {
  Asyncify.handleSleep(function(wakeUp) {
    Module.karuvisPage.pause(ms, function() {
      try {
        wakeUp();
      } catch (e) {
        if (!(e && e.name === "ExitStatus")) throw e;
      }
    });
  });
});

void Present() {
  if (g_pc.video_mode != 0x12 || g_pc.writes == g_writes_drawn) return;
  g_writes_drawn = g_pc.writes;
  PcSnapshot(g_indices, g_rgb);
  PageDraw(g_indices, &g_rgb[0][0]);
}

void YieldIfDue() {
  const double now = emscripten_get_now();
  if (now - g_last_yield < kFrameMs) return;
  Present();
  PagePause(0);
  g_last_yield = emscripten_get_now();
}

int OpenCanvas(const char*, const char*) { return PageHasCanvas() ? 0 : -1; }

// Waiting here for a worker's strip rather than decoding it again: the load
// polls keys for every row, and the pause keeps the program's stack as
// shallow as at any poll.
void UpdateCanvas() {
  if (PageStripAwaited()) PagePause(-1);
  YieldIfDue();
}

int ReadCanvasKey() { return PageNextKey(); }

// The key poll also idles while a mode-2 pre-scan reads the image with
// nothing drawn; only after the load's bell is the program waiting for a person.
void IdleCanvas() {
  if (!PageFinished()) {
    YieldIfDue();
    return;
  }
  Present();
  PageWaiting();
  PagePause(kIdleWaitMs);
}

constexpr char kSavedPng[] = "/screen.png";
constexpr char kSavedTiff[] = "/screen.tif";

// The last frame stays on the page after the program has ended; so do its
// files, for the save buttons.
void FinalCanvas() {
  Present();
  WriteScreenPng(kSavedPng);
  WriteScreenTiff(kSavedTiff, 0);
}

void CloseCanvas() {}

}  // namespace

const BackendOps kCanvasBackend = {"canvas", OpenCanvas, UpdateCanvas, ReadCanvasKey,
                                   IdleCanvas, FinalCanvas, CloseCanvas};

// The page's save buttons: the shown screen as the png: (kind 0) or tiff:
// (kind 1) frame, at /screen.png or /screen.tif in the in-memory file
// system. 0, or -1 after a message on standard error.
extern "C" EMSCRIPTEN_KEEPALIVE int KaruvisWebSaveScreen(int kind) {
  return kind == 0 ? WriteScreenPng(kSavedPng) : WriteScreenTiff(kSavedTiff, 0);
}
