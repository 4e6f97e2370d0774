// Reading back what the writer produced, independently of the library's own
// reader: the raw bytes, the header and the first directory's entries.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct WrittenEntry {
  uint16_t tag, type;
  uint32_t count;
  uint32_t field;       // the 4-byte field as a number in the file's order
  uint8_t raw[4];       // the same bytes as stored
};

struct WrittenTiff {
  std::vector<uint8_t> bytes;
  bool motorola = false;
  uint32_t ifd_offset = 0;
  uint32_t next_ifd = 0;
  std::vector<WrittenEntry> entries;

  uint16_t U16(uint32_t at) const;
  uint32_t U32(uint32_t at) const;
  const WrittenEntry* Find(uint16_t tag) const;
  std::vector<uint16_t> Tags() const;
};

// False (with a reason) when the file is not a readable classic TIFF.
bool ReadWrittenTiff(const std::string& path, WrittenTiff* out, std::string* why = nullptr);
std::vector<uint8_t> FileBytes(const std::string& path);

// A private directory under TMPDIR (or /tmp), removed with its contents.
class WriteScratch {
 public:
  WriteScratch();
  ~WriteScratch();
  WriteScratch(const WriteScratch&) = delete;
  WriteScratch& operator=(const WriteScratch&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  std::vector<std::string> Names() const;   // entries, sorted
 private:
  std::string path_;
};
