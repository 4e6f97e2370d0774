// Strip reading: the strip memory modes (StripMode), the byte source and
// sink every decoder goes through, and the decoders' entry points. The reader's state is library-wide (g_lib.strip) and belongs to the
// image last given to PrepareStrips.
#pragma once
#include <cstdint>

#include "tiff/decode/strip_table.h"   // PrepareStrips
#include "tiff/tiffimg.h"


// Largest decoded row we accept: 65535 pixels of 8 bytes. Wider rows (only
// possible with many extra samples) are refused before any row is fetched.
constexpr uint32_t kMaxRowBytes = 65535u * 8u;

// Row geometry of a classified image: bytes_per_pixel and bytes_per_row into
// strip_info. -1 (nothing changed) for a class that is not prepared (0, 14,
// 15) or a row that does not fit in 32 bits. A load refuses rows longer than
// kMaxRowBytes, and empty images, earlier (PickRowConverter).
int16_t RowGeometry(TIFFIMG* img);
// Pure form of the above, for callers that only ask.
int16_t ComputeRowGeometry(const TIFFIMG* img, uint32_t* bytes_per_pixel, uint32_t* bytes_per_row);

// Strip memory for one decoded strip (in-memory mode), one row (direct mode),
// or null: temp-file mode, or the broken mode ReadStrip reports. Fixes the
// load's StripMode.
uint8_t* AllocStripMemory(TIFFIMG* img);
// Reads strip `index` and decodes it into strip memory or the temp file.
int16_t ReadStrip(TIFFIMG* img, uint16_t index, uint8_t* strip_memory);
// The next decoded row of the current strip (bytes_per_row bytes), or null.
uint8_t* FetchRow(TIFFIMG* img, uint16_t row, uint8_t* strip_memory);
// Frees strip memory and, in temp-file mode, everything of the temp file.
void ReleaseStripMemory(uint8_t* strip_memory);

// ---- For the decoders ---------------------------------------------------

// Byte source: the next stored byte of the strip. Past the strip's stored
// bytes it hands out 0 and counts them in past_end.
uint8_t NextByteSlow(StripCodec& c);
inline uint8_t NextByte(StripCodec& c) {
  if (c.read_ptr < c.read_end) return *c.read_ptr++;
  return NextByteSlow(c);
}

// Byte sink. The room is [write_ptr, write_end); when it is used up the
// variant in put_byte either drops the byte (strip memory holds exactly
// rows_per_strip rows) or writes the block to the temp file.
inline void PutByte(StripCodec& c, uint8_t b) {
  if (c.write_ptr < c.write_end) {
    *c.write_ptr++ = b;
    return;
  }
  c.put_byte(c, b);
}
// Bulk forms with the same bounds (no per-byte calls on the hot paths).
void PutBytes(StripCodec& c, const uint8_t* src, uint32_t n);
void PutRun(StripCodec& c, uint8_t value, uint32_t n);
// True once the strip's decoded size has been reached: nothing more is kept.
bool SinkFull(const StripCodec& c);
// Writes the pending temp-file block; -1 when it was not written.
int16_t FlushTempWrite(StripCodec& c);

// Source and sink on memory: n stored bytes at in; `size` decoded bytes at
// out (the surplus dropped). With these a codec runs on a byte span alone.
void BeginSpanSource(StripCodec& c, const uint8_t* in, uint32_t n);
void BeginMemorySink(StripCodec& c, uint8_t* out, uint64_t size);

// The decoders, from the codec's source into its sink; byte_count is the
// strip's stored size. 0, or -1 for a strip that cannot be decoded (with
// the reason kept in the codec's reports).
int16_t CopyUncompressed(StripCodec& c, uint32_t byte_count);
int16_t DecodePackBits(StripCodec& c, uint32_t byte_count);
void* NewLzwTable();                       // null when it cannot be had
int16_t DecodeLzw(StripCodec& c);          // needs c.lzw_table

// A stretch of an LZW strip between Clear codes: its codes take the file's
// bits [first_bit, end_bit) (file offsets in bits, the Clear codes before
// it excluded), and decode to `size` bytes at offset `out` of the strip.
// Decoded on its own (DecodeLzwPiece), it gives exactly those bytes.
struct LzwSegment {
  uint64_t first_bit;
  uint64_t end_bit;
  uint64_t out;
  uint64_t size;
};
using LzwSegmentFn = bool (*)(void* ctx, const LzwSegment& segment);
constexpr int16_t kScanStopped = 1;
// Walks the strip at the codec's source (begun at file offset stored_at) as
// DecodeLzw would decode it into `need` bytes, writing nothing: DecodeLzw's
// result (0, or -1 with its report kept), the decoded size in *decoded, and
// every segment of at least one byte handed to `segment` in order.
// kScanStopped when `segment` returned false. no_lanes: codes taken one at
// a time even where the processor has vector lanes (the result is the same).
int16_t ScanLzw(StripCodec& c, uint64_t stored_at, uint64_t need, LzwSegmentFn segment, void* ctx,
                uint64_t* decoded, bool no_lanes = false);
