// The error-report hook: every library message goes through it, in UTF-8.
#pragma once
#include "tiff/tiffimg.h"

void SetErrorReport(ErrorReportFn hook);
void DefaultErrorReport(const char* message);

// Raise a report: fixed text, or a format filled into a 256-byte buffer first.
void ReportError(const char* message);
void ReportErrorF(const char* format, ...) __attribute__((format(printf, 1, 2)));
