// Helpers of the fuzz entries: the private directory, the input file and the
// checks made around every input.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

const std::string& WorkDir();                  // ends without a separator
// Writes the bytes to WorkDir()/name and returns the path.
std::string WriteInput(const char* name, const uint8_t* data, size_t size);
void RemoveFile(const std::string& path);

// Reads a little-endian TIFF-ish first directory well enough to know the
// decoded size it declares (rows x bytes per row, all samples); 0 when the
// header or the directory cannot be read.
uint64_t DeclaredDecodedBytes(const uint8_t* data, size_t size);
// Width x length of that directory, the largest reading of each (duplicate
// entries, SHORT or LONG), each at most 65535.
uint64_t DeclaredPixels(const uint8_t* data, size_t size);

// Watches one input: allocator blocks, heap peak, files left in WorkDir(),
// bytes written to files. Finish() returns 0 or 1 after printing what broke.
class Watch {
 public:
  explicit Watch(const char* target);
  // Files in WorkDir() that may stay (the input itself).
  void Keep(const std::string& name) { keep_ = name; }
  // Most bytes the input may write to files other than standard output/error.
  void LimitFileWrites(uint64_t bytes) { write_limit_ = bytes; }
  int Finish();

 private:
  const char* target_;
  long live_at_start_;
  std::string keep_;
  uint64_t write_limit_ = UINT64_MAX;
};

// Heap bytes above the level at the start of the current Watch (0 when the
// sanitizer allocator hooks are not available).
uint64_t HeapPeakSinceWatch();
// Bytes written to files (not stdout/stderr) since the current Watch began;
// counted only where the build wraps the writing calls.
uint64_t FileBytesSinceWatch();

constexpr uint64_t kHeapLimit = 16u << 20;

// The display entry; with keep_params the reduction parameters and tables
// already set (by a configuration file) stay in force.
int DisplayPath(const uint8_t* data, size_t size, bool keep_params);

}  // namespace fuzz
