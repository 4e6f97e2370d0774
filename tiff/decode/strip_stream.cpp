// A large LZW strip decoded piece by piece as its rows are fetched, instead
// of whole into the temp file.
//
// ReadStrip first walks the strip's codes (ScanLzw): that gives the result
// a whole decode would give, before any row is handed out, so a damaged
// strip still shows none of its rows, and it splits the strip at its Clear
// codes into pieces of at most kPieceSize decoded bytes, each of which
// decodes on its own. The pieces are decoded in order into a ring of slots,
// ahead on worker threads when the load has more than one, else on demand:
// memory stays bounded whatever the strip's size, and nothing is written.
// A strip with a stretch between Clear codes longer than a piece (or too
// many pieces) goes through the temp file as before.
//
// Workers touch only their own codec, input buffer and LZW table and the
// slot of the piece they took; slots change hands under the lock. They
// block every signal and read the file with pread.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "tiff/alloc.h"
#include "tiff/decode/strip_io.h"
#include "tiff/decode/strip_pipeline.h"
#include "tiff/decode/strips.h"

namespace {

// Decoded bytes of one piece; its stored bytes (codes of 9 to 12 bits, each
// giving at least one byte, and the Clear codes between its segments) stay
// under kPieceInput.
constexpr uint64_t kPieceSize = 128u << 10;
constexpr uint64_t kPieceInput = kPieceSize * 3 / 2 + 4096;
// All slots together, their converted rows included.
constexpr uint64_t kSlotBudget = 4u << 20;
constexpr uint32_t kMaxPieces = 1u << 15;

struct Piece {
  uint64_t first_bit;
  uint64_t end_bit;
  uint64_t out;
  uint64_t size;
};

struct Slot {
  uint8_t* out;
  uint8_t* converted;   // the rows wholly inside the piece, converted (when the load converts ahead)
  int64_t piece;        // the piece held, -1 none
  bool done;
  int16_t result;
};

struct Decoder {
  StripCodec codec;
  uint8_t* in;
  StripStream* owner;   // the worker's argument
};

// Decodes piece p into out with d; 0 or -1.
int16_t DecodePiece(Decoder& d, int fd, const Piece& p, uint8_t* out) {
  const uint64_t from = p.first_bit / 8;
  const uint64_t to = (p.end_bit + 7) / 8;
  if (to < from || to - from > kPieceInput) return -1;
  const ssize_t got = ReadAt(fd, d.in, static_cast<size_t>(to - from), from);
  if (got < 0) return -1;
  return DecodeLzwPiece(d.codec, d.in, static_cast<uint32_t>(got), static_cast<uint32_t>(p.first_bit % 8), out,
                        p.size);
}

}  // namespace

struct StripStream {
  std::mutex lock;
  std::condition_variable work;    // a piece was published or a slot freed, or stop
  std::condition_variable ready;   // a piece was decoded
  bool stop = false;
  // Fixed once the walk is done.
  int fd = -1;
  uint32_t bytes_per_row = 0;
  uint64_t decoded = 0;            // the strip's decoded bytes; the rest of its rows are zero
  // Converting ahead: the load's converter, the handle it reads, the size
  // of a converted row (null convert: the rows are converted as shown).
  void (*convert)(TIFFIMG*, const uint8_t*, uint8_t*) = nullptr;
  TIFFIMG* img = nullptr;
  uint32_t converted_row = 0;
  Piece* pieces = nullptr;
  uint32_t capacity = 0;
  Slot* slots = nullptr;
  uint32_t slot_count = 0;
  Decoder* decoders = nullptr;     // one per worker, or the main thread's
  uint32_t decoder_count = 0;
  pthread_t* threads = nullptr;
  uint32_t thread_count = 0;
  // Under lock.
  uint32_t published = 0;          // pieces the walk has found
  uint32_t next = 0;               // next piece for a worker
  uint32_t released = 0;           // pieces the rows are done with
  // The main thread's: the walk's current piece, and the first piece rows
  // may still read.
  Piece open{};
  bool overflow = false;
  uint32_t cursor = 0;
  uint32_t last_row = 0;           // the row StreamRow gave last
};

