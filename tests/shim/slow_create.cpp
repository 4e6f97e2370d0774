// LD_PRELOAD shim for the signal tests: after it creates a file whose name
// begins with KARUVIS_SHIM_PREFIX, the process sleeps KARUVIS_SHIM_MS
// milliseconds inside the call, as on a slow file system, so a signal can
// be sent while the file exists but its creator has not yet returned; with
// KARUVIS_SHIM_ROW_MS, every PNG row written takes that long.
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

void Sleep(long n) {
  timespec t = {n / 1000, (n % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0) {
  }
}

void PauseAfter(const char* path) {
  const char* prefix = std::getenv("KARUVIS_SHIM_PREFIX");
  const char* ms = std::getenv("KARUVIS_SHIM_MS");
  if (!prefix || !ms || !path) return;
  const char* slash = std::strrchr(path, '/');
  const char* base = slash ? slash + 1 : path;
  if (std::strncmp(base, prefix, std::strlen(prefix)) != 0) return;
  Sleep(std::atol(ms));
}

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// The real open (or open64), then the pause for a file it created. The
// mode is read only when the flags say there is one.
int OpenAndPause(const char* name, const char* path, int flags, va_list ap) {
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
  const auto real = Next<int (*)(const char*, int, ...)>(name);
  const int fd = real(path, flags, mode);
  if (fd >= 0 && (flags & O_CREAT)) PauseAfter(path);
  return fd;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const int fd = OpenAndPause("open", path, flags, ap);
  va_end(ap);
  return fd;
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const int fd = OpenAndPause("open64", path, flags, ap);
  va_end(ap);
  return fd;
}

int mkstemp(char* templ) {
  static auto real = Next<int (*)(char*)>("mkstemp");
  const int fd = real(templ);
  if (fd >= 0) PauseAfter(templ);
  return fd;
}

int mkostemp(char* templ, int flags) {
  static auto real = Next<int (*)(char*, int)>("mkostemp");
  const int fd = real(templ, flags);
  if (fd >= 0) PauseAfter(templ);
  return fd;
}

int mkostemp64(char* templ, int flags) {
  static auto real = Next<int (*)(char*, int)>("mkostemp64");
  const int fd = real(templ, flags);
  if (fd >= 0) PauseAfter(templ);
  return fd;
}

void png_write_row(void* png, const unsigned char* row) {
  static auto real = Next<void (*)(void*, const unsigned char*)>("png_write_row");
  if (const char* ms = std::getenv("KARUVIS_SHIM_ROW_MS")) Sleep(std::atol(ms));
  real(png, row);
}

}  // extern "C"
