// The strip reader's parts, for one another: file reads and writes, the
// strip temp file, and starting the byte source and sink on a strip.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "os/file_map.h"
#include "tiff/tiffimg.h"
#include "tiff/values.h"

// pread that retries interrupted and partial reads; -1 on error, else bytes
// read (fewer only at the end of the file).
ssize_t ReadAt(int fd, uint8_t* p, size_t n, uint64_t pos);
// A read lands at its file position's offset within kReadAlignment bytes
// wherever the buffer has room for that: the kernel's copy from the page
// cache runs several times slower into memory whose cache lines are shifted
// against the file's. ReadSkew: where in `buffer` a read of pos starts.
constexpr uint32_t kReadAlignment = 64;
inline size_t ReadSkew(const uint8_t* buffer, uint64_t pos) {
  return static_cast<size_t>((pos - reinterpret_cast<uintptr_t>(buffer)) & (kReadAlignment - 1));
}
// pwrite of all n bytes at pos; false when they were not written.
bool WriteAllAt(int fd, const uint8_t* p, size_t n, uint64_t pos);

// The temp file of a load: created (0) or not (-1), closed and deleted, and
// whether the file system has room for `need` bytes of it.
int16_t OpenStripTempFile();
void CloseStripTempFile();
bool TempSpaceAvailable(uint64_t need);

// The source on a strip's stored bytes: read whole into `buffer`
// (`buffer_size` bytes), or the first window of them when windowed. 0, or
// -1 on a read error.
int16_t BeginSource(StripCodec& c, const StripEntry& entry, uint8_t* buffer, uint32_t buffer_size,
                    bool windowed);

// Read-ahead for the strips of one load that are read whole: a block of
// kReadAheadSize bytes for the codec (none when it cannot be had: then each
// strip is read on its own, as before), and its release.
constexpr uint32_t kReadAheadSize = 128 * 1024;
void BeginReadAhead(StripCodec& c);
void EndReadAhead(StripCodec& c);
// n stored bytes at offset copied to out, from the read-ahead when the codec
// has one: as ReadAt (bytes copied, fewer where the file ends; -1 on error).
ssize_t ReadStored(StripCodec& c, uint8_t* out, uint32_t n, uint64_t offset);
// The n stored bytes at offset where the read-ahead holds them (read into it
// when they are not held), valid until the next strip is read; null when it
// cannot hold them all (no read-ahead, too many, the file ends inside them,
// a read error): then they are read as ReadStored reads them.
const uint8_t* StoredInPlace(StripCodec& c, uint32_t n, uint64_t offset);

// The load's file mapped a window at a time, for the main thread's codec
// when file maps are on (FileMapsEnabled): the bytes a read would copy are
// taken where the window holds them. The window moves to where the next
// bytes are wanted, unmapped behind, so at most kMapWindowSize bytes of the
// file are mapped at once. A window that lost bytes to the file being
// shortened (they read as zero), or a file found shorter than when the load
// began, makes the load's reads fail from then on, as a read error does.
struct StoredMap {
  FileWindow window;
  uint64_t load_size;   // when the load began
  uint64_t file_size;   // when the window was mapped
  uint16_t damaged;     // bytes taken from a window of this load were lost
  uint16_t failed;      // the file cannot be mapped: it is read
};
constexpr uint64_t kMapWindowSize = 2u << 20;
// The map for c (none when maps are off or its memory cannot be had), and
// its release.
void BeginFileMap(StripCodec& c);
void EndFileMap(StripCodec& c);
// The n file bytes at pos where c's map holds them (the window moved there
// when it does not); *have of them are the file's (fewer where it ends).
// Null when c has no map or they cannot be mapped: then they are read.
const uint8_t* MappedBytes(StripCodec& c, uint64_t pos, uint64_t n, uint64_t* have);
// The source on a strip's stored bytes in place in c's map (what
// BeginSource would hand out, all at once): 0, or 1 when they are not
// mapped (begin it then).
int16_t BeginMappedSource(StripCodec& c, const StripEntry& entry, uint32_t buffer_size, bool windowed);
// Whether p lies in c's current window (a row handed out from the map).
bool InMappedWindow(const StripCodec& c, const uint8_t* p);
// Whether bytes taken from c's map were lost: a read error.
bool MapWindowDamaged(const StoredMap& m);
inline bool MapDamaged(const StripCodec& c) { return c.map && MapWindowDamaged(*c.map); }

// The sink on the temp file (at most `need` bytes, from its start, in
// blocks of the 20480-byte `block`).
void BeginTempSink(StripCodec& c, uint8_t* block, int fd, uint64_t need);

// Compressions with a decoder of their own; the others are copied. Every
// strip of an image taken by --decode=all has its decoder (DecodeModern).
inline bool IsCompressed(uint16_t compression) {
  return compression == kCompressionCcittRle || compression == kCompressionGroup3 ||
         compression == kCompressionLzw || compression == kCompressionPackBits ||
         g_lib.modern.active;
}