namespace {

// The first row wholly inside piece p, and the row after the last.
uint64_t FirstRow(const StripStream* st, const Piece& p) { return (p.out + st->bytes_per_row - 1) / st->bytes_per_row; }
uint64_t EndRow(const StripStream* st, const Piece& p) { return (p.out + p.size) / st->bytes_per_row; }

void ConvertPiece(StripStream* st, const Piece& p, Slot& slot) {
  const uint32_t bpr = st->bytes_per_row;
  const uint64_t end = EndRow(st, p);
  uint8_t* to = slot.converted;
  for (uint64_t r = FirstRow(st, p); r < end; ++r, to += st->converted_row)
    st->convert(st->img, slot.out + (r * bpr - p.out), to);
}

void* Worker(void* arg) {
  Decoder& d = *static_cast<Decoder*>(arg);
  StripStream* st = d.owner;
  std::unique_lock<std::mutex> hold(st->lock);
  for (;;) {
    if (st->stop) return nullptr;
    if (st->next < st->published && st->next < st->released + st->slot_count) {
      const uint32_t k = st->next++;
      Slot& slot = st->slots[k % st->slot_count];
      const Piece piece = st->pieces[k];
      hold.unlock();
      const int16_t result = DecodePiece(d, st->fd, piece, slot.out);
      if (result == 0 && st->convert) ConvertPiece(st, piece, slot);
      hold.lock();
      slot.result = result;
      slot.piece = k;
      slot.done = true;
      st->ready.notify_one();   // only the main thread waits for pieces
      continue;
    }
    st->work.wait(hold);
  }
}

void Publish(StripStream* st, const Piece& p) {
  std::lock_guard<std::mutex> hold(st->lock);
  st->pieces[st->published++] = p;
  st->work.notify_one();
}

// The walk's segments gathered into pieces.
bool OnSegment(void* ctx, const LzwSegment& seg) {
  auto* st = static_cast<StripStream*>(ctx);
  if (seg.size > kPieceSize) {
    st->overflow = true;
    return false;
  }
  Piece& open = st->open;
  if (open.size != 0) {
    if (open.size + seg.size <= kPieceSize && (seg.end_bit + 7) / 8 - open.first_bit / 8 <= kPieceInput) {
      open.end_bit = seg.end_bit;
      open.size += seg.size;
      return true;
    }
    if (st->published + 1 >= st->capacity) {
      st->overflow = true;
      return false;
    }
    Publish(st, open);
  }
  open = Piece{seg.first_bit, seg.end_bit, seg.out, seg.size};
  return true;
}

void FreeStream(StripStream* st) {
  for (uint32_t i = 0; st->slots && i < st->slot_count; ++i) {
    MxFree(st->slots[i].out);
    MxFree(st->slots[i].converted);
  }
  for (uint32_t i = 0; st->decoders && i < st->decoder_count; ++i) {
    MxFree(st->decoders[i].in);
    MxFree(st->decoders[i].codec.lzw_table);
  }
  MxFree(st->slots);
  MxFree(st->decoders);
  MxFree(st->pieces);
  MxFree(st->threads);
  st->~StripStream();
  MxFree(st);
}

// Slots, decoders and (with more than one thread) the workers; false when
// any of them cannot be had.
bool SetUp(StripStream* st, TIFFIMG* img, uint32_t workers) {
  // The workers convert the rows too when their converted form is no
  // larger than the decoded one (8-bit RGB and wider): the main thread
  // then only shows them.
  const uint32_t bpr = st->bytes_per_row;
  const uint64_t converted = (kPieceSize / bpr + 1) * (static_cast<uint64_t>(img->image_width) * 3);
  if (workers && g_lib.strip.row_converter && static_cast<uint64_t>(img->image_width) * 3 <= bpr) {
    st->convert = g_lib.strip.row_converter;
    st->img = img;
    st->converted_row = img->image_width * 3u;
  }
  const uint64_t per_slot = kPieceSize + (st->convert ? converted : 0);
  st->slot_count = workers == 0 ? 1 : static_cast<uint32_t>(std::min<uint64_t>(2 * (workers + 1), kSlotBudget / per_slot));
  if (st->slot_count < 2 && workers) st->slot_count = 2;
  st->decoder_count = std::max<uint32_t>(workers, 1);
  st->slots = static_cast<Slot*>(MxAlloc(st->slot_count * sizeof(Slot)));
  st->decoders = static_cast<Decoder*>(MxAlloc(st->decoder_count * sizeof(Decoder)));
  if (workers) st->threads = static_cast<pthread_t*>(MxAlloc(workers * sizeof(pthread_t)));
  if (!st->slots || !st->decoders || (workers && !st->threads)) return false;
  for (uint32_t i = 0; i < st->slot_count; ++i) {
    st->slots[i].piece = -1;
    st->slots[i].out = static_cast<uint8_t*>(MxAlloc(kPieceSize));
    if (!st->slots[i].out) return false;
    if (st->convert) {
      st->slots[i].converted = static_cast<uint8_t*>(MxAlloc(static_cast<size_t>(converted)));
      if (!st->slots[i].converted) return false;
    }
  }
  for (uint32_t i = 0; i < st->decoder_count; ++i) {
    Decoder& d = st->decoders[i];
    SetCodecShape(d.codec, img);
    d.codec.fd = st->fd;
    d.in = static_cast<uint8_t*>(MxAlloc(kPieceInput));
    d.owner = st;
    d.codec.lzw_table = NewLzwTable();
    if (!d.in || !d.codec.lzw_table) return false;
  }
  if (workers == 0) return true;
  // Workers take no signals: those are the main thread's to handle.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  for (uint32_t i = 0; i < workers; ++i) {
    if (pthread_create(&st->threads[i], nullptr, Worker, &st->decoders[i]) != 0) break;
    ++st->thread_count;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return st->thread_count > 0;
}

// Stops and joins the workers (whatever they are doing), frees everything.
void EndStream(StripStream* st) {
  if (st->thread_count) {
    {
      std::lock_guard<std::mutex> hold(st->lock);
      st->stop = true;
    }
    st->work.notify_all();
    for (uint32_t i = 0; i < st->thread_count; ++i) pthread_join(st->threads[i], nullptr);
  }
  FreeStream(st);
}

// The slot holding piece k, decoded (null: it failed). Main thread.
const uint8_t* Await(StripStream* st, uint32_t k) {
  Slot& slot = st->slots[k % st->slot_count];
  if (st->thread_count == 0) {
    if (slot.piece != static_cast<int64_t>(k)) {
      slot.result = DecodePiece(st->decoders[0], st->fd, st->pieces[k], slot.out);
      slot.piece = k;
    }
    return slot.result == 0 ? slot.out : nullptr;
  }
  std::unique_lock<std::mutex> hold(st->lock);
  st->ready.wait(hold, [&] { return slot.done && slot.piece == static_cast<int64_t>(k); });
  return slot.result == 0 ? slot.out : nullptr;
}

// Pieces before `k` are done with: their slots take the next ones.
void ReleaseBefore(StripStream* st, uint32_t k) {
  if (st->thread_count == 0) {
    st->released = k;
    return;
  }
  if (st->released >= k) return;
  std::lock_guard<std::mutex> hold(st->lock);
  while (st->released < k) {
    Slot& slot = st->slots[st->released % st->slot_count];
    slot.done = false;
    slot.piece = -1;
    ++st->released;
    st->work.notify_one();   // one slot freed: one piece more to decode
  }
}

}  // namespace

