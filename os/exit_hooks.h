// Clean-up that must run on every way out, SIGINT, SIGTERM and SIGHUP
// included (temporary files, the terminal's modes). Hooks must be
// async-signal-safe. A signal the program was started with ignored (nohup,
// trap '' HUP) stays ignored: it gets no handler, so it cannot end the run.
#pragma once
#include <signal.h>

using ExitHook = void (*)();

// Registers a hook (at most 8; the same hook once). The signal handlers are
// installed with the first registration.
void AddExitHook(ExitHook hook);
void RemoveExitHook(ExitHook hook);
// Runs the hooks and removes the registered files (normal exit paths call
// this too).
void RunExitHooks();

// A file removed on every way out until it is dropped again (at most 4 at
// once). The buffer is kept, not copied: it must hold the name unchanged
// while registered. false when every place is taken.
bool AddExitUnlink(const char* path);
void RemoveExitUnlink(const char* path);

// Installs handler for sig unless sig is ignored now (as the parent left
// it). true when installed.
bool InstallUnlessIgnored(int sig, void (*handler)(int));

// Holds SIGINT, SIGTERM and SIGHUP back while it lives, so that a file and
// its registration for removal come into being together; a signal that
// arrives meanwhile is handled when it ends.
class ExitSignalsHeld {
 public:
  ExitSignalsHeld();
  ~ExitSignalsHeld();
  ExitSignalsHeld(const ExitSignalsHeld&) = delete;
  ExitSignalsHeld& operator=(const ExitSignalsHeld&) = delete;

 private:
  sigset_t saved_;
};
