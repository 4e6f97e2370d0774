// The browser has no terminal: the terminal backends, and their forms for a
// redirected standard output, refuse, so KARUVIS_VIDEO=sixel (kitty, blocks)
// says it cannot be used here.
#include "platform/terminal.h"

namespace {
int OpenNoTerminal(const char*, const char*) { return -1; }
void CloseNoTerminal() {}
}  // namespace

#define KARUVIS_NO_TERMINAL(var, name) \
  const BackendOps var = {name, OpenNoTerminal, nullptr, nullptr, nullptr, nullptr, CloseNoTerminal}
KARUVIS_NO_TERMINAL(kSixelBackend, "sixel");
KARUVIS_NO_TERMINAL(kKittyBackend, "kitty");
KARUVIS_NO_TERMINAL(kBlocksBackend, "blocks");
KARUVIS_NO_TERMINAL(kSixelStreamBackend, "sixel");
KARUVIS_NO_TERMINAL(kKittyStreamBackend, "kitty");
KARUVIS_NO_TERMINAL(kBlocksStreamBackend, "blocks");
