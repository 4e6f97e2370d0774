// Strip memory and its modes, reading a strip, and fetching its rows.
//
// The mode is fixed per load by AllocStripMemory (StripMode): direct (an
// uncompressed single strip, read from the file a chunk of rows at a time
// into a one-row buffer), in memory (a decoded strip of at most 65535
// bytes), temp file (larger strips, written to the strip temp file and read
// back a chunk at a time; those up to a megabyte are decoded into memory
// instead, the file made but not written; a larger LZW or PackBits strip is
// decoded piece by piece as its rows are fetched, strip_stream.cpp, a larger
// uncompressed one read from the file, and the file is made only for a strip
// that cannot be), or broken (the set-up failed).
//
// Rows longer than the 20480-byte chunk are read one row per chunk.
//
// With file maps on, the main thread takes stored bytes and uncompressed
// rows in place from the file's map (MappedBytes); bytes lost under it (the
// file shortened meanwhile) fail the load as a read error would, found after
// a decode, at the next ReadStrip or FetchRow, and at the load's last row.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "os/console.h"
#include "tiff/alloc.h"
#include "tiff/decode/modern_strip.h"
#include "tiff/decode/strip_io.h"
#include "tiff/decode/strip_pipeline.h"
#include "tiff/decode/strips.h"
#include "tiff/errors.h"
#include "tiff/messages.h"
#include "tiff/values.h"

namespace {

StripReader& Reader() { return g_lib.strip; }

uint64_t StripNeed(const TIFFIMG* img) {
  return static_cast<uint64_t>(img->strip_info->bytes_per_row) * img->rows_per_strip;
}

bool Prepared(const TIFFIMG* img) {
  const StripInfo* si = img ? img->strip_info : nullptr;
  return si && si->strip_table && si->strip_buffer && si->bytes_per_row != 0 &&
         Reader().current == img && Reader().buffer_size != 0;
}

// Temp-file mode: strips up to this size are decoded into memory of the
// reader's own (as large as a worker's slot) rather than through the file.
constexpr uint64_t kWholeStripLimit = 1u << 20;

// LZW strips too large for strip memory, and PackBits ones too large for
// the whole-strip memory, are decoded as their rows are fetched
// (strip_stream.cpp), and uncompressed ones read from the file as they are
// fetched: the temp file is made only for a strip that cannot be
// (OpenTempFileFor).
bool Streamable(const TIFFIMG* img) {
  if (!IsCompressed(img->compression)) return true;
  if (g_lib.modern.active) return false;
  return img->compression == kCompressionLzw ||
         (img->compression == kCompressionPackBits && StripNeed(img) > kWholeStripLimit);
}

// The temp file and its room for a strip of `need` bytes.
bool OpenTempFileFor(uint64_t need) {
  if (OpenStripTempFile() != 0) return false;
  if (!TempSpaceAvailable(need)) {
    CloseStripTempFile();
    return false;
  }
  return true;
}

// The rows of a large uncompressed strip are read from the file this many
// bytes at a time (at least one row): fewer reads, and the kernel copies
// into a buffer that still fits the core's second-level cache.
constexpr uint32_t kFileChunkSize = 512u << 10;

uint8_t* WholeStripMemory(uint64_t need) {
  StripReader& s = Reader();
  if (need > kWholeStripLimit) return nullptr;
  if (!s.whole_strip) s.whole_strip = static_cast<uint8_t*>(MxAlloc(static_cast<size_t>(need)));
  return s.whole_strip;
}

// The temp-file mode's buffers and (unless its strips are streamed) file;
// false when any of them is missing.
bool SetUpTempFile(const TIFFIMG* img, StripInfo* si, uint64_t need) {
  StripReader& s = Reader();
  s.temp_row_buffer = static_cast<uint8_t*>(MxAlloc(si->bytes_per_row));
  if (!s.temp_row_buffer) return false;
  si->temp_write_size = static_cast<uint16_t>(kWindowSize);
  if (!si->temp_write_buffer) si->temp_write_buffer = static_cast<uint8_t*>(MxAlloc(kWindowSize));
  if (!si->temp_write_buffer) return false;
  if (Streamable(img)) return true;
  return OpenTempFileFor(need);
}

}  // namespace

