// Headless and silent: keys from KARUVIS_KEYS, nothing shown or written.
#include "platform/backend.h"

namespace {
int OpenNone(const char*, const char*) { return 0; }
void CloseNone() {}
}  // namespace

const BackendOps kNoneBackend = {"none", OpenNone, nullptr, nullptr, nullptr, nullptr, CloseNone};
