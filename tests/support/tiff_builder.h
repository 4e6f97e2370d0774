// A small TIFF maker for tests: crafted files in either byte order, good or
// deliberately broken, without any outside tool.
//
//   TiffBuilder b(TiffBuilder::kMotorola);          // or kIntel (default)
//   b.Short(256, 40).Short(257, 10)                  // ImageWidth, ImageLength
//    .Shorts(258, {8, 8, 8})                         // 6 bytes: goes to the value area
//    .Rational(282, 300, 1)
//    .Ascii(270, "scan")                             // NUL appended, count 5
//    .Strips({row_bytes_a, row_bytes_b});            // blobs + StripOffsets/StripByteCounts (LONG)
//   TempTiff file(b);                                // written to a temp file, removed at scope end
//   TIFFIMG* img = TiffOpen(file.path(), 1);
//
// Every value that does not fit the 4-byte field is placed in a value area
// after the directories automatically; offsets in the file are relative to the
// header, as TIFF wants, and the builder adds nothing for the prefix.
//
// Breaking things:
//   .Raw(tag, type, count, field)     the entry exactly as given: the 4-byte
//                                     field is written as a 32-bit number in the
//                                     file's order (an offset past the end, ...)
//   .RawBytes(tag, type, count, {a,b,c,d})  the field's bytes verbatim
//   .Entry(tag, type, values).CountIs(n)    the last entry's stored count differs
//                                     from its values (wrong counts)
//   .Blob(bytes[, at])                returns a blob id; `at` fixes its header-
//                                     relative offset (anywhere, gaps zeroed)
//   .OffsetsOf(tag, type, {ids})      an entry whose values are blob offsets
//   .CountsOf(tag, type, {ids})       an entry whose values are blob sizes
//   .IfdAt(off) / .FirstIfdOffset(off) / .NextIfd(off) / .EntryCount(n)
//   .Magic(v) / .Mark("MI")           header breakage
//   .Prefix()                         128 bytes in front (first byte 0)
//   .NewDirectory()                   later entries go to a second IFD (chained)
//   .TruncateAt(n)                    the file ends after n bytes (prefix counted)
//   .Append(bytes)                    extra bytes at the end of the file
// Build() gives the bytes; Layout() tells where things went.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

class TiffBuilder {
 public:
  enum Order { kIntel, kMotorola };
  explicit TiffBuilder(Order order = kIntel) : motorola_(order == kMotorola) {}

  // Entries with automatic placement. Values are numbers of the type's size
  // (RATIONAL: numerator, denominator pairs), bytes for byte-sized types.
  TiffBuilder& Entry(uint16_t tag, uint16_t type, std::vector<uint32_t> values);
  TiffBuilder& ByteEntry(uint16_t tag, uint16_t type, Bytes bytes);   // 1-byte types, FLOAT, DOUBLE
  TiffBuilder& Short(uint16_t tag, uint16_t v) { return Entry(tag, 3, {v}); }
  TiffBuilder& Shorts(uint16_t tag, std::vector<uint32_t> v) { return Entry(tag, 3, std::move(v)); }
  TiffBuilder& Long(uint16_t tag, uint32_t v) { return Entry(tag, 4, {v}); }
  TiffBuilder& Longs(uint16_t tag, std::vector<uint32_t> v) { return Entry(tag, 4, std::move(v)); }
  TiffBuilder& Rational(uint16_t tag, uint32_t num, uint32_t den) { return Entry(tag, 5, {num, den}); }
  TiffBuilder& Ascii(uint16_t tag, const std::string& text);   // NUL appended
  // Entries exactly as given.
  TiffBuilder& Raw(uint16_t tag, uint16_t type, uint32_t count, uint32_t field);
  TiffBuilder& RawBytes(uint16_t tag, uint16_t type, uint32_t count, Bytes four);
  TiffBuilder& CountIs(uint32_t count);   // the last entry's stored count

