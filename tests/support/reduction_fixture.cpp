/*
 * SetUp and TearDown bracket each test and both reset the parameters, because these and the exit
 * hook belong to the whole process and would otherwise carry over into the next test.
 */
#include "support/reduction_fixture.h"

#include <unistd.h>

#include <cstdlib>

#include "os/console.h"
#include "tiff/alloc.h"
#include "viewer/reduction/config.h"

namespace fs = std::filesystem;

int g_reduction_exit_status = -1;

namespace {
void RecordExit(int status) { g_reduction_exit_status = status; }
}  // namespace

void ReductionTest::SetUp() {
  ConSetCharset(Charset::Utf8);
  ResetReductionParams();
  g_reduction_exit = RecordExit;
  g_reduction_exit_status = -1;
  // The process id keeps test programs that run at the same time out of each other's directory.
  dir_ = fs::temp_directory_path() / (dir_prefix_ + std::to_string(getpid()));
  fs::create_directories(dir_);
}

void ReductionTest::TearDown() {
  ResetReductionParams();
  g_reduction_exit = std::exit;
  MxFailAllocation(0);
  fs::remove_all(dir_);
}