int16_t RunDecoder(StripCodec& c, uint16_t compression, uint32_t byte_count) {
  if (g_lib.modern.active) return DecodeModern(c, byte_count);
  return RunOriginalDecoder(c, compression, byte_count);
}

int16_t RunOriginalDecoder(StripCodec& c, uint16_t compression, uint32_t byte_count) {
  switch (compression) {
    case kCompressionCcittRle: return DecodeModifiedHuffman(c, byte_count);
    case kCompressionGroup3: return DecodeGroup3(c, byte_count);
    case kCompressionLzw: return DecodeLzw(c);
    case kCompressionPackBits: return DecodePackBits(c, byte_count);
    default: return CopyUncompressed(c, byte_count);
  }
}

int16_t PrepareDecoder(TIFFIMG* img) {
  switch (img->compression) {
    case kCompressionCcittRle:
    case kCompressionGroup3: return !g_lib.ccitt_white_table && BuildCodeTables(img) != 0 ? -1 : 0;
    case kCompressionLzw:
      if (!g_lib.lzw_table) g_lib.lzw_table = NewLzwTable();
      return g_lib.lzw_table ? 0 : -1;
    default: return 0;
  }
}

void SetCodecShape(StripCodec& c, const TIFFIMG* img) {
  c.width = img->image_width;
  c.bytes_per_row = img->strip_info->bytes_per_row;
  c.rows = img->rows_per_strip;
}

int16_t DecodeStripToMemory(StripCodec& c, uint16_t compression, const StripEntry& entry, uint8_t* in,
                            uint32_t in_size, bool windowed, uint8_t* out, uint64_t need) {
  if (!IsCompressed(compression)) {
    // An uncompressed strip goes straight into strip memory, as far as its
    // rows reach (what the byte-by-byte copy would keep), without the
    // detour through strip_buffer.
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(entry.byte_count, need));
    ssize_t got = ReadStored(c, out, n, entry.offset);
    if (got < 0 || MapDamaged(c)) return -1;
    // Rows the file does not hold read as zero, not as the previous strip's.
    std::memset(out + got, 0, static_cast<size_t>(need - static_cast<uint64_t>(got)));
    return 0;
  }
  // Small strips from the read-ahead, map or not: the kernel's copy leaves
  // them in the core's cache, where the decode takes them faster than from
  // a map, which also pays the page faults. Larger ones from the map when it
  // holds them, else read.
  const bool ahead = !windowed && c.ahead && std::min(entry.byte_count, in_size) <= c.ahead_size;
  if (!(c.map && !ahead && BeginMappedSource(c, entry, in_size, windowed) == 0) &&
      BeginSource(c, entry, in, in_size, windowed) != 0)
    return -1;
  BeginMemorySink(c, out, need);
  c.scratch_room = 1;   // cleared below as far as the decode did not reach
  int16_t result = RunDecoder(c, compression, entry.byte_count);
  if (MapDamaged(c)) {
    // Bytes lost under the decode: the read error, not what it made of zeros.
    c.report_count = 0;
    result = -1;
  }
  // A strip that ends early (cut short or damaged) leaves its missing rows
  // zero, not the previous strip's bytes.
  if (c.write_ptr >= out && c.write_ptr < c.write_end)
    std::memset(c.write_ptr, 0, static_cast<size_t>(c.write_end - c.write_ptr));
  return result;
}

