// Every input the fuzzers ever found a fault with (fuzz/regressions/<target>/)
// and every seed (fuzz/corpus/<target>/) goes through the same entry points
// the fuzz targets use, with their checks: no sanitizer report, no block or
// temp file left, heap and temp traffic bounded.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/harness.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void ReplayDir(const std::string& sub, const char* target, bool must_exist) {
  fs::path dir = fs::path(KARUVIS_SOURCE_DIR) / "fuzz" / sub / target;
  if (!fs::is_directory(dir)) {
    EXPECT_FALSE(must_exist) << dir;
    return;
  }
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) {
    std::vector<uint8_t> data = ReadAll(f);
    EXPECT_EQ(FuzzByName(target, data.data(), data.size()), 0) << f;
  }
}

class FuzzReplay : public ::testing::TestWithParam<const char*> {};

TEST_P(FuzzReplay, RegressionInputsPass) { ReplayDir("regressions", GetParam(), false); }
TEST_P(FuzzReplay, SeedsPass) { ReplayDir("corpus", GetParam(), true); }

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::Values("report", "display", "config", "writer"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
