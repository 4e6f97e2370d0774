// Where the tests find the shared corpus of real TIFF files: KARUVIS_CORPUS
// (the directory holding peer/ and SOURCES.md), by default ../shared/corpus
// beside the source tree.
#pragma once
#include <string>

#include <gtest/gtest.h>

std::string CorpusDir();
// The peer files: CorpusDir() + "/peer".
std::string CorpusPeerDir();
// True under CI=true, where a missing corpus must fail the run: skipping
// there would pass without the tests that read real files.
bool CorpusRequired();

// Ends the test when `present` is false: a skip, or a failure under CI=true.
#define SKIP_OR_FAIL_WITHOUT_CORPUS(present, where)                                  \
  do {                                                                               \
    if (!(present)) {                                                                \
      if (CorpusRequired()) FAIL() << "no corpus at " << (where) << " (CI=true)";    \
      GTEST_SKIP() << "no corpus at " << (where);                                    \
    }                                                                                \
  } while (0)
