/*
 * Hands the library a plain function, Capture, which appends each message to one list shared by
 * the whole file. The constructor saves the old hook before replacing it and empties the list.
 */
#include "support/report_capture.h"

#include "tiff/errors.h"

namespace {
std::vector<std::string> g_messages;
void Capture(const char* message) { g_messages.emplace_back(message); }
}  // namespace

ReportCapture::ReportCapture() : previous_(g_lib.error_hook) {
  g_messages.clear();
  SetErrorReport(Capture);
}

ReportCapture::~ReportCapture() { g_lib.error_hook = previous_; }

const std::vector<std::string>& ReportCapture::messages() const { return g_messages; }

std::string ReportCapture::Last() const { return g_messages.empty() ? "" : g_messages.back(); }

void ReportCapture::Clear() { g_messages.clear(); }
