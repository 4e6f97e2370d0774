// Windows of a file mapped read-only, and the SIGBUS handler that keeps a
// window whose file was shortened under it from killing the program.
//
// The handler may run on any thread and at any moment, so the windows it
// looks at are a fixed table of atomic ranges: a window is entered (end,
// then begin) only once mapped and left (begin cleared) before it is
// unmapped, so the handler never takes an address of some other mapping
// for one of ours.
#include "os/file_map.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

constexpr int kSlots = 4;

struct Slot {
  std::atomic<uintptr_t> begin{0};   // 0: free
  std::atomic<uintptr_t> end{0};
  std::atomic<int> damaged{0};
  bool taken = false;                // by the thread that maps (not the handler's)
};

Slot g_slots[kSlots];
struct sigaction g_previous;
size_t g_page = 4096;
// 0: not asked yet, 1: the handler is in, -1: maps are off for good.
int g_state = 0;
std::atomic<bool> g_used{false};

// A SIGBUS not ours: the previous handler, or the default action (the
// signal raised again, held until this handler returns; a faulting access
// faults again under it).
void Forward(int sig, siginfo_t* info, void* context) {
  if (g_previous.sa_flags & SA_SIGINFO) {
    if (g_previous.sa_sigaction) g_previous.sa_sigaction(sig, info, context);
    return;
  }
  if (g_previous.sa_handler == SIG_IGN) return;
  if (g_previous.sa_handler == SIG_DFL) {
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGBUS, &dfl, nullptr);
    raise(SIGBUS);
    return;
  }
  g_previous.sa_handler(sig);
}

void OnBusError(int sig, siginfo_t* info, void* context) {
  // Only a fault of an access has an address (a signal sent has si_code <= 0).
  if (info && info->si_code > 0) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
    for (Slot& s : g_slots) {
      const uintptr_t begin = s.begin.load(std::memory_order_acquire);
      if (begin == 0 || at < begin || at >= s.end.load(std::memory_order_acquire)) continue;
      const int saved = errno;
      void* page = reinterpret_cast<void*>(at & ~static_cast<uintptr_t>(g_page - 1));
      void* zero = mmap(page, g_page, PROT_READ, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      errno = saved;
      if (zero == MAP_FAILED) break;   // the access would fault forever
      s.damaged.store(1, std::memory_order_release);
      return;
    }
  }
  Forward(sig, info, context);
}

}  // namespace

bool EnableFileMaps() {
  if (g_state != 0) return g_state > 0;
  g_state = -1;
  struct sigaction now;
  if (sigaction(SIGBUS, nullptr, &now) != 0) return false;
  // A signal ignored by the parent stays ignored: no handler, no maps.
  if (!(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN) return false;
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0 || (page & (page - 1)) != 0) return false;
  g_page = static_cast<size_t>(page);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = OnBusError;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGBUS, &sa, &g_previous) != 0) return false;
  g_state = 1;
  g_used.store(true);
  return true;
}

bool FileMapsEnabled() { return g_state > 0 && g_used.load(std::memory_order_relaxed); }

void SetFileMapsUsed(bool used) { g_used.store(used && g_state > 0); }

size_t FileMapGranule() { return g_page; }

bool MapFileWindow(int fd, uint64_t offset, size_t length, FileWindow* w) {
  *w = FileWindow{nullptr, 0, 0, -1};
  if (!FileMapsEnabled() || length == 0 || offset % g_page != 0) return false;
  int slot = -1;
  for (int i = 0; i < kSlots && slot < 0; ++i)
    if (!g_slots[i].taken) slot = i;
  if (slot < 0) return false;
  void* p = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset));
  if (p == MAP_FAILED) return false;
  Slot& s = g_slots[slot];
  s.taken = true;
  s.damaged.store(0, std::memory_order_relaxed);
  const uintptr_t begin = reinterpret_cast<uintptr_t>(p);
  s.end.store(begin + length, std::memory_order_release);
  s.begin.store(begin, std::memory_order_release);
  *w = FileWindow{static_cast<const uint8_t*>(p), offset, length, slot};
  return true;
}

bool FileWindowDamaged(const FileWindow& w) {
  return w.bytes && g_slots[w.slot].damaged.load(std::memory_order_acquire) != 0;
}

bool UnmapFileWindow(FileWindow* w) {
  if (!w->bytes) return false;
  Slot& s = g_slots[w->slot];
  const bool damaged = s.damaged.load(std::memory_order_acquire) != 0;
  s.begin.store(0, std::memory_order_release);
  munmap(const_cast<uint8_t*>(w->bytes), w->length);
  s.end.store(0, std::memory_order_relaxed);
  s.damaged.store(0, std::memory_order_relaxed);
  s.taken = false;
  *w = FileWindow{nullptr, 0, 0, -1};
  return damaged;
}
