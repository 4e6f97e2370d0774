// The error-report hook: every library message goes through it, in UTF-8.
#pragma once
#include "tiff/tiffimg.h"

void SetErrorReport(ErrorReportFn hook);
void DefaultErrorReport(const char* message);

// Raise a report: fixed text, or a format filled into a 256-byte buffer first.
void ReportError(const char* message);
void ReportErrorF(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Reports raised so far (wraps): a caller compares it before and after a call
// to tell a failure that has already reported from a silent one.
inline uint32_t ReportCount() { return g_lib.report_count; }
// A refusal always says why: the step that failed has either reported since
// `before` already, or the caller's message for its kind is reported now.
inline void SayWhyUnlessSaid(uint32_t before, const char* message) {
  if (ReportCount() == before) ReportError(message);
}
