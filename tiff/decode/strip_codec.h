// One decode of one strip: where its stored bytes come from, where its
// decoded bytes go, the strip's shape, and what the decoder has to report.
// The decoders work on nothing else, so several strips can be decoded at
// once, each with its own StripCodec.
#pragma once
#include <cstdint>

struct StoredMap;   // the file mapped a window at a time (strip_io.h)

struct StripCodec {
  // Source: the stored bytes at hand [read_ptr, read_end). Windowed, the
  // strip's further stored bytes (stored_left of them) are read from fd at
  // file_pos into window (window_size bytes) as they are needed. Past the
  // stored bytes the source hands out 0 and counts them in past_end.
  const uint8_t* read_ptr;
  const uint8_t* read_end;
  int fd;
  uint16_t windowed;
  uint8_t* window;
  uint32_t window_size;
  uint32_t stored_left;
  uint64_t file_pos;
  uint32_t past_end;
  // Read-ahead of strips read whole (BeginReadAhead; none when ahead is
  // null): the file's bytes [ahead_pos, ahead_pos + ahead_len) held at
  // ahead_bytes, within the block ahead (ahead_size bytes and the
  // kReadAlignment that place them), so the strips that follow come from
  // memory.
  uint8_t* ahead;
  uint8_t* ahead_bytes;
  uint32_t ahead_size;
  uint32_t ahead_len;
  uint64_t ahead_pos;
  // The file mapped (BeginFileMap; null: it is read): stored bytes and
  // uncompressed rows are taken where the map holds them, not copied.
  StoredMap* map;
  // Sink: the room [write_ptr, write_end) of the current block, which
  // starts at sink_home after sink_block_start decoded bytes of the strip;
  // sink_left more may follow (temp file). put_byte takes a byte when the
  // room is used up. in_memory: one block from the strip's start holds
  // everything written (strip memory), otherwise temp-file blocks written
  // to temp_fd, temp_length bytes so far.
  void (*put_byte)(StripCodec& c, uint8_t b);
  uint8_t* write_ptr;
  uint8_t* write_end;
  uint8_t* sink_home;
  uint64_t sink_block_start;
  uint64_t sink_left;
  uint16_t sink_error;
  uint16_t in_memory;
  // 1: the room past write_ptr is scratch until it is reached (its owner
  // clears or never reads what the decode does not reach), so a decoder may
  // write ahead there; 0: only the bytes handed over are written.
  uint16_t scratch_room;
  int temp_fd;
  uint64_t temp_length;
  // Shape: pixels per row, decoded bytes per row, rows of the strip.
  uint32_t width;
  uint32_t bytes_per_row;
  uint32_t rows;
  // The strip being decoded (of a tiled image: its row of tiles).
  uint32_t strip_index;
  // The LZW decoder's table (AllocLzwTable), one per concurrent decode.
  void* lzw_table;
  // Messages the decoder has for the error-report hook, sent in order by
  // the reader when it hands the strip on (SendCodecReports).
  char report[2][256];
  uint16_t report_count;
};

// Keeps a message for the error-report hook (the first two of a decode).
void CodecReport(StripCodec& c, const char* message);
// Formats one (printf style) and keeps it.
void CodecReportF(StripCodec& c, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Sends the kept messages through the error-report hook and forgets them.
void SendCodecReports(StripCodec& c);
