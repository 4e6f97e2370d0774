/*
 * Gives the fuzz entries a private directory and the checks made around an input. FuzzSetUp has to
 * come first, because WriteInput and Watch::Finish build their paths from g_dir. An entry then
 * writes its input file, constructs a Watch, runs the code, removes the file and calls Finish,
 * which compares the state with what the constructor recorded. The heap and file counters are
 * process-wide, so only the latest Watch has a baseline. A small TIFF directory reader estimates
 * decoded sizes, from which the display entry sets its limits.
 */
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/harness.h"
#include "fuzz/harness_internal.h"
#include "platform/backend.h"
#include "tiff/alloc.h"
#include "tiff/errors.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KARUVIS_FUZZ_HEAP_HOOKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// Newer compilers may satisfy both tests; repeating an identical definition is legal, so the two
// need no guard against each other.
#define KARUVIS_FUZZ_HEAP_HOOKS 1
#endif
#ifdef KARUVIS_FUZZ_HEAP_HOOKS
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// GCC's runtime has these without shipping the header.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif
#endif

// Set by write_counter.cpp when the build wraps the writing calls.
std::atomic<uint64_t> g_fuzz_file_bytes{0};
bool g_fuzz_counting_writes = false;

namespace fuzz {
namespace {

std::string g_dir;

#ifdef KARUVIS_FUZZ_HEAP_HOOKS
// Signed, because blocks allocated before a Watch zeroed the counter may be freed during it and
// take the level below zero.
std::atomic<int64_t> g_heap_now{0};
std::atomic<int64_t> g_heap_peak{0};
std::atomic<bool> g_heap_hooks{false};

void OnMalloc(const volatile void*, size_t size) {
  int64_t now = g_heap_now.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
  int64_t peak = g_heap_peak.load();
  // A failed exchange reloads peak, so the loop ends once this thread has stored its value or
  // another has stored one at least as high.
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
}
void OnFree(const volatile void* p) {
  // The hook receives only the pointer, so the size comes from the allocator, which still knows
  // the block at this point.
  if (p) g_heap_now.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(p))));
}
#endif

uint64_t g_file_bytes_at_start = 0;

// Every library message must be a terminated text of reasonable length.
void CheckMessage(const char* message) {
  if (!message) {
    std::fputs("fuzz: error report with a null message\n", stderr);
    std::abort();
  }
  // strlen runs to the terminator, so under the address sanitizer a missing one shows up as an
  // overread. Exactly 4096 bytes still pass.
  if (std::strlen(message) > 4096) {
    std::fputs("fuzz: error report longer than 4096 bytes\n", stderr);
    std::abort();
  }
}

void RemoveWorkDir() {
  if (g_dir.empty()) return;
  if (DIR* d = opendir(g_dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
        unlink((g_dir + "/" + e->d_name).c_str());
    }
    closedir(d);
  }
  // rmdir takes only an empty directory, hence the unlinking first.
  rmdir(g_dir.c_str());
}

}  // namespace

const std::string& WorkDir() { return g_dir; }

std::string WriteInput(const char* name, const uint8_t* data, size_t size) {
  std::string path = g_dir + "/" + name;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    std::perror("fuzz: input file");
    std::abort();
  }
  size_t done = 0;
  // write may accept fewer bytes than asked, so the rest is offered again. An empty input skips
  // the loop and leaves an empty file.
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) {
      std::perror("fuzz: input file");
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  return path;
}

void RemoveFile(const std::string& path) { unlink(path.c_str()); }

namespace {
// Bytes 01 02 with n = 2 give 0x0201 in little-endian order and 0x0102 in big-endian. n may be at
// most 4.
uint32_t Get(const uint8_t* p, int n, bool big) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<uint32_t>(p[big ? n - 1 - i : i]) << (8 * i);
  return v;
}
}  // namespace

namespace {
struct Declared {
  uint64_t width = 0, length = 0, spp = 1, bps = 1;
};

bool ReadDeclared(const uint8_t* data, size_t size, Declared* out) {
  for (size_t base : {size_t{0}, size_t{128}}) {
    if (size < base + 8) continue;
    const uint8_t* h = data + base;
    bool big;
    if (h[0] == 'I' && h[1] == 'I') big = false;
    else if (h[0] == 'M' && h[1] == 'M') big = true;
    else continue;
    // The directory offset counts from the header found, not from the start of the data. The
    // 64-bit sum cannot wrap, so the bounds test below holds for any 32-bit offset.
    uint64_t ifd = base + Get(h + 4, 4, big);
    if (ifd + 2 > size) return false;
    uint32_t n = Get(data + ifd, 2, big);
    uint64_t width = 0, length = 0, spp = 1, bps = 1;
    // Stops at the last whole entry, so a truncated directory still yields the values read so far.
    for (uint32_t i = 0; i < n && ifd + 2 + 12 * (i + 1) <= size; ++i) {
      const uint8_t* e = data + ifd + 2 + 12 * i;
      uint32_t tag = Get(e, 2, big), type = Get(e + 2, 2, big);
      uint32_t v = type == 3 ? Get(e + 8, 2, big) : Get(e + 8, 4, big);
      uint32_t wide = std::max(v, Get(e + 8, 4, big));
      if (tag == 256) width = std::max<uint64_t>(width, wide);
      if (tag == 257) length = std::max<uint64_t>(length, wide);
      // Values that do not fit in the entry are stored elsewhere and are not followed; 16 bits are
      // assumed instead. Three SHORTs of 8 therefore count as 16: a 48 x 32 RGB image gives 288
      // bytes a row and 9216 in all, twice its real size.
      if (tag == 258) bps = std::max<uint64_t>(bps, Get(e + 4, 4, big) <= (type == 3 ? 2u : 1u) ? v : 16);
      if (tag == 277) spp = std::max<uint64_t>(spp, v);
    }
    // With all four factors at most 65535, the products in the callers fit in 64 bits.
    auto cap = [](uint64_t v) { return v > 65535 ? uint64_t{65535} : v; };
    out->width = cap(width);
    out->length = cap(length);
    out->spp = cap(spp ? spp : 1);
    out->bps = cap(bps < 8 ? 8 : bps);
    return true;
  }
  return false;
}
}  // namespace

