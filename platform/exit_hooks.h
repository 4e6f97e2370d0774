// Clean-up that must run on every way out, SIGINT and SIGTERM included (the
// strip temp file, the terminal's modes). Hooks must be async-signal-safe.
#pragma once

using ExitHook = void (*)();

// Registers a hook (at most 8; the same hook once). The signal handlers are
// installed with the first registration.
void AddExitHook(ExitHook hook);
void RemoveExitHook(ExitHook hook);
// Runs the hooks (normal exit paths call this too).
void RunExitHooks();
