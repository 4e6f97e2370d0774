// The browser has no terminal: the terminal backends refuse, so
// KARUVIS_VIDEO=sixel says it cannot be used here.
#include "platform/terminal.h"

namespace {
int OpenNoTerminal(const char*, const char*) { return -1; }
void CloseNoTerminal() {}
}  // namespace

const BackendOps kSixelBackend = {"sixel", OpenNoTerminal, nullptr, nullptr, nullptr, nullptr,
                                  CloseNoTerminal};
