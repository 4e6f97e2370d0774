// A fixture for tests that run the colour reduction inside the test process:
// default parameters, UTF-8 messages, an exit hook that records the status
// instead of ending the process, and a private directory; all undone after
// each test.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

// The status the reduction code last exited with; -1 before it does.
extern int g_reduction_exit_status;

class ReductionTest : public ::testing::Test {
 protected:
  // The directory is made under the system temp directory as
  // <dir_prefix><pid>.
  explicit ReductionTest(std::string dir_prefix) : dir_prefix_(std::move(dir_prefix)) {}
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path dir_;

 private:
  std::string dir_prefix_;
};