int16_t StartStripStream(StripCodec& c, TIFFIMG* img, const StripEntry& entry, uint64_t need,
                         StripStream** out) {
  *out = nullptr;
  void* mem = MxAlloc(sizeof(StripStream));
  if (!mem) return kNotStreamed;
  auto* st = new (mem) StripStream;
  st->fd = c.fd;
  st->bytes_per_row = img->strip_info->bytes_per_row;
  // Consecutive pieces hold more than kPieceSize together.
  st->capacity = static_cast<uint32_t>(std::min<uint64_t>(kMaxPieces, 2 * (need / kPieceSize) + 4));
  st->pieces = static_cast<Piece*>(MxAlloc(st->capacity * sizeof(Piece)));
  const uint32_t threads = DecodeThreadCount();
  const uint32_t workers = threads > 1 ? threads - 1 : 0;
  if (!st->pieces || !SetUp(st, img, workers)) {
    EndStream(st);
    return kNotStreamed;
  }
  // The workers decode the pieces as the walk finds them.
  int16_t result = ScanLzw(c, entry.offset, need, OnSegment, st, &st->decoded);
  if (result == 0 && st->open.size != 0) Publish(st, st->open);
  if (result != 0) {
    // Damaged (reported as the whole decode reports it), or not for pieces.
    EndStream(st);
    return result == kScanStopped ? kNotStreamed : result;
  }
  *out = st;
  return 0;
}

const uint8_t* StreamRow(StripStream* st, uint32_t row, uint8_t* row_buffer) {
  const uint32_t bpr = st->bytes_per_row;
  uint64_t at = static_cast<uint64_t>(row) * bpr;
  const uint64_t end = at + bpr;
  // Pieces before the row's first byte are done with.
  while (st->cursor < st->published && st->pieces[st->cursor].out + st->pieces[st->cursor].size <= at)
    ++st->cursor;
  ReleaseBefore(st, st->cursor);
  st->last_row = row;
  if (end <= st->decoded) {
    const Piece& p = st->pieces[st->cursor];
    if (end <= p.out + p.size) {
      // The whole row in one piece: handed out where it was decoded.
      const uint8_t* base = Await(st, st->cursor);
      return base ? base + (at - p.out) : nullptr;
    }
  }
  // A row across pieces, or past the strip's decoded bytes (zero there).
  uint8_t* dst = row_buffer;
  for (uint32_t k = st->cursor; at < end && at < st->decoded; ++k) {
    const Piece& p = st->pieces[k];
    const uint8_t* base = Await(st, k);
    if (!base) return nullptr;
    const uint64_t n = std::min(end, p.out + p.size) - at;
    std::memcpy(dst, base + (at - p.out), static_cast<size_t>(n));
    dst += n;
    at += n;
    // Done with it unless the next row starts in it too.
    if (at == p.out + p.size) ReleaseBefore(st, k + 1);
  }
  if (at < end) std::memset(dst, 0, static_cast<size_t>(end - at));
  return row_buffer;
}

const uint8_t* StreamConvertedRow(const StripStream* st, uint32_t row) {
  if (!st || !st->convert || row != st->last_row || st->cursor >= st->published) return nullptr;
  // The row StreamRow gave from the cursor's piece, still held.
  const Piece& p = st->pieces[st->cursor];
  if (row < FirstRow(st, p) || row >= EndRow(st, p)) return nullptr;
  const Slot& slot = st->slots[st->cursor % st->slot_count];
  return slot.converted + (row - FirstRow(st, p)) * st->converted_row;
}

void StopStripStream(StripStream* st) {
  if (st) EndStream(st);
}
