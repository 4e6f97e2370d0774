// Strip reading: strip memory, the strip temp file, the byte source and sink
// of the decoders, and row fetching in the three memory modes.
//
// Bounds kept here, whatever the file declares:
// - the byte source never reads outside strip_buffer / the window, and never
//   hands out more than the strip's stored bytes; past them it gives 0 and
//   counts (past_end), so decoders can stop instead of spinning;
// - the sink keeps at most rows_per_strip x bytes_per_row bytes per strip,
//   in memory and in the temp file alike; the surplus is dropped;
// - rows longer than the 20480-byte chunk are read one row per chunk.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/console.h"
#include "os/files.h"
#include "tiff/alloc.h"
#include "tiff/classify.h"
#include "tiff/decode/strips.h"
#include "tiff/errors.h"
#include "tiff/messages.h"

namespace {

StripReader& S() { return g_lib.strip; }

// ---- Row geometry --------------------------------------------------------

}  // namespace

int16_t ComputeRowGeometry(const TIFFIMG* img, uint32_t* bytes_per_pixel, uint32_t* bytes_per_row) {
  const uint64_t w = img->image_width;
  const uint64_t spp = img->samples_per_pixel;
  const uint64_t bps = img->bits_per_sample;
  uint64_t bpp = 1, bpr = 0;
  switch (img->tiff_class) {
    case kClassB:
    case kClassP1: bpr = (w + 7) / 8; break;
    case kClassG2:
    case kClassP2: bpr = (w + 3) / 4; break;
    case kClassG4:
    case kClassP4:
    case kClassTowns16: bpr = (w + 1) / 2; break;
    case kClassG8:
    case kClassP8:
    case kClassS:
      if (spp == 0) return -1;
      bpp = spp;
      bpr = spp * w;
      break;
    case kClassTowns256: bpr = w; break;
    case kClassTowns32K: bpp = 2; bpr = 2 * w; break;
    case kClassR:
      if (spp == 0 || bps == 0) return -1;
      bpp = (spp * bps + 7) / 8;
      // 4-bit RGB is packed: 12 bits for three samples, 16 for four.
      bpr = bps == 4 ? (w * spp * 4 + 7) / 8 : bpp * w;
      break;
    default: return -1;
  }
  if (bpr > UINT32_MAX || bpp > UINT32_MAX) return -1;
  *bytes_per_pixel = static_cast<uint32_t>(bpp);
  *bytes_per_row = static_cast<uint32_t>(bpr);
  return 0;
}

int16_t RowGeometry(TIFFIMG* img) {
  uint32_t bpp = 0, bpr = 0;
  if (!img->strip_info || ComputeRowGeometry(img, &bpp, &bpr) != 0) return -1;
  img->strip_info->bytes_per_pixel = bpp;
  img->strip_info->bytes_per_row = bpr;
  return 0;
}

