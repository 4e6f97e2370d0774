/*
 * Turns recorded entries, directories and data blobs into the bytes of a TIFF file, and puts such
 * bytes on disk for a test. The chained calls only store what was asked for; no offset is known
 * until Layout places the directories, then the value areas, then the blobs. Build takes that
 * placement, walks the value areas again to reach the same spots, and writes through one helper
 * that adds the prefix length. The two walks must therefore change together.
 */
#include "support/tiff_builder.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

uint32_t TypeBytes(uint16_t type) {
  switch (type) {
    case 3: case 8: return 2;
    case 4: case 9: case 11: return 4;
    case 5: case 10: case 12: return 8;
    default: return 1;
  }
}

struct Range {
  uint32_t begin, end;
};

// Next even position at or after c where [pos, pos + size) overlaps no fixed range.
uint32_t FreeSpot(uint32_t c, uint32_t size, const std::vector<Range>& fixed) {
  // Directories and values start on even offsets: 75 becomes 76, while 76 stays.
  c = (c + 1) & ~1u;
  // A jump past one range can land in another that was already checked, so the scan repeats until
  // a whole pass moves nothing.
  for (bool moved = true; moved;) {
    moved = false;
    for (const Range& r : fixed) {
      // Size 0 is tested as one byte, which keeps an empty blob out of the fixed ranges too.
      if (c < r.end && r.begin < c + std::max<uint32_t>(size, 1)) {
        c = (r.end + 1) & ~1u;
        moved = true;
      }
    }
  }
  return c;
}

}  // namespace

TiffBuilder& TiffBuilder::Entry(uint16_t tag, uint16_t type, std::vector<uint32_t> values) {
  Ent e;
  e.tag = tag;
  e.type = type;
  // One-byte types are cut to 8 bits here; the others stay numbers until Payload writes them in
  // the file's byte order.
  if (type == 1 || type == 2 || type == 6 || type == 7) {
    e.numeric = false;
    for (uint32_t v : values) e.bytes.push_back(static_cast<uint8_t>(v));
  } else {
    e.nums = std::move(values);
  }
  dirs_.back().entries.push_back(std::move(e));
  return *this;
}

// The bytes reach the file unswapped, so FLOAT and DOUBLE data must already be in the wanted
// order. Count divides by the type size: 8 bytes of type 12 count as 1.
TiffBuilder& TiffBuilder::ByteEntry(uint16_t tag, uint16_t type, Bytes bytes) {
  Ent e;
  e.tag = tag;
  e.type = type;
  e.numeric = false;
  e.bytes = std::move(bytes);
  dirs_.back().entries.push_back(std::move(e));
  return *this;
}

TiffBuilder& TiffBuilder::Ascii(uint16_t tag, const std::string& text) {
  Bytes b(text.begin(), text.end());
  b.push_back(0);
  return ByteEntry(tag, 2, std::move(b));
}

TiffBuilder& TiffBuilder::Raw(uint16_t tag, uint16_t type, uint32_t count, uint32_t field) {
  Ent e;
  e.tag = tag;
  e.type = type;
  e.count = count;
  e.raw_field = field;
  dirs_.back().entries.push_back(std::move(e));
  return *this;
}

TiffBuilder& TiffBuilder::RawBytes(uint16_t tag, uint16_t type, uint32_t count, Bytes four) {
  // Padding or cutting to four bytes keeps the entry at the 12 bytes Layout reckons with.
  four.resize(4);
  Ent e;
  e.tag = tag;
  e.type = type;
  e.count = count;
  e.raw_bytes = std::move(four);
  dirs_.back().entries.push_back(std::move(e));
  return *this;
}

// The current directory must already have an entry. Only the stored count changes; the values and
// their space stay the same.
TiffBuilder& TiffBuilder::CountIs(uint32_t count) {
  dirs_.back().entries.back().count = count;
  return *this;
}

int TiffBuilder::Blob(Bytes bytes, std::optional<uint32_t> at) {
  blobs_.push_back({std::move(bytes), at});
  return static_cast<int>(blobs_.size() - 1);
}

// Keeps ids rather than offsets, because an automatically placed blob has no position before
// Layout. An id without a blob makes Build throw from at().
TiffBuilder& TiffBuilder::OffsetsOf(uint16_t tag, uint16_t type, std::vector<int> ids) {
  Ent e;
  e.tag = tag;
  e.type = type;
  e.refs = std::move(ids);
  dirs_.back().entries.push_back(std::move(e));
  return *this;
}

TiffBuilder& TiffBuilder::CountsOf(uint16_t tag, uint16_t type, std::vector<int> ids) {
  OffsetsOf(tag, type, std::move(ids));
  // OffsetsOf has just appended this entry, so back() is the one to switch from offsets to sizes.
  dirs_.back().entries.back().ref_sizes = true;
  return *this;
}