  // Data blobs (strips, colour maps placed by hand...).
  int Blob(Bytes bytes, std::optional<uint32_t> at = std::nullopt);
  TiffBuilder& OffsetsOf(uint16_t tag, uint16_t type, std::vector<int> blob_ids);
  TiffBuilder& CountsOf(uint16_t tag, uint16_t type, std::vector<int> blob_ids);
  // One blob per strip plus StripOffsets (273) and StripByteCounts (279).
  TiffBuilder& Strips(std::vector<Bytes> strips, uint16_t type = 4);

  // Layout and header.
  TiffBuilder& Prefix(uint8_t fill = 0) { prefix_ = true; prefix_fill_ = fill; return *this; }
  TiffBuilder& Magic(uint16_t v) { magic_ = v; return *this; }
  TiffBuilder& Mark(const char two[2]) { mark_ = std::string(two, 2); return *this; }
  TiffBuilder& FirstIfdOffset(uint32_t off) { first_ifd_ = off; return *this; }
  TiffBuilder& IfdAt(uint32_t off) { dirs_.back().at = off; return *this; }
  TiffBuilder& NextIfd(uint32_t off) { dirs_.back().next = off; return *this; }
  TiffBuilder& EntryCount(uint16_t n) { dirs_.back().count = n; return *this; }
  TiffBuilder& NewDirectory() { dirs_.emplace_back(); return *this; }
  TiffBuilder& TruncateAt(size_t n) { truncate_ = n; return *this; }
  TiffBuilder& Append(Bytes b) { tail_.insert(tail_.end(), b.begin(), b.end()); return *this; }

  struct Placed {
    std::vector<uint32_t> ifd;          // header-relative offset of each directory
    std::vector<uint32_t> blob;         // header-relative offset of each blob
    size_t header_pos = 0;              // 0, or 128 with a prefix
  };
  Bytes Build() const;
  Placed Layout() const;
  bool motorola() const { return motorola_; }

  // Numbers in the builder's order, for blobs made by hand.
  void Put16(Bytes& out, uint16_t v) const;
  void Put32(Bytes& out, uint32_t v) const;

 private:
  struct Ent {
    uint16_t tag = 0, type = 0;
    std::optional<uint32_t> count;   // stored count when it differs
    std::vector<uint32_t> nums;
    Bytes bytes;
    bool numeric = true;
    std::vector<int> refs;           // blob ids: values are their offsets / sizes
    bool ref_sizes = false;
    std::optional<uint32_t> raw_field;
    std::optional<Bytes> raw_bytes;
  };
  struct Dir {
    std::vector<Ent> entries;
    std::optional<uint32_t> at, next;
    std::optional<uint16_t> count;
  };
  struct BlobDef {
    Bytes bytes;
    std::optional<uint32_t> at;
  };
  Bytes Payload(const Ent& e, const Placed& p) const;
  uint32_t Count(const Ent& e) const;

  bool motorola_;
  bool prefix_ = false;
  uint8_t prefix_fill_ = 0;
  std::optional<uint16_t> magic_;
  std::optional<std::string> mark_;
  std::optional<uint32_t> first_ifd_;
  std::optional<size_t> truncate_;
  Bytes tail_;
  std::vector<Dir> dirs_{1};
  std::vector<BlobDef> blobs_;
};

// A file in a private temp directory, removed with the object.
class TempTiff {
 public:
  explicit TempTiff(const TiffBuilder& b, const std::string& name = "test.tif");
  explicit TempTiff(const Bytes& bytes, const std::string& name = "test.tif");
  ~TempTiff();
  TempTiff(const TempTiff&) = delete;
  TempTiff& operator=(const TempTiff&) = delete;
  const char* path() const { return path_.c_str(); }
  const std::string& dir() const { return dir_; }
  Bytes Read() const;   // the file as it is now

 private:
  std::string dir_, path_;
};
