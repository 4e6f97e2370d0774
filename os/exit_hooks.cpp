/*
 * Keeps static tables of clean-up functions and file names, since a signal handler must not
 * allocate. RunExitHooks empties them, called on a normal exit or from the signal handler, which
 * the first registration installs. ExitSignalsHeld lets a caller create a file and register it
 * without a signal falling between.
 */
#include "os/exit_hooks.h"

#include <unistd.h>

#include <cstring>

namespace {
constexpr int kMaxHooks = 8;
constexpr int kMaxFiles = 4;
constexpr int kExitSignals[] = {SIGINT, SIGTERM, SIGHUP};
volatile sig_atomic_t g_installed = 0;
ExitHook g_hooks[kMaxHooks];
const char* volatile g_files[kMaxFiles];

void ExitSignalSet(sigset_t* set) {
  sigemptyset(set);
  for (int sig : kExitSignals) sigaddset(set, sig);
}

void OnSignal(int sig) {
  RunExitHooks();
  // Die of the same signal, as the shell expects.
  signal(sig, SIG_DFL);
  // The signal is blocked while its handler runs, so this one stays pending and ends the process
  // once the handler returns.
  raise(sig);
}

void Install() {
  g_installed = 1;
  for (int sig : kExitSignals) InstallUnlessIgnored(sig, OnSignal);
}
}  // namespace

bool InstallUnlessIgnored(int sig, void (*handler)(int)) {
  struct sigaction old;
  if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) return false;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  // One clean-up at a time: the other exit signals wait for it.
  ExitSignalSet(&sa.sa_mask);
  return sigaction(sig, &sa, nullptr) == 0;
}

ExitSignalsHeld::ExitSignalsHeld() {
  sigset_t set;
  ExitSignalSet(&set);
  // The previous mask is saved, so the end of an inner guard leaves an outer guard's block in
  // place.
  sigprocmask(SIG_BLOCK, &set, &saved_);
}

ExitSignalsHeld::~ExitSignalsHeld() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

void AddExitHook(ExitHook hook) {
  if (!g_installed) Install();
  for (auto& h : g_hooks)
    if (h == hook) return;
  for (auto& h : g_hooks)
    if (!h) {
      h = hook;
      return;
    }
}

void RemoveExitHook(ExitHook hook) {
  for (auto& h : g_hooks)
    if (h == hook) h = nullptr;
}

bool AddExitUnlink(const char* path) {
  if (!g_installed) Install();
  for (auto& f : g_files)
    if (!f) {
      f = path;
      return true;
    }
  return false;
}

void RemoveExitUnlink(const char* path) {
  // Compares addresses, not text: pass the same buffer that was registered.
  for (auto& f : g_files)
    if (f == path) f = nullptr;
}

void RunExitHooks() {
  for (auto& h : g_hooks)
    if (h) {
      ExitHook run = h;
      h = nullptr;   // each hook runs once
      run();
    }
  for (auto& f : g_files)
    if (const char* path = f) {
      f = nullptr;
      unlink(path);
    }
}