namespace {

// ---- Strip temp file -----------------------------------------------------

void CloseTempFile() {
  StripReader& s = S();
  if (!s.temp_open) return;
  close(s.temp_fd);
  RemoveTempFile(s.temp_path);
  s.temp_open = 0;
}

// Creates the temp file (see CreateStripTempFile: exclusive, a random name,
// removed on every way out). 0 or -1.
int16_t CreateTempFile() {
  StripReader& s = S();
  const int fd = CreateStripTempFile(s.temp_path, sizeof s.temp_path);
  if (fd < 0) return -1;
  s.temp_fd = fd;
  s.temp_open = 1;
  return 0;
}

// Is there room for `need` bytes? Reserves and gives back the space without
// writing it; where the file system cannot reserve, asks for its free space.
bool TempSpaceAvailable(uint64_t need) {
  StripReader& s = S();
  if (need == 0) return true;
  if (need > static_cast<uint64_t>(INT64_MAX)) return false;
  if (fallocate(s.temp_fd, 0, 0, static_cast<off_t>(need)) == 0) {
    bool ok = ftruncate(s.temp_fd, 0) == 0;
    return ok;
  }
  if (errno != EOPNOTSUPP && errno != ENOSYS) return false;
  struct statvfs fs;
  if (fstatvfs(s.temp_fd, &fs) != 0) return false;
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize >= need;
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// pread that retries interrupted and partial reads; -1 on error, else bytes
// read (fewer only at the end of the file).
ssize_t ReadAt(int fd, uint8_t* p, size_t n, uint64_t pos) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd, p + got, n - got, static_cast<off_t>(pos + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// ---- Byte sink variants --------------------------------------------------

uint64_t StripNeed(const TIFFIMG* img) {
  return static_cast<uint64_t>(img->strip_info->bytes_per_row) * img->rows_per_strip;
}

// Strip memory is full: the surplus of a damaged strip is dropped.
void DropByte(uint8_t) {}

// Writes the bytes of the current temp-file block and empties it; returns
// how many there were.
size_t WriteTempBlock() {
  StripReader& s = S();
  uint8_t* home = s.current->strip_info->temp_write_buffer;
  size_t pending = static_cast<size_t>(s.write_ptr - home);
  if (pending && !WriteAll(s.temp_fd, home, pending)) s.sink_error = 1;
  s.write_ptr = home;
  s.temp_pending = 0;
  return pending;
}

// Writes the pending block and opens the next one (at most sink_left bytes).
void TempNextBlock() {
  StripReader& s = S();
  s.sink_block_start += WriteTempBlock();
  uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(s.temp_capacity, s.sink_left));
  s.sink_left -= len;
  s.write_end = s.write_ptr + len;
}

void TempPutByte(uint8_t b) {
  StripReader& s = S();
  if (s.write_ptr >= s.write_end) {
    if (s.sink_left == 0) return;   // the strip's rows are complete
    TempNextBlock();
  }
  *s.write_ptr++ = b;
}

bool Prepared(const TIFFIMG* img) {
  const StripInfo* si = img ? img->strip_info : nullptr;
  return si && si->strip_table && si->strip_buffer && si->bytes_per_row != 0 &&
         S().current == img && S().buffer_size != 0;
}

}  // namespace

// ---- Public: the sink ----------------------------------------------------

void BeginSink(uint8_t* strip_memory) {
  StripReader& s = S();
  TIFFIMG* img = s.current;
  uint64_t need = StripNeed(img);
  s.sink_error = 0;
  s.temp_pending = 0;
  if (strip_memory) {
    s.write_ptr = strip_memory;
    s.write_end = strip_memory + need;   // need <= 65535 in this mode
    s.sink_home = strip_memory;
    s.sink_block_start = 0;
    s.sink_left = 0;
    s.put_byte = DropByte;
  } else {
    uint8_t* home = img->strip_info->temp_write_buffer;
    s.sink_left = need;
    s.write_ptr = home;
    s.write_end = home;
    s.sink_home = home;
    s.sink_block_start = 0;
    s.put_byte = TempPutByte;
    TempNextBlock();
  }
}

void SinkFullSlow(uint8_t b) { S().put_byte(b); }

namespace {

// n bytes into the sink a block at a time, moving to the next block when one
// is full; store(dst, k) writes k of them. Stops once the sink is used up.
template <typename Store>
inline __attribute__((always_inline)) void PutBlocks(uint32_t n, Store store) {
  StripReader& s = S();
  while (n > 0) {
    if (s.write_ptr >= s.write_end) {
      if (s.sink_left == 0) return;
      TempNextBlock();
    }
    uint32_t room = static_cast<uint32_t>(s.write_end - s.write_ptr);
    uint32_t k = std::min(room, n);
    store(s.write_ptr, k);
    s.write_ptr += k;
    n -= k;
  }
}

}  // namespace

void PutBytes(const uint8_t* src, uint32_t n) {
  PutBlocks(n, [&src](uint8_t* dst, uint32_t k) {
    std::memcpy(dst, src, k);
    src += k;
  });
}

void PutRun(uint8_t value, uint32_t n) {
  PutBlocks(n, [value](uint8_t* dst, uint32_t k) { std::memset(dst, value, k); });
}

bool SinkFull() {
  const StripReader& s = g_lib.strip;
  return s.write_ptr >= s.write_end && s.sink_left == 0;
}

int16_t FlushTempWrite() {
  WriteTempBlock();
  return S().sink_error ? -1 : 0;
}

// ---- Public: the source --------------------------------------------------

uint8_t NextByteSlow() {
  StripReader& s = S();
  if (s.windowed && s.stored_left > 0) {
    uint32_t n = std::min({s.stored_left, kWindowSize, s.buffer_size});
    ssize_t got = ReadAt(s.read_fd, s.window, n, s.file_pos);
    if (got > 0) {
      s.file_pos += static_cast<uint64_t>(got);
      s.stored_left = got < static_cast<ssize_t>(n) ? 0 : s.stored_left - static_cast<uint32_t>(got);
      s.window_remaining = static_cast<uint32_t>(got);
      s.read_ptr = s.window;
      s.read_end = s.window + got;
      s.window_remaining--;
      return *s.read_ptr++;
    }
    s.stored_left = 0;   // the file ends inside the strip
  }
  if (s.past_end != UINT32_MAX) s.past_end++;
  return 0;
}

// ---- Public: strip memory ------------------------------------------------

uint8_t* AllocStripMemory(TIFFIMG* img) {
  StripReader& s = S();
  s.temp_row_buffer = nullptr;
  s.temp_pending = 0;
  std::memset(s.temp_path, 0, sizeof s.temp_path);
  s.broken = 0;
  if (!img || !img->strip_info) {
    s.broken = 1;
    return nullptr;
  }
  StripInfo* si = img->strip_info;
  const uint32_t bpr = si->bytes_per_row;
  const bool direct = si->direct_read == 1;
  const uint64_t need = direct ? bpr : static_cast<uint64_t>(bpr) * img->rows_per_strip;
  if (g_lib.info_level != 0) {
    ConPrintf(stdout, "Need strip memory %lu AllocLimit %lu\n", static_cast<unsigned long>(need),
              static_cast<unsigned long>(kAllocLimit));
  }
  if (bpr == 0) return nullptr;   // not prepared: ReadStrip fails without a second report
  // Direct mode always gets its one row, even a row beyond AllocLimit.
  if (direct || need <= kAllocLimit) {
    if (uint8_t* mem = static_cast<uint8_t*>(MxAlloc(static_cast<size_t>(need)))) return mem;
    if (direct) {
      s.broken = 1;
      return nullptr;
    }
  }
  // Temp-file mode.
  s.temp_row_buffer = static_cast<uint8_t*>(MxAlloc(bpr));
  if (!s.temp_row_buffer) s.broken = 1;
  if (!s.broken) {
    si->temp_write_size = static_cast<uint16_t>(kWindowSize);
    if (!si->temp_write_buffer) si->temp_write_buffer = static_cast<uint8_t*>(MxAlloc(kWindowSize));
    if (!si->temp_write_buffer) s.broken = 1;
    s.temp_capacity = kWindowSize;
  }
  if (!s.broken) {
    if (CreateTempFile() != 0) {
      s.broken = 1;
    } else if (!TempSpaceAvailable(need)) {
      CloseTempFile();
      s.broken = 1;
    }
  }
  return nullptr;
}

void ReleaseStripMemory(uint8_t* strip_memory) {
  StripReader& s = S();
  MxFree(strip_memory);
  if (s.temp_row_buffer) {
    MxFree(s.temp_row_buffer);
    s.temp_row_buffer = nullptr;
  }
  CloseTempFile();
  MxFree(s.chunk_buffer);
  s.chunk_buffer = nullptr;
  s.chunk_size = 0;
}

// ---- Public: reading a strip ---------------------------------------------

int16_t CopyUncompressed(uint8_t* strip_memory, uint32_t byte_count) {
  StripReader& s = S();
  BeginSink(strip_memory);
  // Whole runs of the buffered bytes at a time; the source's bounds still hold.
  while (byte_count > 0 && !SinkFull()) {
    if (s.read_ptr >= s.read_end) {
      uint8_t b = NextByteSlow();
      if (s.past_end) break;   // nothing more stored: the rest stays as it was
      PutByte(b);
      --byte_count;
      continue;
    }
    uint32_t k = static_cast<uint32_t>(std::min<ptrdiff_t>(s.read_end - s.read_ptr, byte_count));
    PutBytes(s.read_ptr, k);
    s.read_ptr += k;
    byte_count -= k;
  }
  return 0;
}

int16_t ReadStrip(TIFFIMG* img, uint16_t index, uint8_t* strip_memory) {
  StripReader& s = S();
  if (s.broken) {
    ReportError(kMsgNoStripBuffer);
    return -1;
  }
  if (!Prepared(img)) return -1;
  StripInfo* si = img->strip_info;
  if (img->open_mode & 2) return 0;
  const bool direct = si->direct_read == 1;
  if (direct) {
    if (!strip_memory) return -1;
    s.file_pos = img->strip_offset;
    s.refill = 1;
    return 0;
  }
  if (!strip_memory) {
    // A fresh, empty temp file for this strip.
    if (!s.temp_open || ftruncate(s.temp_fd, 0) != 0 || lseek(s.temp_fd, 0, SEEK_SET) != 0) return -1;
  }
  // PrepareStrips gives every strip the image claims an entry.
  uint32_t entries = s.table_entries ? s.table_entries : img->strip_count;
  if (index >= entries) return -1;
  const StripEntry entry = si->strip_table[index];

  s.past_end = 0;
  const bool copied = img->compression != 2 && img->compression != 3 && img->compression != 5 &&
                      img->compression != 32773;
  if (copied && strip_memory) {
    // An uncompressed strip held in memory: its stored bytes go straight
    // into strip memory, as far as its rows reach (what the byte-by-byte
    // copy would keep), without the detour through strip_buffer.
    const uint64_t need = StripNeed(img);
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(entry.byte_count, need));
    ssize_t got = ReadAt(s.read_fd, strip_memory, n, entry.offset);
    if (got < 0) return -1;
    // Rows the file does not hold read as zero, not as the previous strip's.
    std::memset(strip_memory + got, 0, static_cast<size_t>(need - static_cast<uint64_t>(got)));
    return 0;
  }
  uint8_t* buf = si->strip_buffer;
  if (s.windowed) {
    s.window = buf;
    s.file_pos = entry.offset;
    s.stored_left = entry.byte_count;
    s.read_ptr = s.read_end = buf;
    s.window_remaining = 0;
    // The first window is filled on the first byte asked for.
    if (s.stored_left > 0) {
      uint32_t n = std::min({s.stored_left, kWindowSize, s.buffer_size});
      ssize_t got = ReadAt(s.read_fd, buf, n, s.file_pos);
      if (got < 0) return -1;
      s.file_pos += static_cast<uint64_t>(got);
      s.stored_left = got < static_cast<ssize_t>(n) ? 0 : s.stored_left - static_cast<uint32_t>(got);
      s.window_remaining = static_cast<uint32_t>(got);
      s.read_end = buf + got;
    }
  } else {
    uint32_t n = std::min(entry.byte_count, s.buffer_size);
    ssize_t got = ReadAt(s.read_fd, buf, n, entry.offset);
    if (got < 0) return -1;
    s.stored_left = 0;
    s.read_ptr = buf;
    s.read_end = buf + got;
  }

