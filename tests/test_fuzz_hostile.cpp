// The hostile-file set (fuzz/make_hostile.py: bombs, tens of thousands of
// strips, offsets past the end, self-referencing directories, every integer
// field at its edge values), quick subset: the program, in display modes
// 0, 1, 2, with -i2 and with Escape pressed in mode 2, ends every file with
// status 0 or 255, no sanitizer report and no strip temp file left.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

TEST(FuzzHostile, EveryFileEndsCleanly) {
  std::string cmd = std::string("/usr/bin/python3 ") + KARUVIS_SOURCE_DIR +
                    "/fuzz/make_hostile.py --check " + KARUVIS_EXE + " --quick 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = pclose(p);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("0 failures"), std::string::npos) << out;
}