// What a decode needs before its first strip (the CCITT code tables, the
// LZW table of this thread); 0, or -1 when it cannot be had.
int16_t PrepareDecoder(TIFFIMG* img);
// The shape of img's strips into the codec.
void SetCodecShape(StripCodec& c, const TIFFIMG* img);
// One strip decoded into `need` bytes at out, the rows it lacks zero: its
// stored bytes read from c.fd through `in` (in_size bytes, a window when
// windowed). The decoder's result; its reports stay in the codec.
int16_t DecodeStripToMemory(StripCodec& c, uint16_t compression, const StripEntry& entry, uint8_t* in,
                            uint32_t in_size, bool windowed, uint8_t* out, uint64_t need);

// A large LZW or PackBits strip decoded piece by piece as its rows are
// fetched, without the temp file (strip_stream.cpp). With the codec's
// source begun on the strip: 0 (*stream set), -1 for a damaged LZW strip
// (reported as DecodeLzw reports it), or kNotStreamed (the strip goes
// through the temp file).
constexpr int16_t kNotStreamed = 1;
int16_t StartStripStream(StripCodec& c, TIFFIMG* img, const StripEntry& entry, uint64_t need,
                         StripStream** stream);
// Row `row` of the strip (rows asked in order): where it was decoded, or in
// row_buffer when it crosses pieces; null when its piece could not be read.
const uint8_t* StreamRow(StripStream* stream, uint32_t row, uint8_t* row_buffer);
// Row `row`, just given by StreamRow, converted by the worker that decoded
// it (with the load's row converter), or null: not converted ahead.
const uint8_t* StreamConvertedRow(const StripStream* stream, uint32_t row);
// Its run sums, summed by that worker, or null (as PipelinedRowSums).
const uint32_t* StreamRowSums(const StripStream* stream, uint32_t row);
// The run sums of `converted` when it is a row StreamConvertedRow gave, or null.
const uint32_t* StreamSumsOf(const StripStream* stream, const uint8_t* converted);
// Stops the workers and frees everything; null is ignored.
void StopStripStream(StripStream* stream);

// The 12-bit Clear codes, most significant bit first, that start in the
// six stored bytes at q, file byte b (`have` of the eight bytes from q
// readable; ones stand for those past, which match nothing): one test for
// 48 bit offsets (strip_stream.cpp). NextClear takes them in order, giving
// the file bit each code starts at.
struct ClearCodes {
  uint64_t bits;   // bit k: a code starting 60 - k bits after b * 8
  uint64_t b;
};
ClearCodes ClearsAt(const uint8_t* q, uint64_t have, uint64_t b);
inline bool NextClear(ClearCodes& c, uint64_t* first_bit) {
  if (c.bits == 0) return false;
  const uint32_t k = 63 - static_cast<uint32_t>(__builtin_clzll(c.bits));
  c.bits &= ~(uint64_t{1} << k);
  *first_bit = c.b * 8 + 60 - k;
  return true;
}

// A large LZW strip on one thread, decoded as its rows are fetched
// (lzw_stream.cpp), its codes all checked first: 0 (*stream set),
// kWalkFirst (a bad code, or Runs too long: the strip goes to the walk of
// StartStripStream, which tells what a whole decode makes of it) or
// kNotStreamed (a read error).
struct LzwStream;
constexpr int16_t kWalkFirst = 2;
int16_t StartLzwStream(int fd, const StripEntry& entry, uint64_t need, uint32_t bytes_per_row, LzwStream** stream);
// Row `row` of the strip: where it was decoded, or in row_buffer when it
// crosses blocks; null when its bytes are no longer those checked.
const uint8_t* LzwStreamRow(LzwStream* stream, uint32_t row, uint8_t* row_buffer);
void StopLzwStream(LzwStream* stream);

// A large LZW strip on `workers` worker threads and the main one
// (lzw_pieces.cpp): its codes all checked first, cut into pieces of whole
// Runs as they are, the pieces decoded on the workers as the rows are
// fetched. 0 (*pieces set), or kWalkFirst (a bad code, a Run too long for
// a piece, or anything it could not have: the strip goes to the walk).
struct LzwPieces;
int16_t StartLzwPieces(int fd, TIFFIMG* img, const StripEntry& entry, uint64_t need, uint32_t workers,
                       LzwPieces** pieces);
// As StreamRow, StreamConvertedRow, StreamRowSums and StreamSumsOf.
const uint8_t* LzwPiecesRow(LzwPieces* pieces, uint32_t row, uint8_t* row_buffer);
const uint8_t* LzwPiecesConvertedRow(const LzwPieces* pieces, uint32_t row);
const uint32_t* LzwPiecesRowSums(const LzwPieces* pieces, uint32_t row);
const uint32_t* LzwPiecesSumsOf(const LzwPieces* pieces, const uint8_t* converted);
void StopLzwPieces(LzwPieces* pieces);