TiffBuilder& TiffBuilder::Strips(std::vector<Bytes> strips, uint16_t type) {
  std::vector<int> ids;
  for (Bytes& s : strips) ids.push_back(Blob(std::move(s)));
  // Both entries get the same ids in the same order, so value i of each belongs to strip i.
  OffsetsOf(273, type, ids);
  return CountsOf(279, type, ids);
}

void TiffBuilder::Put16(Bytes& out, uint16_t v) const {
  if (motorola_) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  } else {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  }
}

void TiffBuilder::Put32(Bytes& out, uint32_t v) const {
  for (int i = 0; i < 4; ++i) {
    // 0x12345678 becomes 12 34 56 78 in Motorola order (first shift 24) and 78 56 34 12 in Intel
    // order (first shift 0).
    int shift = motorola_ ? 8 * (3 - i) : 8 * i;
    out.push_back(static_cast<uint8_t>(v >> shift));
  }
}

uint32_t TiffBuilder::Count(const Ent& e) const {
  if (e.count) return *e.count;
  if (!e.refs.empty()) return static_cast<uint32_t>(e.refs.size());
  if (!e.numeric) return static_cast<uint32_t>(e.bytes.size() / TypeBytes(e.type));
  // A RATIONAL takes two numbers per value: {300, 1} counts as 1.
  if (e.type == 5 || e.type == 10) return static_cast<uint32_t>(e.nums.size() / 2);
  return static_cast<uint32_t>(e.nums.size());
}

Bytes TiffBuilder::Payload(const Ent& e, const Placed& p) const {
  if (!e.numeric) return e.bytes;
  std::vector<uint32_t> nums = e.nums;
  if (!e.refs.empty()) {
    nums.clear();
    for (int id : e.refs)
      nums.push_back(e.ref_sizes ? static_cast<uint32_t>(blobs_.at(id).bytes.size()) : p.blob.at(id));
  }
  Bytes out;
  // Numerator and denominator are written as separate 32-bit numbers, each in the file's byte
  // order.
  const uint32_t size = (e.type == 5 || e.type == 10) ? 4 : TypeBytes(e.type);
  for (uint32_t v : nums) {
    if (size == 1) out.push_back(static_cast<uint8_t>(v));
    else if (size == 2) Put16(out, static_cast<uint16_t>(v));
    else Put32(out, v);
  }
  return out;
}

// With entries 256, 257, three SHORTs in 258 and two LONG strips, the directory has 5 entries and
// takes 8 to 74 (6 + 12 * 5 = 66 bytes). The 6 bytes of 258 go to 74, the strip offsets to 80, the
// strip sizes to 88, and the first strip to 96.
TiffBuilder::Placed TiffBuilder::Layout() const {
  Placed p;
  p.header_pos = prefix_ ? 128 : 0;
  std::vector<Range> fixed{{0, 8}};
  for (const Dir& d : dirs_)
    if (d.at) fixed.push_back({*d.at, *d.at + 6 + 12 * static_cast<uint32_t>(d.entries.size())});
  for (const BlobDef& b : blobs_)
    if (b.at) fixed.push_back({*b.at, *b.at + static_cast<uint32_t>(b.bytes.size())});
  uint32_t cursor = 8;
  for (const Dir& d : dirs_) {
    // A directory is a 2-byte count, 12 bytes per entry and a 4-byte link to the next.
    uint32_t size = 6 + 12 * static_cast<uint32_t>(d.entries.size());
    if (d.at) {
      p.ifd.push_back(*d.at);
    } else {
      uint32_t at = FreeSpot(cursor, size, fixed);
      p.ifd.push_back(at);
      cursor = at + size;
    }
  }
  // Value areas are placed in Build (they depend on nothing but sizes); blobs
  // go after them, so reserve the value-area space first.
  for (const Dir& d : dirs_)
    for (const Ent& e : d.entries) {
      if (e.raw_field || e.raw_bytes) continue;
      uint32_t n = e.refs.empty() ? 0 : static_cast<uint32_t>(e.refs.size());
      // Must equal the length Payload will return, which can't be called yet because blob offsets
      // are still unknown.
      uint32_t size = !e.refs.empty() ? n * TypeBytes(e.type)
                      : e.numeric    ? static_cast<uint32_t>(e.nums.size()) *
                                        ((e.type == 5 || e.type == 10) ? 4 : TypeBytes(e.type))
                                     : static_cast<uint32_t>(e.bytes.size());
      if (size > 4) cursor = FreeSpot(cursor, size, fixed) + size;
    }
  for (const BlobDef& b : blobs_) {
    if (b.at) {
      p.blob.push_back(*b.at);
    } else {
      uint32_t size = static_cast<uint32_t>(b.bytes.size());
      uint32_t at = FreeSpot(cursor, size, fixed);
      p.blob.push_back(at);
      cursor = at + size;
    }
  }
  return p;
}

