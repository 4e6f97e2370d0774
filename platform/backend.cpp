#include "platform/backend.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/console.h"
#include "platform/files.h"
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
    &kSixelBackend,
    &kPngBackend,
    &kTiffBackend,
    &kNoneBackend,
#ifdef KARUVIS_WEB
    &kCanvasBackend,
#endif
};

// Tried in this order when KARUVIS_VIDEO is unset; each one's open decides
// (with a null argument) whether it can show the screen here.
const char* const kDefaultOrder[] = {"window", "sixel"};

const BackendOps* g_active = nullptr;
bool g_selected = false;
bool g_frame_lost = false;

void ShutdownAtExit() { ShutdownBackend(); }

const BackendOps* Find(const std::string& name) {
  for (const BackendOps* b : kBackends)
    if (name == b->name) return b;
  return nullptr;
}

// The image's last path component with its extension replaced by ".png".
std::string DefaultPngName(const char* image_name) {
  std::string name = image_name ? image_name : "";
  const std::size_t sep = LastSeparator(name);
  if (sep != std::string::npos) name = name.substr(sep + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  if (name.empty()) name = "screen";
  return name + ".png";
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
    if (!b || takes_path != (colon != std::string::npos)) {
      ConPrintf(stderr,
                "karuvis: unknown KARUVIS_VIDEO value \"%s\" "
                "(use window, sixel, png:PATH, tiff:PATH or none)\n",
                env);
      return nullptr;
    }
    const std::string arg = colon == std::string::npos ? "" : value.substr(colon + 1);
    if (b->open(arg.c_str(), image_name) != 0) {
      ConPrintf(stderr, "karuvis: KARUVIS_VIDEO=%s cannot be used here\n", env);
      return nullptr;
    }
    g_selected = true;
    return Activate(b);
  }
  for (const char* name : kDefaultOrder) {
    const BackendOps* b = Find(name);
    if (b && b->open(nullptr, image_name) == 0) {
      g_selected = true;
      return Activate(b);
    }
  }
  const std::string path = DefaultPngName(image_name);
  if (kPngBackend.open(path.c_str(), image_name) != 0) return nullptr;
  ConPrintf(stderr, "karuvis: no display found; the screen goes to %s\n", path.c_str());
  g_selected = true;
  return Activate(&kPngBackend);
}

const BackendOps* ActiveBackend() { return g_active; }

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
