// Counts the bytes the program writes to files (not to standard output or
// error), so that the fuzz entries can bound the temp-file traffic of one
// input. Linked only into the fuzz targets, with -Wl,--wrap for these calls.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

extern std::atomic<uint64_t> g_fuzz_file_bytes;
extern bool g_fuzz_counting_writes;

extern "C" {
size_t __real_fwrite(const void* ptr, size_t size, size_t n, FILE* stream);
int __real_fputc(int c, FILE* stream);
ssize_t __real_write(int fd, const void* buf, size_t n);

size_t __wrap_fwrite(const void* ptr, size_t size, size_t n, FILE* stream) {
  size_t done = __real_fwrite(ptr, size, n, stream);
  if (stream != stdout && stream != stderr) g_fuzz_file_bytes += done * size;
  return done;
}
int __wrap_fputc(int c, FILE* stream) {
  int r = __real_fputc(c, stream);
  if (r != EOF && stream != stdout && stream != stderr) g_fuzz_file_bytes += 1;
  return r;
}
ssize_t __wrap_write(int fd, const void* buf, size_t n) {
  ssize_t r = __real_write(fd, buf, n);
  if (r > 0 && fd > 2) g_fuzz_file_bytes += static_cast<uint64_t>(r);
  return r;
}
}

namespace {
struct Enable {
  Enable() { g_fuzz_counting_writes = true; }
} g_enable;
}  // namespace