Bytes TiffBuilder::Build() const {
  const Placed p = Layout();
  const size_t h = p.header_pos;
  Bytes file(h + 8, 0);
  if (prefix_) std::fill(file.begin(), file.begin() + 128, prefix_fill_);
  // The only place where the prefix length is added, so all other offsets stay relative to the
  // header. Gaps are filled with zeros.
  auto put = [&](uint32_t at, const Bytes& bytes) {
    if (file.size() < h + at + bytes.size()) file.resize(h + at + bytes.size(), 0);
    std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<long>(h + at));
  };

  Bytes head;
  std::string mark = mark_ ? *mark_ : (motorola_ ? "MM" : "II");
  head.push_back(static_cast<uint8_t>(mark[0]));
  head.push_back(static_cast<uint8_t>(mark[1]));
  Put16(head, magic_ ? *magic_ : 42);
  // An override changes only this pointer; the first directory is still written where Layout put
  // it.
  Put32(head, first_ifd_ ? *first_ifd_ : p.ifd.at(0));
  put(0, head);

  // Blobs without a fixed offset are left out because Layout put them behind the value areas.
  std::vector<Range> fixed{{0, 8}};
  for (size_t i = 0; i < dirs_.size(); ++i)
    fixed.push_back({p.ifd[i], p.ifd[i] + 6 + 12 * static_cast<uint32_t>(dirs_[i].entries.size())});
  for (size_t i = 0; i < blobs_.size(); ++i)
    if (blobs_[i].at) fixed.push_back({p.blob[i], p.blob[i] + static_cast<uint32_t>(blobs_[i].bytes.size())});
  // Same walk as Layout: directories not fixed come first.
  uint32_t cursor = 8;
  for (size_t i = 0; i < dirs_.size(); ++i)
    if (!dirs_[i].at) cursor = std::max(cursor, p.ifd[i] + 6 + 12 * static_cast<uint32_t>(dirs_[i].entries.size()));

  for (size_t i = 0; i < dirs_.size(); ++i) {
    const Dir& d = dirs_[i];
    Bytes dir;
    // An override changes the stored number only; all entries are still written.
    Put16(dir, d.count ? *d.count : static_cast<uint16_t>(d.entries.size()));
    for (const Ent& e : d.entries) {
      Put16(dir, e.tag);
      Put16(dir, e.type);
      Put32(dir, Count(e));
      if (e.raw_field) {
        Put32(dir, *e.raw_field);
      } else if (e.raw_bytes) {
        dir.insert(dir.end(), e.raw_bytes->begin(), e.raw_bytes->end());
      } else {
        Bytes value = Payload(e, p);
        // Short values sit at the start of the field: SHORT 40 gives 00 28 00 00 in Motorola
        // order.
        if (value.size() <= 4) {
          value.resize(4, 0);
          dir.insert(dir.end(), value.begin(), value.end());
        } else {
          uint32_t at = FreeSpot(cursor, static_cast<uint32_t>(value.size()), fixed);
          put(at, value);
          cursor = at + static_cast<uint32_t>(value.size());
          Put32(dir, at);
        }
      }
    }
    Put32(dir, d.next ? *d.next : (i + 1 < dirs_.size() ? p.ifd[i + 1] : 0));
    put(p.ifd[i], dir);
  }
  // Blobs are written last, so one fixed on top of the header or a fixed directory overwrites
  // those bytes.
  for (size_t i = 0; i < blobs_.size(); ++i) put(p.blob[i], blobs_[i].bytes);
  file.insert(file.end(), tail_.begin(), tail_.end());
  // Comes after the tail, so appended bytes can be cut as well; a limit beyond the end adds
  // nothing.
  if (truncate_ && *truncate_ < file.size()) file.resize(*truncate_);
  return file;
}

TempTiff::TempTiff(const TiffBuilder& b, const std::string& name) : TempTiff(b.Build(), name) {}

TempTiff::TempTiff(const Bytes& bytes, const std::string& name) {
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/karuvis-test-XXXXXX";
  // mkdtemp replaces the X's in place and needs a writable, NUL-terminated buffer.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = buf.data();
  path_ = dir_ + "/" + name;
  std::ofstream out(path_, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path_);
}

TempTiff::~TempTiff() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

Bytes TempTiff::Read() const {
  std::ifstream in(path_, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