namespace {

// The next chunk of rows from fd at file_pos, `available` bytes of which
// are the strip's; the rest reads as zero. The rows land in chunk
// (`capacity` bytes) at ReadSkew when there is room for that. Where the
// rows are (s.chunk_rows), or null on a read error.
uint8_t* RefillChunk(int fd, uint8_t* chunk, uint32_t capacity, uint32_t bpr, uint64_t available) {
  StripReader& s = Reader();
  const size_t want = static_cast<size_t>(s.rows_per_chunk) * bpr;
  // From the TIFF file's map, in place, when it holds the whole chunk.
  if (fd == s.read_fd && s.codec.map && available >= want) {
    uint64_t have = 0;
    const uint8_t* mapped = MappedBytes(s.codec, s.file_pos, want, &have);
    if (mapped && have == want) {
      s.file_pos += want;
      s.chunk_row = 0;
      s.refill = 0;
      s.chunk_rows = const_cast<uint8_t*>(mapped);   // read only, as every row handed out
      return s.chunk_rows;
    }
  }
  const size_t ask = static_cast<size_t>(std::min<uint64_t>(want, available));
  const size_t skew = ReadSkew(chunk, s.file_pos);
  uint8_t* rows = want + skew <= capacity ? chunk + skew : chunk;
  ssize_t got = ReadAt(fd, rows, ask, s.file_pos);
  if (got < 0) return nullptr;
  // Rows the file does not hold read as zero, not as the previous chunk.
  if (static_cast<size_t>(got) < want) std::memset(rows + got, 0, want - static_cast<size_t>(got));
  s.file_pos += static_cast<uint64_t>(got);
  s.chunk_row = 0;
  s.refill = 0;
  s.chunk_rows = rows;
  return rows;
}

}  // namespace

// ---- Strip memory --------------------------------------------------------

uint8_t* AllocStripMemory(TIFFIMG* img) {
  StripReader& s = Reader();
  s.temp_row_buffer = nullptr;
  std::memset(s.temp_path, 0, sizeof s.temp_path);
  s.mode = StripMode::kBroken;
  if (!img || !img->strip_info) return nullptr;
  StripInfo* si = img->strip_info;
  const uint32_t bpr = si->bytes_per_row;
  const bool direct = si->direct_read == 1;
  const uint64_t need = direct ? bpr : static_cast<uint64_t>(bpr) * img->rows_per_strip;
  if (g_lib.info_level != 0) {
    ConPrintf(stdout, "Need strip memory %lu AllocLimit %lu\n", static_cast<unsigned long>(need),
              static_cast<unsigned long>(kAllocLimit));
  }
  // Not prepared: ReadStrip fails without a report.
  if (bpr == 0) {
    s.mode = StripMode::kUnset;
    return nullptr;
  }
  s.rows_handed = 0;
  s.rows_to_hand = static_cast<uint32_t>(
      std::min<uint64_t>(img->image_length, static_cast<uint64_t>(img->strip_count) * img->rows_per_strip));
  if (!(img->open_mode & kOpenWrites)) {
    s.codec.fd = s.read_fd;
    BeginFileMap(s.codec);
  }
  // Direct mode always gets its one row, even a row beyond AllocLimit.
  if (direct || need <= kAllocLimit) {
    if (uint8_t* mem = static_cast<uint8_t*>(MxAlloc(static_cast<size_t>(need)))) {
      s.mode = direct ? StripMode::kDirect : StripMode::kInMemory;
      if (!direct && !s.windowed) BeginReadAhead(s.codec);
      return mem;
    }
    if (direct) return nullptr;
  }
  if (SetUpTempFile(img, si, need)) {
    s.mode = StripMode::kTempFile;
    if (!s.windowed) BeginReadAhead(s.codec);
  }
  return nullptr;
}

void ReleaseStripMemory(uint8_t* strip_memory) {
  StripReader& s = Reader();
  StopStripPipeline(s.pipeline);
  s.pipeline = nullptr;
  s.pipelined_rows = nullptr;
  s.stored_rows = nullptr;
  StopStripStream(s.stream);
  s.stream = nullptr;
  MxFree(strip_memory);
  MxFree(s.whole_strip);
  s.whole_strip = nullptr;
  s.whole_strip_held = 0;
  MxFree(s.temp_row_buffer);
  s.temp_row_buffer = nullptr;
  CloseStripTempFile();
  MxFree(s.chunk_buffer);
  s.chunk_buffer = nullptr;
  s.chunk_rows = nullptr;
  s.chunk_size = 0;
  EndReadAhead(s.codec);
  EndFileMap(s.codec);
}

