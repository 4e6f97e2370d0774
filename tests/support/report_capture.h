// Collects the library's error reports while alive (the hook is a plain
// function, so there is one capture at a time); the previous hook comes back
// at scope end.
#pragma once
#include <string>
#include <vector>

#include "tiff/tiffimg.h"

class ReportCapture {
 public:
  ReportCapture();
  ~ReportCapture();
  ReportCapture(const ReportCapture&) = delete;
  ReportCapture& operator=(const ReportCapture&) = delete;

  const std::vector<std::string>& messages() const;
  std::string Last() const;   // "" when none
  void Clear();

 private:
  ErrorReportFn previous_;
};
