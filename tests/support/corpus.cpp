/*
 * Locates the corpus from the environment: an empty KARUVIS_CORPUS counts as unset, and only CI
 * set to exactly "true" makes it required.
 */
#include "support/corpus.h"

#include <cstdlib>
#include <cstring>

std::string CorpusDir() {
  const char* env = std::getenv("KARUVIS_CORPUS");
  return env && *env ? env : std::string(KARUVIS_SOURCE_DIR) + "/../shared/corpus";
}

std::string CorpusPeerDir() { return CorpusDir() + "/peer"; }

bool CorpusRequired() {
  const char* ci = std::getenv("CI");
  return ci && std::strcmp(ci, "true") == 0;
}
