// Headless: the last frame of the 12h screen as an indexed PNG.
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/backend.h"
#include "os/console.h"
#include "os/files.h"
#include "platform/pc.h"

namespace {

std::string g_path;
bool g_new_name = false;   // the default name: a file of its own, never a replacement

// The file being written, removed when the program is stopped meanwhile.
char g_writing[PATH_MAX + 16];

void PngError(png_structp png, png_const_charp) { std::longjmp(png_jmpbuf(png), 1); }
void PngWarning(png_structp, png_const_charp) {}

void CannotWrite(const char* name, int error) {
  const std::string shown = ConVisible(name);
  const char* path = shown.c_str();
  if (error)
    ConPrintf(stderr, "karuvis: cannot write the screen to %s: %s\n", path, ConStrerror(error));
  else
    ConPrintf(stderr, "karuvis: cannot write the screen to %s\n", path);
}

int OpenPng(const char* arg, const char* image_name) {
  if (!arg || !*arg) {
    ConWrite(stderr, "karuvis: KARUVIS_VIDEO=png:PATH needs a file name after \"png:\"\n");
    return -1;
  }
  if (RefuseTheImage("png", arg, image_name)) return -1;
  // Refuse now rather than lose the frame at the end.
  if (const int e = CheckReplaceable(arg)) {
    CannotWrite(arg, e);
    return -1;
  }
  g_path = arg;
  g_new_name = false;
  return 0;
}

// The frame as a PNG into f, which is closed. false when libpng or the
// stream failed; sync: on the disk before the file counts as written.
bool EncodeAndClose(FILE* f, bool sync) {
  static uint8_t indices[kScreenWidth * kScreenHeight];
  uint8_t rgb[16][3];
  PcSnapshot(indices, rgb);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, kScreenWidth, kScreenHeight, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color palette[16];
  for (int i = 0; i < 16; ++i) palette[i] = {rgb[i][0], rgb[i][1], rgb[i][2]};
  png_set_PLTE(png, info, palette, 16);
  png_write_info(png, info);
  for (int y = 0; y < kScreenHeight; ++y) png_write_row(png, indices + y * kScreenWidth);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  bool ok = std::fflush(f) == 0 && !std::ferror(f);
  if (ok && sync) ok = fsync(fileno(f)) == 0;
  return std::fclose(f) == 0 && ok;
}

// In place through a descriptor of its own (standard output, a device, a pipe).
int WriteInPlace(const char* shown, int fd) {
  FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (!f) {
    const int e = errno;
    if (fd >= 0) close(fd);
    CannotWrite(shown, e);
    return -1;
  }
  errno = 0;
  if (!EncodeAndClose(f, false)) {
    CannotWrite(shown, errno);
    return -1;
  }
  return 0;
}

int WriteFallback();

void FramePng() {
  if ((g_new_name ? WriteFallback() : WriteScreenPng(g_path.c_str())) != 0) FrameLost();
}
void ClosePng() { g_path.clear(); }

// The default name when it is free, else NAME-1.png, NAME-2.png, ...: never
// a file that exists, never through a symbolic link.
int WriteFallback() {
  int fd = -1;
  for (int n = 0; n < 10000 && fd < 0; ++n) {
    const std::string name = n == 0 ? g_path + ".png" : g_path + "-" + std::to_string(n) + ".png";
    if (name.size() >= sizeof g_writing) break;
    std::memcpy(g_writing, name.c_str(), name.size() + 1);
    fd = CreateNewFile(g_writing);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    CannotWrite((g_path + ".png").c_str(), errno);
    return -1;
  }
  FILE* f = fdopen(fd, "wb");
  errno = 0;
  const bool ok = f && EncodeAndClose(f, false);
  const int e = errno;
  if (!f) close(fd);
  RemoveTempFile(g_writing, !ok);
  if (!ok) {
    CannotWrite(g_writing, e);
    return -1;
  }
  ConPrintf(stderr, "karuvis: no display found; the screen goes to %s\n", ConVisible(g_writing).c_str());
  return 0;
}

}  // namespace

int OpenPngFallback(const char* stem) {
  g_path = stem;
  g_new_name = true;
  return 0;
}

int WriteScreenPng(const char* path) {
  if (std::strcmp(path, "-") == 0) {
    std::fflush(stdout);   // what was printed comes before the image
    return WriteInPlace("standard output", fcntl(1, F_DUPFD_CLOEXEC, 0));
  }
  struct stat st;
  const bool exists = stat(path, &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    // A device or pipe (/dev/stdout, /dev/full) is written as it is, never removed.
    return WriteInPlace(path, open(path, O_WRONLY | O_CLOEXEC));
  }
  if (exists && IsStandardStream(st)) {
    std::fflush(stdout);
    return WriteInPlace(path, open(path, O_WRONLY | O_TRUNC | O_CLOEXEC));
  }
  // Through a symbolic link the file it names is replaced, not the link.
  char resolved[PATH_MAX];
  const std::string target = exists && realpath(path, resolved) ? resolved : path;
  if (exists && access(target.c_str(), W_OK) != 0) {
    CannotWrite(path, errno);
    return -1;
  }
  mode_t mode;
  if (exists) {
    mode = st.st_mode & 0777;   // no set-user-ID or set-group-ID bit carried over
  } else {
    mode = umask(0);
    umask(mode);
    mode = 0666 & ~mode;
  }
  // Written aside in the same directory and renamed over the old file only
  // when complete: a failure or a signal keeps the previous good file.
  const std::size_t slash = target.rfind('/');
  const std::string temp = (slash == std::string::npos ? "" : target.substr(0, slash + 1)) + "." +
                           target.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
  if (temp.size() >= sizeof g_writing) {
    CannotWrite(path, ENAMETOOLONG);
    return -1;
  }
  std::memcpy(g_writing, temp.c_str(), temp.size() + 1);
  const int fd = CreateTempFile(g_writing);
  if (fd < 0) {
    CannotWrite(path, errno);
    return -1;
  }
  FILE* f = fdopen(fd, "wb");
  errno = 0;
  bool ok = f && fchmod(fd, mode) == 0;
  if (!f) close(fd);
  ok = f && EncodeAndClose(f, true) && ok;
  ok = ok && rename(g_writing, target.c_str()) == 0;
  const int e = errno;
  RemoveTempFile(g_writing, !ok);
  if (!ok) {
    CannotWrite(path, e);
    return -1;
  }
  return 0;
}

const BackendOps kPngBackend = {"png", OpenPng, nullptr, nullptr, nullptr, FramePng, ClosePng};
