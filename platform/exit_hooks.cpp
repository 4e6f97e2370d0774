/*
 * Keeps clean-up functions in a fixed table, where null marks a free slot, and runs them on
 * request or when SIGINT, SIGTERM or SIGHUP arrives.
 */
#include "platform/exit_hooks.h"

#include <signal.h>

#include <cstring>

namespace {
constexpr int kMaxHooks = 8;
volatile sig_atomic_t g_installed = 0;
ExitHook g_hooks[kMaxHooks];

void OnSignal(int sig) {
  RunExitHooks();
  // Die of the same signal, as the shell expects.
  signal(sig, SIG_DFL);
  // The signal is blocked while its handler runs, so this one stays pending and ends the process
  // when OnSignal returns.
  raise(sig);
}

void Install() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  g_installed = 1;
}
}  // namespace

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

void RunExitHooks() {
  for (auto& h : g_hooks)
    if (h) {
      // Empty the slot before the call, so a signal landing inside the hook does not start it
      // again.
      ExitHook run = h;
      h = nullptr;   // each hook runs once
      run();
    }
}
