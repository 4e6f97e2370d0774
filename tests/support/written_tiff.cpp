/*
 * Parses a TIFF file from disk into plain fields that a test can compare, and provides a scratch
 * directory to write such files in. ReadWrittenTiff loads all bytes, settles the byte order, and
 * then reads the header and first directory through U16 and U32, which depend on that order.
 * Values outside the entries are not followed; they remain reachable through the kept bytes.
 */
#include "support/written_tiff.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

// A file that can't be opened gives an empty vector, which ReadWrittenTiff reports as shorter than
// a header.
std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

uint16_t WrittenTiff::U16(uint32_t at) const {
  // A read past the end gives all ones, which looks the same as a stored 0xFFFF.
  if (at + 2 > bytes.size()) return 0xFFFF;
  return motorola ? static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1])
                  : static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

uint32_t WrittenTiff::U32(uint32_t at) const {
  if (at + 4 > bytes.size()) return 0xFFFFFFFF;
  return motorola ? static_cast<uint32_t>(U16(at)) << 16 | U16(at + 2)
                  : U16(at) | static_cast<uint32_t>(U16(at + 2)) << 16;
}

// Returns the first match, or null. The pointer goes into entries and is valid only while that
// vector is unchanged.
const WrittenEntry* WrittenTiff::Find(uint16_t tag) const {
  for (const auto& e : entries)
    if (e.tag == tag) return &e;
  return nullptr;
}

std::vector<uint16_t> WrittenTiff::Tags() const {
  std::vector<uint16_t> tags;
  for (const auto& e : entries) tags.push_back(e.tag);
  return tags;
}

bool ReadWrittenTiff(const std::string& path, WrittenTiff* out, std::string* why) {
  auto fail = [&](const char* reason) {
    if (why) *why = reason;
    return false;
  };
  *out = WrittenTiff{};
  out->bytes = FileBytes(path);
  const auto& b = out->bytes;
  if (b.size() < 8) return fail("shorter than a header");
  if (b[0] == 'M' && b[1] == 'M') out->motorola = true;
  else if (!(b[0] == 'I' && b[1] == 'I')) return fail("no byte order mark");
  if (out->U16(2) != 42) return fail("no 42");
  out->ifd_offset = out->U32(4);
  const uint32_t at = out->ifd_offset;
  if (at == 0 || at + 2 > b.size()) return fail("directory offset outside the file");
  const uint16_t n = out->U16(at);
  // Checks count, entries and next link together (5 entries need 2 + 60 + 4 = 66 bytes), so the
  // copy of raw bytes below stays inside the buffer.
  if (at + 2 + 12u * n + 4 > b.size()) return fail("directory cut short");
  for (uint16_t i = 0; i < n; ++i) {
    const uint32_t e = at + 2 + 12u * i;
    // For SHORT 40 in Motorola order, raw is 00 28 00 00 and field is 0x00280000, not 40.
    WrittenEntry entry{out->U16(e), out->U16(e + 2), out->U32(e + 4), out->U32(e + 8), {}};
    std::copy_n(b.begin() + e + 8, 4, entry.raw);
    out->entries.push_back(entry);
  }
  out->next_ifd = out->U32(at + 2 + 12u * n);
  return true;
}

WriteScratch::WriteScratch() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/karuvis-write-XXXXXX";
  // On failure path_ stays empty, which the destructor takes as nothing to remove.
  if (mkdtemp(templ.data())) path_ = templ;
}

WriteScratch::~WriteScratch() {
  if (path_.empty()) return;
  std::error_code ec;
  // A test may have taken away write permission, without which the contents could not be deleted.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> WriteScratch::Names() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(path_, ec))
    names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so sorting makes the list comparable.
  std::sort(names.begin(), names.end());
  return names;
}
