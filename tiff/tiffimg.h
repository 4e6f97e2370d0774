// The image handle and the library-wide state of MORAVEX.
//
// The library serves one open handle at a time: TiffOpen resets LibState
// (all but the error-report hook). Field widths are part of the behaviour.
#pragma once
#include <cstdint>
#include <cstdio>

#include "tiff/decode/modern_layout.h"
#include "tiff/decode/strip_codec.h"

constexpr uint16_t kLibVersionMajor = 1;
constexpr uint16_t kLibVersionMinor = 29;
constexpr uint16_t kLibVersionPatch = 1;

constexpr int16_t kOrderIntel = 0;
constexpr int16_t kOrderMotorola = 0x80;

constexpr uint32_t kAllocLimit = 65535;     // largest decoded strip held in memory
constexpr uint32_t kWindowSize = 20480;     // input window and temp-file block

// One directory entry as read (circular doubly linked list with a sentinel).
struct IFDENTRY {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  uint16_t inline_;   // "inline" is a keyword: 1 when the values sit in the entry
  uint32_t value;     // inline values, or the absolute file position of the values
  IFDENTRY* prev;
  IFDENTRY* next;
};

// Values of one tag, owned by the caller (FreeTagValue).
struct TAGIMG {
  uint16_t count;
  uint16_t type;
  uint32_t* values;   // SHORT, LONG (one per value), RATIONAL (two per value)
  uint8_t* bytes;     // BYTE, ASCII: count + 1 bytes, NUL-terminated
};

struct StripEntry {
  uint32_t offset;      // absolute, header_offset added
  uint32_t byte_count;
};

struct StripInfo {
  uint16_t direct_read;
  StripEntry* strip_table;
  uint8_t* strip_buffer;
  uint8_t* temp_write_buffer;
  uint16_t temp_write_size;
  uint32_t bytes_per_pixel;
  uint32_t bytes_per_row;
  uint16_t extra_samples;
};

struct TAGDATA;   // writer's value block (tiff/write)

struct TIFFIMG {
  int16_t fd;
  int16_t byte_order;
  uint16_t open_mode;
  int16_t entry_count;
  int16_t tiff_class;
  int16_t header_offset;
  int16_t ifd_number;
  uint32_t ifd_offset;
  uint32_t next_ifd_offset;
  uint32_t new_subfile_type;
  uint16_t samples_per_pixel;
  uint16_t bits_per_sample;
  uint16_t photometric;
  uint16_t compression;
  uint32_t strip_offset;
  uint32_t rows_per_strip;
  uint32_t strip_byte_count;
  uint16_t image_width;
  uint16_t image_length;
  double x_resolution;
  double y_resolution;
  uint16_t min_sample_value;
  uint16_t max_sample_value;
  uint32_t colormap_offset;
  uint16_t fill_order;
  uint16_t planar_config;
  uint16_t has_colormap;
  IFDENTRY* ifd_list;
  TAGDATA* tag_data_list;
  uint32_t next_value_offset;
  uint16_t value_area_size;
  uint16_t* clut_red;
  uint16_t* clut_green;
  uint16_t* clut_blue;
  uint16_t strip_count;
  uint16_t predictor_on;
  uint16_t towns_check;
  StripInfo* strip_info;
  uint16_t* invert_table;
  // Not in the file's 16-bit fields: the full ImageWidth/ImageLength as
  // stored, so that the viewer can refuse sizes the handle cannot hold.
  uint32_t full_width;
  uint32_t full_length;
  // Entries in each of the three CLUT arrays, 0 when there are none: every
  // allocator and FreeClut keep it, so the writer never indexes past them.
  uint32_t clut_entries;
  // Writes the directory of a handle opened for writing (TiffOpen sets it,
  // null when reading): the strip table asks for it when the directory goes
  // right after the header, without depending on the writer.
  int16_t (*write_directory)(TIFFIMG* img);
};

using ErrorReportFn = void (*)(const char* message);

// How decoded strips reach FetchRow, fixed by AllocStripMemory for a load:
// straight from the file one row at a time (an uncompressed single strip),
// whole strips in strip memory, strips through the temp file, or not at all
// (the set-up failed, and every ReadStrip says so).
enum class StripMode : uint16_t { kUnset, kDirect, kInMemory, kTempFile, kBroken };

struct StripPipeline;   // strips decoded ahead on worker threads (strip_pipeline.cpp)
struct StripStream;     // a large LZW strip decoded as its rows are fetched (strip_stream.cpp)