// A piece from inside one Run: `size` bytes of it from its byte `skip` on
// (the Run's codes from its start at `in`, as for DecodeLzwPiece). The codes
// before the piece only build the table. 0, or -1 as DecodeLzwPiece.
int16_t DecodeLzwPieceFrom(StripCodec& c, const uint8_t* in, uint32_t n, uint32_t skip_bits, uint64_t skip,
                           uint8_t* out, uint64_t size);
// One Run of the walk on its own: from start_bit (a strip's start, or just
// after a Clear code) to the next Clear code or wherever the walk of the
// whole strip would stop, with `need` bytes of the strip still to come. The
// stored bytes are the n at `in`, file offset in_at; stored_end: they end
// where the strip's do. Walked from the right place, it is exactly that
// part of ScanLzw (kUnknown: it needed bytes past the span).
struct LzwRun {
  enum End : uint16_t { kCleared, kEnded, kDamaged, kUnknown } end;
  bool has_segment;      // segment holds its bytes (at least one)
  LzwSegment segment;    // out counted from the Run's start
  uint64_t size;         // bytes counted, cut at need
  uint64_t next_bit;     // kCleared: where the next Run starts
  uint32_t codes;        // the table's next free code at the end (the codes it read)
};
void WalkLzwRun(const uint8_t* in, uint32_t n, uint64_t in_at, bool stored_end, uint64_t start_bit, uint64_t need,
                LzwRun* run, bool no_lanes = false);
// Consecutive segments decoded from the n stored bytes at `in`, whose first
// skip_bits bits precede the first code, into exactly `size` bytes at out.
// 0, or -1 when they do not decode to that (the file changed under us);
// the bytes past what was decoded are then not the caller's to use.
int16_t DecodeLzwPiece(StripCodec& c, const uint8_t* in, uint32_t n, uint32_t skip_bits, uint8_t* out,
                       uint64_t size);
// The check of a strip's codes alone, span by span from its start: the
// decoder's codes and table growth without their strings. kClean: no code
// up to the End (or where the stored bytes end) is other than Clear, End, a
// string or the next one to be defined, so no decode of the strip fails,
// whatever its rows; kBad: one is (the walk then tells what a decode makes
// of it); kMore: the span is checked up to `bit`, where the next one starts.
struct LzwCheck {
  enum Verdict : uint16_t { kMore, kClean, kBad } verdict;
  uint64_t bit;           // file offset, in bits, of the next code
  uint32_t next_free;     // the table's next free code; 0: a Run's first code comes next
  uint64_t run_bit;       // where the current Run began
  uint64_t longest_run;   // bits of the longest Run so far (its Clear code included)
  bool no_lanes;          // codes taken in scalar groups even where the processor has vector lanes
  uint64_t stop_bit;      // not 0: stop (kMore, bit there) when a Run begins at stop_bit or past it
  uint32_t run_codes;     // the table's next free code where the last Run ended
};
// Checks the n stored bytes at `in` (file offset in_at; stored_end: the
// strip's bytes end with them) from state->bit on; a span short of the
// strip's end holds at least 48 bytes from there. Begin with bit and
// run_bit at the strip's first bit (or where a Run begins), next_free 0
// and longest_run 0.
void CheckLzwSpan(const uint8_t* in, uint32_t n, uint64_t in_at, bool stored_end, LzwCheck* state);
// Runs of a strip decoded into a block of `room` bytes at out, from the
// stored bytes [in, in + n) at file offset in_at, stored_end as above.
// kFull: the block is full inside the Run that began at run_bit, after
// run_written of its bytes; kAtRun: stopped where the Run at run_bit begins
// (DecodeLzwRuns: enough written, or fewer than `reserve` stored bytes
// are left in the span);
// kEnded: the strip ends (End, or its stored bytes); kFailed: a code the
// check did not see, or the span ended inside a Run.
struct LzwBlock {
  enum End : uint16_t { kFull, kAtRun, kEnded, kFailed } end;
  uint64_t written;       // bytes written at out
  uint64_t run_bit;
  uint64_t run_written;
};
// Whole Runs from the one at start_bit on (c.lzw_table its table), until
// `soft` bytes or more are written, or a Run begins at stop_bit or past it
// (kAtRun).
void DecodeLzwRuns(StripCodec& c, const uint8_t* in, uint32_t n, uint64_t in_at, bool stored_end, uint64_t start_bit,
                   uint32_t reserve, uint64_t soft, uint8_t* out, uint64_t room, LzwBlock* block,
                   uint64_t stop_bit = UINT64_MAX);
// The Run at run_bit from its byte `skip` on (the codes before only build
// the table), up to its end.
void DecodeLzwRunRest(StripCodec& c, const uint8_t* in, uint32_t n, uint64_t in_at, bool stored_end, uint64_t run_bit,
                      uint64_t skip, uint8_t* out, uint64_t room, LzwBlock* block);
int16_t BuildCodeTables(TIFFIMG* img);     // the CCITT tables, shared by every decode
int16_t DecodeModifiedHuffman(StripCodec& c, uint32_t byte_count);
int16_t DecodeGroup3(StripCodec& c, uint32_t byte_count);
// The decoder of `compression` (0 or 1 and unknown values: a copy).
int16_t RunDecoder(StripCodec& c, uint16_t compression, uint32_t byte_count);
// The same without the --decode=all path: the image's own decoder.
int16_t RunOriginalDecoder(StripCodec& c, uint16_t compression, uint32_t byte_count);
