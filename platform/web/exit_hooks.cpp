// Exit hooks in the browser: there are no signals, so the hooks run only on
// the normal ways out.
#include "os/exit_hooks.h"

#include <unistd.h>

namespace {
constexpr int kMaxHooks = 8;
constexpr int kMaxUnlinks = 4;
ExitHook g_hooks[kMaxHooks];
const char* g_unlinks[kMaxUnlinks];
}  // namespace

bool AddExitUnlink(const char* path) {
  for (auto& u : g_unlinks)
    if (!u) {
      u = path;
      return true;
    }
  return false;
}

void RemoveExitUnlink(const char* path) {
  for (auto& u : g_unlinks)
    if (u == path) u = nullptr;
}

// No signals here: nothing to install and nothing to hold back.
bool InstallUnlessIgnored(int, void (*)(int)) { return false; }
ExitSignalsHeld::ExitSignalsHeld() { sigemptyset(&saved_); }
ExitSignalsHeld::~ExitSignalsHeld() {}

void AddExitHook(ExitHook hook) {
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
      ExitHook run = h;
      h = nullptr;   // each hook runs once
      run();
    }
  for (auto& u : g_unlinks)
    if (u) {
      if (*u) unlink(u);
      u = nullptr;
    }
}