// Library-wide state of the strip reader (tiff/decode owns its use).
struct StripReader {
  TIFFIMG* current;
  StripMode mode;
  // Set by PrepareStrips: the file, strip_buffer's size, entries of
  // strip_table, and whether stored strips are streamed through the window
  // (then window is strip_buffer).
  int16_t read_fd;
  uint32_t buffer_size;
  uint32_t table_entries;
  uint16_t windowed;
  uint8_t* window;
  // The decode of the current strip on this thread.
  StripCodec codec;
  // The strip temp file (open from AllocStripMemory to ReleaseStripMemory),
  // written over from its start for every strip; codec.temp_length bytes
  // of it belong to the current strip.
  char temp_path[256];
  int temp_fd;
  uint16_t temp_open;
  uint8_t* temp_row_buffer;      // where temp-file rows are delivered
  // Rows read back a chunk at a time (direct and temp-file modes).
  uint8_t* chunk_buffer;         // the reader's own chunk buffer (chunk_size bytes and
  uint32_t chunk_size;           // kReadAlignment to place them), or null
  uint8_t* chunk_rows;           // where the current chunk's rows are
  uint32_t rows_per_chunk;
  uint32_t chunk_row;
  uint16_t refill;
  uint64_t file_pos;             // next position read back (direct, temp file)
  StripPipeline* pipeline;       // null: every strip decoded when it is read
  const uint8_t* pipelined_rows; // the current strip, decoded ahead
  const uint8_t* stored_rows;    // the current uncompressed strip where the read-ahead holds it
  uint8_t* whole_strip;          // temp-file mode: strips decoded into memory instead,
  uint16_t whole_strip_held;     // and whether it holds the current one
  StripStream* stream;           // the current strip's rows decoded as they are fetched, or null
  // An uncompressed strip too large for strip memory: its rows are read
  // from the file, bytes [rows_from, rows_end) (the rest zero).
  uint16_t rows_in_file;
  uint64_t rows_from, rows_end;
  // Rows FetchRow has handed out in this load, of the rows_to_hand a load
  // fetches (the image's rows the strips hold).
  uint32_t rows_handed, rows_to_hand;
  // Set by the load driver before its first strip: the workers convert the
  // rows they decode with it (null: the rows are converted as they are shown).
  void (*row_converter)(TIFFIMG* img, const uint8_t* raw, uint8_t* converted);
  // And, with row_run_count set, they sum each converted row over those
  // runs of source columns (row_runs: row_run_count + 1 starts), three sums
  // a run, for the load driver's accumulators.
  const uint16_t* row_runs;
  uint32_t row_run_count;
};

struct LibState {
  int16_t io_error;
  uint16_t convert_options;
  int16_t info_level;
  uint16_t live_tagimg;
  // Decoder work tables, allocated by the decoders on first use.
  void* ccitt_white_table;
  void* ccitt_black_table;
  void* lzw_table;
  StripReader strip;
  uint8_t run_fill[2];           // CCITT fill bytes for white (0) and black (1) runs
  uint16_t ccitt_lsb_first;      // CCITT bits read least significant first (FillOrder 2)
  // Row converter state, set by PickRowConverter.
  uint8_t (*first_nibble)(uint8_t);   // the left pixel of a 4-bit byte; the other nibble follows
  uint16_t alpha_step;           // 0 none, 1 associated, 2 unassociated
  uint16_t sample_range;
  uint16_t index_kind;
  // Reports sent through the hook: lets a caller tell whether a failure
  // below it has already said why.
  uint32_t report_count;
  // The stored form of an image decoded only with --decode=all (ClassifyModern).
  ModernLayout modern;
  // Not reset by TiffOpen.
  ErrorReportFn error_hook;
  uint16_t image_number;         // SetImageNumber; 0 reads as 1
  uint16_t decode_all;           // SetDecodeAll: the files of today are decoded too
};

extern LibState g_lib;

// Resets everything but the error-report hook and the image number (and
// frees nothing).
void ResetLibraryState();

TIFFIMG* TiffOpen(const char* path, uint16_t mode);
// Mode 2 on a descriptor the caller created (read-write, empty): the handle
// owns it from here on, and closes it on failure too.
TIFFIMG* TiffOpenFd(int fd, uint16_t mode);
void TiffClose(TIFFIMG* img);
void SetInfoLevel(int16_t level);
uint16_t SetConvertOptions(uint16_t options);   // -1 (0xFFFF) only queries

// Multi-page files. SetImageNumber(n) makes every later TiffOpen in mode 1
// read the n-th image (directory) along the chain of next-directory links
// instead of the first; 1 (or 0) is the first. It stays set across opens.
// TiffOpen fails with a report when the file has fewer images.
void SetImageNumber(uint16_t n);
// --decode=all: with 1, strict classification and the strip reader also take
// tiles, Deflate, Group 4 and 2-D Group 3, JPEG, YCbCr and 12- and 16-bit
// samples, shown through the 8-bit classes. It stays set across opens; the
// lenient classification (the report) never looks at it.
void SetDecodeAll(uint16_t on);
// Images of an open read handle, counted along the chain from the one it
// reads, up to limit: the chain ends at a link of 0, a link outside the
// file, an unreadable directory, or a link back to a directory already met.
// -1 when memory runs out (reported).
int32_t CountImages(TIFFIMG* img, uint16_t limit);