uint64_t DeclaredDecodedBytes(const uint8_t* data, size_t size) {
  Declared d;
  if (!ReadDeclared(data, size, &d)) return 0;
  return d.length * ((d.width * d.spp * d.bps + 7) / 8);
}

// An unreadable directory gives 0, which passes the pixel cap in DisplayPath, so such inputs still
// run.
uint64_t DeclaredPixels(const uint8_t* data, size_t size) {
  Declared d;
  if (!ReadDeclared(data, size, &d)) return 0;
  return d.width * d.length;
}


Watch::Watch(const char* target) : target_(target) {
  live_at_start_ = MxLiveBlocks();
  MxFailAllocation(0);
#ifdef KARUVIS_FUZZ_HEAP_HOOKS
  // A Watch made while another is active, as when FuzzConfig calls DisplayPath, restarts these
  // figures for both.
  g_heap_now = 0;
  g_heap_peak = 0;
#endif
  g_file_bytes_at_start = g_fuzz_file_bytes.load();
}

uint64_t HeapPeakSinceWatch() {
#ifdef KARUVIS_FUZZ_HEAP_HOOKS
  return g_heap_hooks ? static_cast<uint64_t>(g_heap_peak.load()) : 0;
#else
  return 0;
#endif
}

uint64_t FileBytesSinceWatch() { return g_fuzz_file_bytes.load() - g_file_bytes_at_start; }

// Carries on after a violation so that one run prints them all. The input file must be gone by now
// or named through Keep, or it counts as left behind.
int Watch::Finish() {
  int bad = 0;
  MxFailAllocation(0);
  long live = MxLiveBlocks();
  if (live != live_at_start_) {
    std::fprintf(stderr, "fuzz(%s): %ld allocator block(s) left after the input\n", target_,
                 live - live_at_start_);
    bad = 1;
  }
  if (DIR* d = opendir(g_dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      if (e->d_name == keep_) continue;
      std::fprintf(stderr, "fuzz(%s): file left behind: %s\n", target_, e->d_name);
      // Removed so that the next input is not blamed for it.
      unlink((g_dir + "/" + e->d_name).c_str());
      bad = 1;
    }
    closedir(d);
  }
  uint64_t peak = HeapPeakSinceWatch();
  if (peak > kHeapLimit) {
    std::fprintf(stderr, "fuzz(%s): heap grew by %llu bytes (limit %llu)\n", target_,
                 static_cast<unsigned long long>(peak), static_cast<unsigned long long>(kHeapLimit));
    bad = 1;
  }
  uint64_t written = FileBytesSinceWatch();
  // The limit itself is allowed; a limit of 0 makes any counted byte a violation.
  if (g_fuzz_counting_writes && written > write_limit_) {
    std::fprintf(stderr, "fuzz(%s): %llu bytes written to files (limit %llu)\n", target_,
                 static_cast<unsigned long long>(written), static_cast<unsigned long long>(write_limit_));
    bad = 1;
  }
  return bad;
}

}  // namespace fuzz

void FuzzSetUp() {
  using fuzz::g_dir;
  if (!g_dir.empty()) return;
  const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  if (const char* t = std::getenv("KARUVIS_FUZZ_TMP")) base = t;
  std::string templ = std::string(base) + "/karuvis-fuzz-XXXXXX";
  // mkdtemp replaces the X characters in place, so templ then holds the real name.
  if (!mkdtemp(templ.data())) {
    std::perror("fuzz: work directory");
    std::abort();
  }
  g_dir = templ;
  // Registered after g_dir was constructed, so it runs before that string is destroyed.
  std::atexit(fuzz::RemoveWorkDir);
  // The strip temp file goes into the private directory; the screen nowhere;
  // every key poll of the headless keyboard answers Enter.
  setenv("TIFF_TEMP", (g_dir + "/").c_str(), 1);
  unsetenv("TMP");
  setenv("KARUVIS_VIDEO", "none", 1);
  unsetenv("KARUVIS_KEYS");
  SelectBackend("fuzz.tif");
  SetErrorReport(fuzz::CheckMessage);
#ifdef KARUVIS_FUZZ_HEAP_HOOKS
  // The call returns 0 on failure; the flag then stays false and HeapPeakSinceWatch reports 0.
  if (__sanitizer_install_malloc_and_free_hooks(fuzz::OnMalloc, fuzz::OnFree)) fuzz::g_heap_hooks = true;
#endif
}

int FuzzByName(const char* target, const uint8_t* data, size_t size) {
  std::string t = target;
  if (t == "report") return FuzzReport(data, size);
  if (t == "display") return FuzzDisplay(data, size);
  if (t == "config") return FuzzConfig(data, size);
  if (t == "writer") return FuzzWriter(data, size);
  return -1;
}
