// Messages a decoder has for the error-report hook, kept with its decode so
// that the reader sends them when it hands the strip on, in strip order,
// whichever thread decoded it.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tiff/decode/strip_codec.h"
#include "tiff/errors.h"

void CodecReport(StripCodec& c, const char* message) {
  if (c.report_count >= 2) return;
  std::snprintf(c.report[c.report_count++], sizeof c.report[0], "%s", message);
}

void CodecReportF(StripCodec& c, const char* format, ...) {
  char text[256];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  CodecReport(c, text);
}

void SendCodecReports(StripCodec& c) {
  for (uint16_t i = 0; i < c.report_count; ++i) ReportError(c.report[i]);
  c.report_count = 0;
}
