#include "platform/backend.h"

const BackendOps* SelectBackend(const char*) { return nullptr; }
const BackendOps* ActiveBackend() { return nullptr; }
void ShutdownBackend() {}