  int16_t result = 0;
  switch (img->compression) {
    case 2:
    case 3:
      if (!g_lib.ccitt_white_table && BuildCodeTables(img) != 0) return -1;
      result = img->compression == 2 ? DecodeModifiedHuffman(strip_memory, entry.byte_count)
                                     : DecodeGroup3(strip_memory, entry.byte_count);
      break;
    case 5:
      if (!g_lib.lzw_table && AllocLzwTable() != 0) return -1;
      result = DecodeLzw(strip_memory);
      break;
    case 32773: result = DecodePackBits(strip_memory, entry.byte_count); break;
    default: result = CopyUncompressed(strip_memory, entry.byte_count); break;
  }
  if (strip_memory) {
    // A strip that ends early (cut short or damaged) leaves its missing rows
    // zero, not the previous strip's bytes. (Temp-file rows read back short
    // are zero-filled in FetchRow.)
    StripReader& t = S();
    if (t.write_ptr >= strip_memory && t.write_ptr < t.write_end)
      std::memset(t.write_ptr, 0, static_cast<size_t>(t.write_end - t.write_ptr));
  } else if (FlushTempWrite() != 0) {
    result = -1;
  }
  return result;
}

// ---- Public: fetching rows -----------------------------------------------

uint8_t* FetchRow(TIFFIMG* img, uint16_t row, uint8_t* strip_memory) {
  StripReader& s = S();
  if (!img || !img->strip_info) return nullptr;
  StripInfo* si = img->strip_info;
  const bool direct = si->direct_read == 1;
  if (img->open_mode & 2) return direct ? strip_memory : nullptr;
  const uint32_t bpr = si->bytes_per_row;
  if (!Prepared(img)) return nullptr;

  if (strip_memory && !direct) {
    uint64_t end = (static_cast<uint64_t>(row) + 1) * bpr;
    if (end > StripNeed(img)) return nullptr;
    return strip_memory + static_cast<size_t>(row) * bpr;
  }

  uint8_t* deliver;
  uint8_t* chunk;
  int fd;
  if (direct) {
    if (!strip_memory) return nullptr;
    deliver = strip_memory;
    chunk = si->strip_buffer;
    uint32_t rpc = std::max<uint32_t>(1, kWindowSize / bpr);
    if (static_cast<uint64_t>(rpc) * bpr > s.buffer_size) rpc = s.buffer_size / bpr;
    if (rpc == 0) return nullptr;
    s.rows_per_chunk = rpc;
    fd = s.read_fd;
  } else {
    if (s.broken || !s.temp_open || !s.temp_row_buffer) return nullptr;
    deliver = s.temp_row_buffer;
    if (row == 0) {
      uint32_t rpc = std::max<uint32_t>(1, kWindowSize / bpr);
      uint32_t size = rpc * bpr;   // <= max(20480, kMaxRowBytes)
      if (!s.chunk_buffer || s.chunk_size != size) {
        MxFree(s.chunk_buffer);
        s.chunk_size = 0;
        s.chunk_buffer = static_cast<uint8_t*>(MxAlloc(size));
        if (!s.chunk_buffer) return nullptr;
        s.chunk_size = size;
      }
      s.rows_per_chunk = rpc;
      s.file_pos = 0;   // reading the temp file back from its start
      s.refill = 1;
    }
    if (!s.chunk_buffer) return nullptr;
    chunk = s.chunk_buffer;
    fd = s.temp_fd;
  }

  if (s.refill) {
    size_t want = static_cast<size_t>(s.rows_per_chunk) * bpr;
    ssize_t got = ReadAt(fd, chunk, want, s.file_pos);
    if (got < 0) return nullptr;
    // Rows the file does not hold read as zero, not as the previous chunk.
    if (static_cast<size_t>(got) < want) std::memset(chunk + got, 0, want - static_cast<size_t>(got));
    s.file_pos += static_cast<uint64_t>(got);
    s.chunk_row = 0;
    s.refill = 0;
  }
  std::memcpy(deliver, chunk + static_cast<size_t>(s.chunk_row) * bpr, bpr);
  if (++s.chunk_row >= s.rows_per_chunk) s.refill = 1;
  return deliver;
}
