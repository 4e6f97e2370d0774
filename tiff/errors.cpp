/*
 * Counts each report before its text goes to the installed hook; formatted reports are filled in
 * first and then take the same path.
 */
#include "tiff/errors.h"

#include <cstdarg>
#include <cstdio>

#include "os/console.h"

void SetErrorReport(ErrorReportFn hook) { g_lib.error_hook = hook; }

void DefaultErrorReport(const char* message) {
  // The message is the library's own text, so it is converted as a whole.
  ConPrintf(stderr, "(MORAVEX v%d.%02d.%d) ", kLibVersionMajor, kLibVersionMinor,
            kLibVersionPatch);
  ConWrite(stderr, message);
  ConWrite(stderr, "\n");
}

void ReportError(const char* message) {
  // Counted even when no hook is set, so SayWhyUnlessSaid still sees that a report was raised.
  g_lib.report_count = static_cast<uint32_t>(g_lib.report_count + 1u);
  if (g_lib.error_hook) g_lib.error_hook(message);
}

void ReportErrorF(const char* format, ...) {
  char text[256];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  ReportError(text);
}
