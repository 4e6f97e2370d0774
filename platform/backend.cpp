#include "platform/backend.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "os/console.h"
#include "os/files.h"
#include "platform/backend_tiff.h"
#include "platform/pc.h"
#include "platform/terminal.h"

namespace {

// Every backend the program knows. A new backend adds one line here; its
// name is what KARUVIS_VIDEO selects ("png" and "tiff" take ":PATH").
const BackendOps* const kBackends[] = {
#ifdef KARUVIS_HAVE_SDL2
    &kWindowBackend,
#endif
    &kKittyBackend,
    &kSixelBackend,
    &kBlocksBackend,
    &kPngBackend,
    &kTiffBackend,
    &kNoneBackend,
#ifdef KARUVIS_WEB
    &kCanvasBackend,
#endif
};

// What an unknown KARUVIS_VIDEO value is told to use instead.
#ifdef KARUVIS_WEB
constexpr char kVideoChoices[] = "canvas, png:PATH, tiff:PATH or none";
#else
constexpr char kVideoChoices[] = "window, kitty, sixel, blocks, png:PATH, tiff:PATH or none";
#endif

// Tried in this order when KARUVIS_VIDEO is unset; each one's open decides
// (with a null argument) whether it can show the screen here. The terminal
// ones only when standard input and output are both a terminal.
const char* const kDefaultOrder[] = {"window", "kitty", "sixel", "blocks"};

bool IsTerminalBackend(const std::string& name) { return name == "kitty" || name == "sixel" || name == "blocks"; }

// A terminal backend whose standard output is a file or a pipe writes a
// plain image there instead.
const BackendOps* StreamFormOf(const BackendOps* b) {
  if (b == &kSixelBackend) return &kSixelStreamBackend;
  if (b == &kKittyBackend) return &kKittyStreamBackend;
  if (b == &kBlocksBackend) return &kBlocksStreamBackend;
  return b;
}

const BackendOps* g_active = nullptr;
bool g_selected = false;
bool g_frame_lost = false;

void ShutdownAtExit() { ShutdownBackend(); }

const BackendOps* Find(const std::string& name) {
  for (const BackendOps* b : kBackends)
    if (name == b->name) return b;
  return nullptr;
}

// The image's last path component without its extension (".png" goes after it).
std::string DefaultPngStem(const char* image_name) {
  std::string name = image_name ? image_name : "";
  const std::size_t sep = LastSeparator(name);
  if (sep != std::string::npos) name = name.substr(sep + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  if (name.empty()) name = "screen";
  return name;
}

const BackendOps* Activate(const BackendOps* b) {
  g_active = b;
  static bool registered = false;
  if (!registered) {
    registered = true;
    std::atexit(ShutdownAtExit);
  }
  return b;
}

}  // namespace

const BackendOps* SelectBackend(const char* image_name) {
  if (g_selected) return g_active;
  const char* env = std::getenv("KARUVIS_VIDEO");
  if (env && *env) {
    const std::string value(env);
    const std::size_t colon = value.find(':');
    const std::string name = value.substr(0, colon);
    const bool takes_path = name == "png" || name == "tiff";
    const BackendOps* b = Find(name);
#ifndef KARUVIS_HAVE_SDL2
    if (value == "window") {
      ConWrite(stderr, "karuvis: KARUVIS_VIDEO=window: built without window support\n");
      return nullptr;
    }
#endif
    if (!b || takes_path != (colon != std::string::npos)) {
      ConPrintf(stderr, "karuvis: unknown KARUVIS_VIDEO value \"%s\" (use %s)\n", env, kVideoChoices);
      return nullptr;
    }
    if (IsTerminalBackend(name) && !isatty(STDOUT_FILENO)) b = StreamFormOf(b);
    const std::string arg = colon == std::string::npos ? "" : value.substr(colon + 1);
    if (b->open(arg.c_str(), image_name) != 0) {
      ConPrintf(stderr, "karuvis: KARUVIS_VIDEO=%s cannot be used here\n", env);
      return nullptr;
    }
    g_selected = true;
    return Activate(b);
  }
  const bool terminal = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
  for (const char* name : kDefaultOrder) {
    if (IsTerminalBackend(name) && !terminal) continue;
    const BackendOps* b = Find(name);
    if (b && b->open(nullptr, image_name) == 0) {
      g_selected = true;
      return Activate(b);
    }
  }
  // A file of its own: the line naming it comes when it is written.
  if (OpenPngFallback(DefaultPngStem(image_name).c_str()) != 0) return nullptr;
  g_selected = true;
  return Activate(&kPngBackend);
}

const BackendOps* ActiveBackend() { return g_active; }

bool StdoutCarriesImage() {
  const char* env = std::getenv("KARUVIS_VIDEO");
  if (!env) return false;
  const std::string value(env);
  if (value == "png:-" || value == "tiff:-") return true;
  if (IsTerminalBackend(value)) return !isatty(STDOUT_FILENO);
  // png:/dev/stdout and the like: the file standard output already is.
  const std::size_t colon = value.find(':');
  const std::string name = value.substr(0, colon);
  struct stat a, b;
  return (name == "png" || name == "tiff") && colon != std::string::npos &&
         stat(value.c_str() + colon + 1, &a) == 0 && fstat(STDOUT_FILENO, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

void FrameLost() { g_frame_lost = true; }

bool RefuseTheImage(const char* backend, const char* path, const char* image_name) {
  if (!image_name || !*image_name) return false;
  struct stat a, b;
  const std::string image = ResolveCaseless(image_name);
  if (stat(path, &a) != 0 || stat(image.c_str(), &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino)
    return false;
  ConPrintf(stderr,
            "karuvis: the screen would replace the image %s; "
            "name another file with KARUVIS_VIDEO=%s:PATH\n",
            path, backend);
  return true;
}

int ShutdownBackend() {
  if (const BackendOps* b = g_active) {
    if (g_pc.video_mode == 0x12 && b->frame_final) b->frame_final();
    g_active = nullptr;
    if (b->close) b->close();
  }
  return g_frame_lost ? -1 : 0;
}
