// Writing a whole TIFF file: the library's writer gives the directory, this
// puts the image data (one uncompressed strip) where the directory says and
// makes the file appear under its name only once it is complete.
//
//   TiffOutput* out = OpenTiffOutput("a.tif", kOpenDirAfterHeader);
//   SetImageClass(out->img, 8, w, h); SetColormap(out->img, rgb);
//   WriteStripData(out, rows, size);  // as often as needed, strip_byte_count in all
//   if (CloseTiffOutput(out) != 0) ... nothing is left at "a.tif"
#pragma once
#include <cstdint>

#include "tiff/tiffimg.h"

struct TiffOutput {
  TIFFIMG* img;        // for the setters; owned by the output
  char* final_path;    // where the file appears
  char* temp_path;     // the file being written; null when written in place
  uint32_t file_mode;   // permissions the finished file gets
  uint32_t data_offset;
  uint32_t written;    // image bytes so far
  uint16_t started;
  uint16_t failed;
  int copy_fd;         // a pipe that gets the file at the end, or -1
};

// options: kOpenDirAtEnd (default when neither is given), kOpenDirAfterHeader,
// kOpenMotorola. A regular file (or a new one) is written under a temporary
// name in the same directory and renamed into place by CloseTiffOutput,
// keeping the permissions of the file it replaces; a device or pipe is
// written in place. The temporary is created exclusively and written through
// its own descriptor; the finished file keeps at most the rwx bits of the one
// it replaces. Null when the file cannot be created or an existing one
// may not be written (errno tells why; the library reports what it reports).
TiffOutput* OpenTiffOutput(const char* path, uint16_t options);
// The same on a descriptor the caller opened (standard output, say), which
// the output owns from here on: written in place when it can seek, else the
// file is assembled aside and copied to it by CloseTiffOutput.
TiffOutput* OpenTiffOutputFd(int fd, uint16_t options);
// Puts the image data at this file offset (before the first WriteStripData).
int16_t SetStripPosition(TiffOutput* out, uint32_t offset);
// Appends image bytes; the first call fixes the directory's layout.
int16_t WriteStripData(TiffOutput* out, const void* data, uint32_t size);
// Finishes the file. 0: complete under final_path. -1: the library or this
// layer has reported why, and no file was left behind (a device keeps what
// reached it). Frees the output in both cases; accepts null.
int16_t CloseTiffOutput(TiffOutput* out);
// Gives up: nothing is left behind.
void DiscardTiffOutput(TiffOutput* out);
