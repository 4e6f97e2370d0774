/*
 * Converts UTF-8 test text to CP932 through iconv; a character iconv rejects fails the running
 * test but still returns what was converted before it.
 */
#include "support/charset.h"

#include <gtest/gtest.h>
#include <iconv.h>

std::string ToCp932(const std::string& utf8) {
  iconv_t cd = iconv_open("CP932", "UTF-8");
  std::string out(utf8.size() * 2 + 8, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size();
  char* o = out.data();
  size_t out_left = out.size();
  const size_t rc = iconv(cd, &in, &in_left, &o, &out_left);
  iconv_close(cd);
  EXPECT_NE(rc, static_cast<size_t>(-1)) << "no CP932 form: " << utf8;
  // Drops the unused NUL padding.
  out.resize(out.size() - out_left);
  return out;
}
