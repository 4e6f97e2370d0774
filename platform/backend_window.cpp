// The screen in a window (SDL2): 640 x 480 times an integer scale, redrawn
// about 33 times a second while the image is drawn and whenever the window is
// uncovered; keys from the window as DOS delivers them.
//
// The pixels go straight into the window's surface (no GPU renderer), so the
// picture is exact at every scale and works on any X server.
//
// SDL is loaded only when a window is asked for: linking it would make every
// run, headless and terminal ones too, pay for loading its libraries.
#include <SDL.h>
#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os/console.h"
#include "platform/pc.h"
#include "platform/terminal.h"

namespace {

// The SDL functions used here, looked up in the library when it is loaded.
#define KARUVIS_SDL_FUNCTIONS(X) X(SDL_PollEvent) X(SDL_GetTicks) X(SDL_GetWindowSurface) X(SDL_FillRect) X(SDL_MapRGB) X(SDL_LockSurface) X(SDL_UnlockSurface) X(SDL_CreateRGBSurfaceWithFormatFrom) X(SDL_SetPaletteColors) X(SDL_UpperBlitScaled) X(SDL_FreeSurface) X(SDL_UpdateWindowSurface) X(SDL_ShowWindow) X(SDL_RaiseWindow) X(SDL_HideWindow) X(SDL_GetDisplayUsableBounds) X(SDL_SetHint) X(SDL_InitSubSystem) X(SDL_GetError) X(SDL_GetCurrentVideoDriver) X(SDL_QuitSubSystem) X(SDL_Quit) X(SDL_CreateWindow) X(SDL_WaitEventTimeout)
struct SdlApi {
#define KARUVIS_SDL_POINTER(f) decltype(&::f) f;
  KARUVIS_SDL_FUNCTIONS(KARUVIS_SDL_POINTER)
#undef KARUVIS_SDL_POINTER
};
SdlApi sdl;

// 0, or -1 with the reason in `why`.
int LoadSdl(std::string* why) {
  static int loaded = 0;   // 0 not tried, 1 loaded, -1 failed
  static std::string reason;
  if (loaded == 0) {
    loaded = -1;
    void* lib = dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* e = dlerror();
      reason = std::string("cannot load SDL2: ") + (e ? e : "libSDL2-2.0.so.0 not found");
    } else {
      loaded = 1;
#define KARUVIS_SDL_LOOKUP(f)                                              \
  if (loaded == 1 && !(sdl.f = reinterpret_cast<decltype(sdl.f)>(dlsym(lib, #f)))) { \
    reason = "cannot load SDL2: " #f " is missing";                         \
    loaded = -1;                                                            \
  }
      KARUVIS_SDL_FUNCTIONS(KARUVIS_SDL_LOOKUP)
#undef KARUVIS_SDL_LOOKUP
    }
  }
  if (loaded < 0) *why = reason;
  return loaded > 0 ? 0 : -1;
}

constexpr Uint32 kRefreshMs = 30;     // while rows arrive
constexpr Uint32 kEventPollMs = 4;    // how often the key poll looks at the window system
constexpr int kIdleWaitMs = 20;
constexpr int kMaxScale = 8;

SDL_Window* g_window = nullptr;
int g_scale = 1;
bool g_shown = false;
bool g_closed = false;               // the person closed the window (one Escape said so)
bool g_stale = true;                 // the window needs the screen again (uncovered)
uint64_t g_presented_writes = 0;
Uint32 g_last_present = 0;
Uint32 g_last_pump = 0;
uint8_t g_indices[kScreenWidth * kScreenHeight];

int g_keys[64];                      // codes waiting to be read
int g_key_head = 0, g_key_count = 0;

void PushKey(int code) {
  if (g_key_count == (int)(sizeof g_keys / sizeof g_keys[0])) return;
  g_keys[(g_key_head + g_key_count) % 64] = code;
  ++g_key_count;
}

void PushExtended(ExtKey key, Uint16 mod) {
  // An extended key takes two slots; never store half of one.
  if (g_key_count > 62) return;
  PushKey(0);
  PushKey(ExtendedScanCode(key, mod & KMOD_SHIFT, mod & KMOD_CTRL, mod & KMOD_ALT));
}

bool ExtendedFor(SDL_Keycode sym, ExtKey* key) {
  switch (sym) {
    case SDLK_UP: case SDLK_KP_8: *key = ExtKey::Up; return true;
    case SDLK_DOWN: case SDLK_KP_2: *key = ExtKey::Down; return true;
    case SDLK_LEFT: case SDLK_KP_4: *key = ExtKey::Left; return true;
    case SDLK_RIGHT: case SDLK_KP_6: *key = ExtKey::Right; return true;
    case SDLK_HOME: case SDLK_KP_7: *key = ExtKey::Home; return true;
    case SDLK_END: case SDLK_KP_1: *key = ExtKey::End; return true;
    case SDLK_PAGEUP: case SDLK_KP_9: *key = ExtKey::PageUp; return true;
    case SDLK_PAGEDOWN: case SDLK_KP_3: *key = ExtKey::PageDown; return true;
    case SDLK_INSERT: case SDLK_KP_0: *key = ExtKey::Insert; return true;
    case SDLK_DELETE: case SDLK_KP_PERIOD: *key = ExtKey::Delete; return true;
    default: break;
  }
  if (sym >= SDLK_F1 && sym <= SDLK_F12) {
    *key = (ExtKey)((int)ExtKey::F1 + (sym - SDLK_F1));
    return true;
  }
  return false;
}

void OnKeyDown(const SDL_KeyboardEvent& k) {
  SDL_Keycode sym = k.keysym.sym;
  Uint16 mod = k.keysym.mod;
  bool keypad_digit = sym >= SDLK_KP_1 && sym <= SDLK_KP_PERIOD;
  // With Num Lock on, the keypad types digits (they come as text).
  if (keypad_digit && (mod & KMOD_NUM)) return;
  ExtKey ext;
  if (ExtendedFor(sym, &ext)) {
    PushExtended(ext, mod);
    return;
  }
  switch (sym) {
    case SDLK_ESCAPE: PushKey(27); return;
    case SDLK_RETURN: case SDLK_KP_ENTER: PushKey(13); return;
    case SDLK_BACKSPACE: PushKey(8); return;
    case SDLK_TAB:
      if (mod & KMOD_SHIFT) {
        if (g_key_count <= 62) { PushKey(0); PushKey(0x0F); }
      } else {
        PushKey(9);
      }
      return;
    default: break;
  }
  // Ctrl with a letter gives its control code; other typing comes as text.
  if ((mod & KMOD_CTRL) && sym >= SDLK_a && sym <= SDLK_z) PushKey(sym - SDLK_a + 1);
}

void OnEvent(const SDL_Event& e) {
  switch (e.type) {
    case SDL_QUIT:
      // Closing the window is Escape; the close event came first, so only a
      // quit from elsewhere (the session ending) adds one.
      if (!g_closed) PushKey(27);
      g_closed = true;
      break;
    case SDL_KEYDOWN:
      OnKeyDown(e.key);
      break;
    case SDL_TEXTINPUT:
      for (const char* p = e.text.text; *p; ++p)
        if (*p >= 0x20 && *p < 0x7f) PushKey(*p);
      break;
    case SDL_WINDOWEVENT:
      if (e.window.event == SDL_WINDOWEVENT_CLOSE && !g_closed) {
        PushKey(27);
        g_closed = true;
      }
      if (e.window.event == SDL_WINDOWEVENT_EXPOSED || e.window.event == SDL_WINDOWEVENT_SHOWN ||
          e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED || e.window.event == SDL_WINDOWEVENT_RESTORED)
        g_stale = true;
      break;
    default:
      break;
  }
}

void Pump() {
  SDL_Event e;
  while (sdl.SDL_PollEvent(&e)) OnEvent(e);
  g_last_pump = sdl.SDL_GetTicks();
}

void Present() {
  SDL_Surface* surface = sdl.SDL_GetWindowSurface(g_window);
  if (!surface) return;
  uint8_t rgb[16][3];
  uint64_t writes = g_pc.writes;
  PcSnapshot(g_indices, rgb);
  // A window manager may give the window another size (tiling ones do): the
  // largest whole scale up to the chosen one that fits, centred on black.
  int scale = g_scale;
  while (scale > 1 && (kScreenWidth * scale > surface->w || kScreenHeight * scale > surface->h)) --scale;
  const int ox = surface->w > kScreenWidth * scale ? (surface->w - kScreenWidth * scale) / 2 : 0;
  const int oy = surface->h > kScreenHeight * scale ? (surface->h - kScreenHeight * scale) / 2 : 0;
  if (ox > 0 || oy > 0) sdl.SDL_FillRect(surface, nullptr, sdl.SDL_MapRGB(surface->format, 0, 0, 0));
  if (surface->format->BytesPerPixel == 4 && surface->w >= kScreenWidth * scale &&
      surface->h >= kScreenHeight * scale) {
    if (SDL_MUSTLOCK(surface)) sdl.SDL_LockSurface(surface);
    Uint32 colour[16];
    for (int c = 0; c < 16; ++c) colour[c] = sdl.SDL_MapRGB(surface->format, rgb[c][0], rgb[c][1], rgb[c][2]);
    for (int y = 0; y < kScreenHeight; ++y) {
      const uint8_t* src = g_indices + (size_t)y * kScreenWidth;
      uint8_t* row = (uint8_t*)surface->pixels + (size_t)(oy + y * scale) * surface->pitch;
      Uint32* first = (Uint32*)row + ox;
      Uint32* out = first;
      for (int x = 0; x < kScreenWidth; ++x)
        for (int i = 0; i < scale; ++i) *out++ = colour[src[x] & 15];
      for (int r = 1; r < scale; ++r)
        std::memcpy((uint8_t*)first + (size_t)r * surface->pitch, first, (size_t)kScreenWidth * scale * 4);
    }
    if (SDL_MUSTLOCK(surface)) sdl.SDL_UnlockSurface(surface);
  } else {
    // Unusual surface formats, or a window smaller than the screen: let SDL
    // convert and scale (or clip) an indexed copy.
    SDL_Surface* indexed = sdl.SDL_CreateRGBSurfaceWithFormatFrom(g_indices, kScreenWidth, kScreenHeight, 8,
                                                              kScreenWidth, SDL_PIXELFORMAT_INDEX8);
    if (!indexed) return;
    SDL_Color colours[16];
    for (int c = 0; c < 16; ++c) colours[c] = {rgb[c][0], rgb[c][1], rgb[c][2], 255};
    sdl.SDL_SetPaletteColors(indexed->format->palette, colours, 0, 16);
    SDL_Rect dst = {ox, oy, kScreenWidth * scale, kScreenHeight * scale};
    sdl.SDL_UpperBlitScaled(indexed, nullptr, surface, &dst);
    sdl.SDL_FreeSurface(indexed);
  }
  sdl.SDL_UpdateWindowSurface(g_window);
  g_presented_writes = writes;
  g_last_present = sdl.SDL_GetTicks();
  g_stale = false;
}

// The window shows the PC's screen while it is in 12h.
bool Track() {
  bool graphics = g_pc.video_mode == 0x12;
  if (graphics && !g_shown) {
    sdl.SDL_ShowWindow(g_window);
    sdl.SDL_RaiseWindow(g_window);
    g_shown = true;
    g_stale = true;
  } else if (!graphics && g_shown) {
    sdl.SDL_HideWindow(g_window);
    g_shown = false;
  }
  return graphics;
}

int ChooseScale() {
  SDL_Rect usable;
  const bool known = sdl.SDL_GetDisplayUsableBounds(0, &usable) == 0 && usable.w > 0 && usable.h > 0;
  // The largest whole scale the desktop holds (at least 1).
  int fits = 1;
  if (known)
    while (fits < kMaxScale && kScreenWidth * (fits + 1) <= usable.w && kScreenHeight * (fits + 1) <= usable.h)
      ++fits;
  if (const char* s = std::getenv("KARUVIS_SCALE")) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (end != s && *end == '\0' && errno == 0 && v >= 1 && v <= kMaxScale) {
      if (known && v > fits) {
        ConPrintf(stderr, "karuvis: KARUVIS_SCALE=%ld does not fit the desktop (%d x %d); using %d\n", v,
                  usable.w, usable.h, fits);
        return fits;
      }
      return (int)v;
    }
    ConPrintf(stderr, "karuvis: KARUVIS_SCALE must be a whole number from 1 to %d; ignored\n", kMaxScale);
  }
  return fits >= 2 ? 2 : 1;
}

int WindowOpen(const char* arg, const char* image_name) {
  // The default rule looks for a desktop only where one is announced.
  const bool x11 = std::getenv("DISPLAY") != nullptr;
  const bool wayland = std::getenv("WAYLAND_DISPLAY") != nullptr;
  if (!arg && !x11 && !wayland) return -1;
  std::string why;
  if (LoadSdl(&why) != 0) {
    if (arg) ConPrintf(stderr, "karuvis: no window: %s\n", why.c_str());
    return -1;
  }
  // Only the desktop that is announced (else a failed X connection goes on to
  // Wayland, whose library complains on stderr), and with none the console's
  // frame buffer; SDL_VIDEODRIVER still rules.
  if (!std::getenv("SDL_VIDEODRIVER")) {
    const char* drivers = x11 && wayland ? "x11,wayland" : x11 ? "x11" : wayland ? "wayland" : "kmsdrm";
    sdl.SDL_SetHint(SDL_HINT_VIDEODRIVER, drivers);
  }
  // Our own SIGINT/SIGTERM handling runs the exit hooks; SDL must not take it.
  sdl.SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  // The window's own surface (shared memory on X11), not a GL texture: exact
  // pixels, and no rendering threads.
  sdl.SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  if (sdl.SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    if (arg && !x11 && !wayland)
      ConWrite(stderr, "karuvis: no window: neither DISPLAY nor WAYLAND_DISPLAY is set\n");
    else if (arg)
      ConPrintf(stderr, "karuvis: no window: %s\n", sdl.SDL_GetError());
    return -1;
  }
  // The default is a window on the desktop, not on the console's frame buffer
  // that SDL tries when the desktop can't be reached. Without any, SDL settles
  // for its offscreen driver: a window nobody sees, waiting for a key nobody
  // can press, so that one counts only when SDL_VIDEODRIVER asks for it.
  const char* driver = sdl.SDL_GetCurrentVideoDriver();
  const bool desktop = driver && (std::strcmp(driver, "x11") == 0 || std::strcmp(driver, "wayland") == 0);
  const bool unseen = !driver || std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0;
  if ((!arg && !desktop) || (unseen && !std::getenv("SDL_VIDEODRIVER"))) {
    if (arg) ConWrite(stderr, "karuvis: no window: no desktop to open it on (DISPLAY, WAYLAND_DISPLAY)\n");
    sdl.SDL_QuitSubSystem(SDL_INIT_VIDEO);
    sdl.SDL_Quit();
    return -1;
  }
  g_scale = ChooseScale();
  std::string title = "karuvis - ";
  title += image_name ? image_name : "";
  g_window = sdl.SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                              kScreenWidth * g_scale, kScreenHeight * g_scale, SDL_WINDOW_HIDDEN);
  if (!g_window) {
    if (arg) ConPrintf(stderr, "karuvis: no window: %s\n", sdl.SDL_GetError());
    sdl.SDL_QuitSubSystem(SDL_INIT_VIDEO);
    sdl.SDL_Quit();
    return -1;
  }
  g_shown = false;
  g_stale = true;
  g_key_head = g_key_count = 0;
  g_closed = false;
  return 0;
}

void WindowUpdate() {
  if (!g_window || !Track()) return;
  Uint32 now = sdl.SDL_GetTicks();
  if ((g_stale || g_pc.writes != g_presented_writes) && now - g_last_present >= kRefreshMs) Present();
}

int WindowReadKey() {
  if (!g_window) return -1;
  if (g_key_count == 0 && sdl.SDL_GetTicks() - g_last_pump >= kEventPollMs) Pump();
  if (g_key_count == 0) return -1;
  int code = g_keys[g_key_head];
  g_key_head = (g_key_head + 1) % 64;
  --g_key_count;
  return code;
}

void WindowIdle() {
  if (!g_window) return;
  if (Track() && (g_stale || g_pc.writes != g_presented_writes)) Present();
  // Sleep in the window system until something happens (a key wakes it at
  // once); the timeout only bounds how long the caller goes unseen.
  SDL_Event e;
  if (sdl.SDL_WaitEventTimeout(&e, kIdleWaitMs)) {
    OnEvent(e);
    while (sdl.SDL_PollEvent(&e)) OnEvent(e);
  }
  g_last_pump = sdl.SDL_GetTicks();
  if (g_shown && g_stale) Present();
}

void WindowFrameFinal() {}

// Runs once, at program end. The window and the X connection go with the
// process: destroying the window ourselves races with SDL's wake-up message,
// which it sends to the window on a second connection after every key; when
// the server handles that message after the destruction, SDL's shutdown reads
// the BadWindow error and Xlib ends the program with status 1.
void WindowClose() {
  if (!g_window) return;
  sdl.SDL_HideWindow(g_window);
  g_window = nullptr;
}

}  // namespace

// Sanitizer builds check for leaks at exit: SDL deliberately leaves libdbus's
// process-wide state allocated (freeing it is the application's business, and
// nothing here owns the bus), so that one library is not reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

const BackendOps kWindowBackend = {"window", WindowOpen, WindowUpdate, WindowReadKey,
                                   WindowIdle, WindowFrameFinal, WindowClose};