// ---- Reading a strip -----------------------------------------------------

int16_t CopyUncompressed(StripCodec& c, uint32_t byte_count) {
  // Whole runs of the buffered bytes at a time; the source's bounds still hold.
  while (byte_count > 0 && !SinkFull(c)) {
    if (c.read_ptr >= c.read_end) {
      uint8_t b = NextByteSlow(c);
      if (c.past_end) break;   // nothing more stored: the rest stays as it was
      PutByte(c, b);
      --byte_count;
      continue;
    }
    uint32_t k = static_cast<uint32_t>(std::min<ptrdiff_t>(c.read_end - c.read_ptr, byte_count));
    PutBytes(c, c.read_ptr, k);
    c.read_ptr += k;
    byte_count -= k;
  }
  return 0;
}

int16_t ReadStrip(TIFFIMG* img, uint16_t index, uint8_t* strip_memory) {
  StripReader& s = Reader();
  if (s.mode == StripMode::kBroken) {
    ReportError(kMsgNoStripBuffer);
    return -1;
  }
  if (!Prepared(img)) return -1;
  if (img->open_mode & kOpenWrites) return 0;
  // Rows handed out from the map lost bytes under the reader: a read error.
  if (MapDamaged(s.codec)) return -1;
  switch (s.mode) {
    case StripMode::kDirect:
      if (!strip_memory) return -1;
      s.file_pos = img->strip_offset;
      s.refill = 1;
      // Its rows are read kFileChunkSize bytes at a time when that memory
      // can be had (window-sized chunks otherwise: the same rows).
      if (!s.chunk_buffer) {
        const uint32_t bpr = img->strip_info->bytes_per_row;
        const uint32_t rows = std::min(kFileChunkSize / bpr, img->rows_per_strip);
        const uint32_t size = std::max<uint32_t>(1, rows) * bpr;
        s.chunk_buffer = static_cast<uint8_t*>(MxAlloc(size + kReadAlignment));
        s.chunk_size = s.chunk_buffer ? size : 0;
      }
      return 0;
    case StripMode::kInMemory:
      if (!strip_memory) return -1;
      break;
    case StripMode::kTempFile:
      if (!s.temp_open && !Streamable(img)) return -1;
      break;
    default: return -1;
  }
  // PrepareStrips gives every strip the image claims an entry.
  uint32_t entries = s.table_entries ? s.table_entries : img->strip_count;
  if (index >= entries) return -1;
  const StripEntry entry = img->strip_info->strip_table[index];

  const bool in_memory = s.mode == StripMode::kInMemory;
  s.pipelined_rows = nullptr;
  s.stored_rows = nullptr;
  s.whole_strip_held = 0;
  StopStripStream(s.stream);
  s.stream = nullptr;
  s.rows_in_file = 0;
  // The workers start with the first strip asked for.
  if (index == 0 && !s.pipeline) s.pipeline = StartStripPipeline(img, StripNeed(img));
  if (s.pipeline) {
    // Decoded ahead: copied into strip memory, or (strips too large for it)
    // its rows fetched from the pipeline's slot instead of the temp file.
    const uint8_t* rows = nullptr;
    const int16_t taken = TakePipelinedStrip(s.pipeline, index, &rows);
    if (taken != kNotPipelined) {
      // Decoded ahead: its rows are fetched from the pipeline's slot.
      s.pipelined_rows = rows;
      return taken;
    }
  }
  if (IsCompressed(img->compression) && PrepareDecoder(img) != 0) return -1;
  StripCodec& c = s.codec;
  c.fd = s.read_fd;
  c.lzw_table = g_lib.lzw_table;
  SetCodecShape(c, img);
  c.strip_index = index;
  int16_t result;
  if (in_memory && !IsCompressed(img->compression) && entry.byte_count >= StripNeed(img)) {
    // Its rows are fetched where the read-ahead holds them, not copied.
    s.stored_rows = StoredInPlace(c, static_cast<uint32_t>(StripNeed(img)), entry.offset);
    if (s.stored_rows) return 0;
  }
  if (in_memory) {
    result = DecodeStripToMemory(c, img->compression, entry, img->strip_info->strip_buffer, s.buffer_size,
                                 s.windowed != 0, strip_memory, StripNeed(img));
  } else if (uint8_t* whole = WholeStripMemory(StripNeed(img))) {
    // Decoded into memory as a worker would decode it ahead: the temp file
    // stays as it was made, unwritten, and the rows are fetched from here.
    result = DecodeStripToMemory(c, img->compression, entry, img->strip_info->strip_buffer, s.buffer_size,
                                 s.windowed != 0, whole, StripNeed(img));
    s.whole_strip_held = 1;
  } else {
    if (BeginSource(c, entry, img->strip_info->strip_buffer, s.buffer_size, s.windowed != 0) != 0) return -1;
    if (!IsCompressed(img->compression)) {
      // Its rows are read from the file as they are fetched: the bytes a
      // copy would keep (stored, at most the strip's rows), the rest zero.
      s.rows_in_file = 1;
      s.rows_from = entry.offset;
      s.rows_end = entry.offset + std::min<uint64_t>(entry.byte_count, StripNeed(img));
      return 0;
    }
    if (Streamable(img)) {
      result = StartStripStream(c, img, entry, StripNeed(img), &s.stream);
      if (result != kNotStreamed) {
        SendCodecReports(c);
        return result;
      }
      // Through the temp file after all: made now, and the walk's reports
      // forgotten (the decode makes them again).
      c.report_count = 0;
      if (!s.temp_open && !OpenTempFileFor(StripNeed(img))) {
        s.mode = StripMode::kBroken;
        ReportError(kMsgNoStripBuffer);
        return -1;
      }
      if (BeginSource(c, entry, img->strip_info->strip_buffer, s.buffer_size, s.windowed != 0) != 0) return -1;
    }
    BeginTempSink(c, img->strip_info->temp_write_buffer, s.temp_fd, StripNeed(img));
    result = RunDecoder(c, img->compression, entry.byte_count);
    // Rows past the strip's length read as zero in FetchRow.
    if (FlushTempWrite(c) != 0) result = -1;
  }
  SendCodecReports(c);
  return result;
}

