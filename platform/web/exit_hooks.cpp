// Exit hooks in the browser: there are no signals, so the hooks run only on
// the normal ways out.
#include "platform/exit_hooks.h"

namespace {
constexpr int kMaxHooks = 8;
ExitHook g_hooks[kMaxHooks];
}  // namespace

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
}