// ---- Fetching rows -------------------------------------------------------

namespace {

uint8_t* FetchRowAt(TIFFIMG* img, uint16_t row, uint8_t* strip_memory) {
  StripReader& s = Reader();
  if (!img || !img->strip_info) return nullptr;
  StripInfo* si = img->strip_info;
  if (img->open_mode & kOpenWrites) return si->direct_read == 1 ? strip_memory : nullptr;
  const uint32_t bpr = si->bytes_per_row;
  if (!Prepared(img)) return nullptr;

  switch (s.mode) {
    case StripMode::kInMemory: {
      if (!strip_memory) return nullptr;
      uint64_t end = (static_cast<uint64_t>(row) + 1) * bpr;
      if (end > StripNeed(img)) return nullptr;
      if (s.pipelined_rows) return const_cast<uint8_t*>(s.pipelined_rows) + static_cast<size_t>(row) * bpr;
      if (s.stored_rows) return const_cast<uint8_t*>(s.stored_rows) + static_cast<size_t>(row) * bpr;
      return strip_memory + static_cast<size_t>(row) * bpr;
    }
    case StripMode::kDirect: {
      if (!strip_memory) return nullptr;
      // Large chunks in a buffer of the reader's own (ReadStrip), else
      // window-sized ones in strip_buffer. The row is handed out where it
      // was read: it stays there until the next row is fetched.
      uint8_t* chunk = s.chunk_buffer;
      uint32_t rpc = s.chunk_size / bpr;
      uint32_t capacity = s.chunk_size + kReadAlignment;
      if (!chunk) {
        chunk = si->strip_buffer;
        rpc = std::max<uint32_t>(1, kWindowSize / bpr);
        if (static_cast<uint64_t>(rpc) * bpr > s.buffer_size) rpc = s.buffer_size / bpr;
        capacity = s.buffer_size;
      }
      if (rpc == 0) return nullptr;
      s.rows_per_chunk = rpc;
      if (s.refill && !RefillChunk(s.read_fd, chunk, capacity, bpr, UINT64_MAX)) return nullptr;
      strip_memory = s.chunk_rows + static_cast<size_t>(s.chunk_row) * bpr;
      break;
    }
    case StripMode::kTempFile: {
      if (s.stream) {
        if (!s.temp_row_buffer) return nullptr;
        uint64_t end = (static_cast<uint64_t>(row) + 1) * bpr;
        if (end > StripNeed(img)) return nullptr;
        const uint8_t* rows = StreamRow(s.stream, row, s.temp_row_buffer);
        // Decoded ahead: the load asks for the row converted ahead too
        // (ConvertedRowAhead).
        s.pipelined_rows = rows;
        return const_cast<uint8_t*>(rows);
      }
      if (s.pipelined_rows || s.whole_strip_held) {
        uint64_t end = (static_cast<uint64_t>(row) + 1) * bpr;
        if (end > StripNeed(img)) return nullptr;
        const uint8_t* rows = s.pipelined_rows ? s.pipelined_rows : s.whole_strip;
        return const_cast<uint8_t*>(rows) + static_cast<size_t>(row) * bpr;
      }
      const bool in_file = s.rows_in_file != 0;
      if ((!in_file && !s.temp_open) || !s.temp_row_buffer) return nullptr;
      if (row == 0) {
        // Rows read from the file come in larger chunks than those of the
        // temp file: one pread per 20480 bytes costs more than the copy.
        uint32_t rpc = std::max<uint32_t>(1, (in_file ? kFileChunkSize : kWindowSize) / bpr);
        uint32_t size = rpc * bpr;   // <= max(kFileChunkSize, kMaxRowBytes)
        if (!s.chunk_buffer || s.chunk_size != size) {
          MxFree(s.chunk_buffer);
          s.chunk_size = 0;
          s.chunk_buffer = static_cast<uint8_t*>(MxAlloc(size + kReadAlignment));
          if (!s.chunk_buffer) return nullptr;
          s.chunk_size = size;
        }
        s.rows_per_chunk = rpc;
        s.file_pos = in_file ? s.rows_from : 0;   // the strip in the file, or the temp file from its start
        s.refill = 1;
      }
      if (!s.chunk_buffer) return nullptr;
      const uint64_t end = in_file ? s.rows_end : s.codec.temp_length;
      const uint64_t left = end > s.file_pos ? end - s.file_pos : 0;
      if (s.refill &&
          !RefillChunk(in_file ? s.read_fd : s.temp_fd, s.chunk_buffer, s.chunk_size + kReadAlignment, bpr, left))
        return nullptr;
      strip_memory = s.chunk_rows + static_cast<size_t>(s.chunk_row) * bpr;
      break;
    }
    default: return nullptr;
  }
  if (++s.chunk_row >= s.rows_per_chunk) s.refill = 1;
  return strip_memory;
}

}  // namespace

// Rows taken from the map are read by the caller after they are handed
// out, so bytes lost under them are found when the next row is fetched or
// the next strip read; the load's last row is copied first (where the
// reader would deliver it) and checked at once.
uint8_t* FetchRow(TIFFIMG* img, uint16_t row, uint8_t* strip_memory) {
  StripReader& s = Reader();
  if (MapDamaged(s.codec)) return nullptr;
  uint8_t* raw = FetchRowAt(img, row, strip_memory);
  if (!raw || ++s.rows_handed < s.rows_to_hand || !InMappedWindow(s.codec, raw)) return raw;
  const uint32_t bpr = img->strip_info->bytes_per_row;
  uint8_t* own = s.mode == StripMode::kDirect     ? strip_memory
                 : s.mode == StripMode::kInMemory ? strip_memory + static_cast<size_t>(row) * bpr
                                                  : s.temp_row_buffer;
  if (!own) return nullptr;
  std::memcpy(own, raw, bpr);
  return MapDamaged(s.codec) ? nullptr : own;
}
