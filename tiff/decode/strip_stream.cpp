// A large LZW or PackBits strip decoded piece by piece as its rows are
// fetched, instead of whole into the temp file.
//
// ReadStrip first walks the strip's codes, Run by Run (WalkLzwRun, as
// ScanLzw walks them): that gives the result a whole decode would give,
// before any row is handed out, so a damaged
// strip still shows none of its rows, and it splits the strip at its Clear
// codes into pieces of at most kPieceSize decoded bytes, each of which
// decodes on its own. The pieces are decoded in order into a ring of slots,
// ahead on worker threads when the load has more than one, else on demand:
// memory stays bounded whatever the strip's size, and nothing is written.
// A Run longer than a piece is cut into pieces of its own, whose earlier
// codes only build the table. A strip whose Run has more codes than a
// piece's input, too many pieces, or a read error goes through the temp
// file as before.
//
// A PackBits strip is walked the same way, by its control bytes alone
// (WalkPackBits: the whole decode's stopping point and decoded size), into
// pieces of whole runs, each decoded from its own stored bytes.
//
// An LZW strip none of whose codes is bad needs no walk: on one thread
// lzw_stream.cpp decodes it from its start as the rows come, on more
// lzw_pieces.cpp checks its codes and cuts it into pieces of whole Runs as
// it goes. The walk is for the strips they turn down.
//
// Workers touch only their own codec, input buffer and LZW table and the
// slot of the piece they took; slots change hands under the lock. They
// block every signal and read the file with pread.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "tiff/alloc.h"
#include "tiff/decode/strip_io.h"
#include "tiff/decode/strip_pipeline.h"
#include "tiff/decode/strips.h"
#include "tiff/messages.h"

namespace {

// Decoded bytes of one piece; its stored bytes (codes of 9 to 12 bits, each
// giving at least one byte, and the Clear codes between its segments) stay
// under kPieceInput.
constexpr uint64_t kPieceSize = 128u << 10;
constexpr uint64_t kPieceInput = kPieceSize * 3 / 2 + 4096;
// All slots together, their converted rows included: the pieces decoded
// while the walk still runs wait there for its verdict.
constexpr uint64_t kSlotBudget = 6u << 20;
constexpr uint32_t kMaxPieces = 1u << 15;
constexpr uint32_t kMaxWorkers = 7;

// Consecutive segments, or (skip > 0) a stretch of one segment from its
// byte `skip` on: its codes begin at first_bit all the same.
struct Piece {
  uint64_t first_bit;
  uint64_t end_bit;
  uint64_t out;
  uint64_t size;
  uint64_t skip;
};

// The walk split over the workers: each takes a stretch of the stored
// bytes, finds in it where a Run begins (just after a 12-bit Clear code
// whose Run walks cleanly through a grown table) and walks the Runs from
// there, a little past its stretch. The main thread then follows the Runs
// from the strip's start, taking each walked one that starts exactly where
// it stands, and walks the others itself: as every Run is walked from its
// true place, the result is the walk's of the whole strip.
//
// Stretches are small, so that every thread has its share of the walk
// whatever the thread count, and their Runs are kept in a ring of lists:
// a stretch is taken only while the list it needs is free, the main thread
// freeing those of stretches it has gone past, so memory stays bounded
// whatever the strip's size.
constexpr uint64_t kStretchSize = 128u << 10;
// The Runs a stretch walks past its end: those of a writer that clears a
// full table take about 6 KiB each, and the next stretch's first Run starts
// within one of its start.
constexpr uint64_t kStretchOverlap = 8u << 10;
// What a stretch's window need hold past them, for the last Run.
constexpr uint64_t kStretchReach = kStretchOverlap + (8u << 10);
constexpr uint32_t kRunsPerStretch = 256;   // Runs of 512 stored bytes on average fit

struct WalkedRun {
  uint64_t start_bit;
  LzwRun run;
};

struct Stretch {
  uint64_t from, to;   // file offsets of its stored bytes
  uint64_t first;      // the bit its first Run starts at, once found (0: not yet); atomic, read by the stretch before
  WalkedRun* runs;     // in order of their start: its list in the ring, once taken
  uint32_t count;
  bool done;
};

struct Slot {
  uint8_t* out;
  uint8_t* converted;   // the rows wholly inside the piece, converted (when the load converts ahead)
  uint32_t* sums;       // and summed over the runs (when the load asks for it)
  int64_t piece;        // the piece held, -1 none
  bool done;
  int16_t result;
};

struct Decoder {
  StripCodec codec;
  uint8_t* in;
  StripStream* owner;   // the worker's argument
};

// A PackBits piece: whole runs, stored bytes [first_bit / 8, end_bit / 8)
// of which those from stored_end on read as zero (as the source hands them
// out past the strip's bytes), decoded into exactly p.size bytes.
int16_t DecodePackBitsPiece(Decoder& d, int fd, uint64_t stored_end, const Piece& p, uint8_t* out) {
  const uint64_t from = p.first_bit / 8;
  const uint64_t to = p.end_bit / 8;
  if (to < from || to - from > kPieceInput) return -1;
  const auto n = static_cast<uint32_t>(to - from);
  const uint64_t real = from < stored_end ? std::min(to, stored_end) - from : 0;
  uint8_t* in = d.in + ReadSkew(d.in, from);
  const ssize_t got = ReadAt(fd, in, static_cast<size_t>(real), from);
  if (got != static_cast<ssize_t>(real)) return -1;
  std::memset(in + real, 0, static_cast<size_t>(n - real));
  // One "row" of the piece's size: the decode stops where the piece ends.
  StripCodec& c = d.codec;
  c.bytes_per_row = static_cast<uint32_t>(p.size);
  c.rows = 1;
  BeginSpanSource(c, in, n);
  BeginMemorySink(c, out, p.size);
  DecodePackBits(c, n);
  return c.write_ptr == out + p.size ? 0 : -1;
}

// Decodes LZW piece p into out with d; 0 or -1.
int16_t DecodeLzwStripPiece(Decoder& d, int fd, const Piece& p, uint8_t* out) {
  const uint64_t from = p.first_bit / 8;
  const uint64_t to = (p.end_bit + 7) / 8;
  if (to < from || to - from > kPieceInput) return -1;
  uint8_t* in = d.in + ReadSkew(d.in, from);
  const ssize_t got = ReadAt(fd, in, static_cast<size_t>(to - from), from);
  if (got < 0) return -1;
  const auto n = static_cast<uint32_t>(got);
  const auto skip_bits = static_cast<uint32_t>(p.first_bit % 8);
  if (p.skip != 0) return DecodeLzwPieceFrom(d.codec, in, n, skip_bits, p.skip, out, p.size);
  return DecodeLzwPiece(d.codec, in, n, skip_bits, out, p.size);
}

}  // namespace

struct StripStream {
  std::mutex lock;
  std::condition_variable work;    // a piece was published or a slot freed, or stop
  std::condition_variable ready;   // a piece was decoded
  bool stop = false;
  // Fixed once the walk is done.
  bool packbits = false;           // else LZW
  uint64_t stored_end = 0;         // PackBits: where the strip's bytes end in the file (zero after)
  int fd = -1;
  uint32_t bytes_per_row = 0;
  uint64_t decoded = 0;            // the strip's decoded bytes; the rest of its rows are zero
  // Converting ahead: the load's converter, the handle it reads, the size
  // of a converted row (null convert: the rows are converted as shown).
  void (*convert)(TIFFIMG*, const uint8_t*, uint8_t*) = nullptr;
  TIFFIMG* img = nullptr;
  uint32_t converted_row = 0;
  // Summing ahead: the runs of source columns, and the sums of a row.
  const uint16_t* runs = nullptr;
  uint32_t run_count = 0;
  uint32_t sums_row = 0;
  Piece* pieces = nullptr;
  uint32_t capacity = 0;
  Slot* slots = nullptr;
  uint32_t slot_count = 0;
  Decoder* decoders = nullptr;     // one per worker, or the main thread's
  uint32_t decoder_count = 0;
  pthread_t* threads = nullptr;
  uint32_t thread_count = 0;
  uint8_t* slot_memory = nullptr;  // every slot's buffers, in one block
  // The walk over the workers (stretch_count 0: the main thread walks).
  uint64_t strip_from = 0, strip_end = 0;   // the stored bytes, cut at the end of the file
  Stretch* stretches = nullptr;
  uint32_t stretch_count = 0;
  uint64_t stretch_size = 0;
  WalkedRun* run_lists = nullptr;  // the ring of Run lists, stretch k's at k mod list_count
  uint32_t list_count = 0;
  uint8_t* main_in = nullptr;      // the main thread's window for the Runs it walks
  // Under lock.
  uint32_t next_stretch = 0;       // next stretch for a worker
  uint32_t stretches_freed = 0;    // stretches before it are done with: their lists are free
  uint32_t published = 0;          // pieces the walk has found
  uint32_t next = 0;               // next piece for a worker
  uint32_t released = 0;           // pieces the rows are done with
  uint32_t idle = 0;               // workers waiting for a job
  // The main thread's: the walk's current piece, and the first piece rows
  // may still read.
  Piece open{};
  bool overflow = false;
  uint32_t cursor = 0;
  uint32_t last_row = 0;           // the row StreamRow gave last
  LzwStream* one = nullptr;        // one thread, LZW: the strip decoded as its rows are fetched
  LzwPieces* checked = nullptr;    // more threads, LZW: checked, then decoded in pieces as they are cut
};

namespace {

// Piece p decoded into out with d; 0 or -1.
int16_t DecodePiece(const StripStream* st, Decoder& d, const Piece& p, uint8_t* out) {
  if (st->packbits) return DecodePackBitsPiece(d, st->fd, st->stored_end, p, out);
  return DecodeLzwStripPiece(d, st->fd, p, out);
}

// The first row wholly inside piece p, and the row after the last.
uint64_t FirstRow(const StripStream* st, const Piece& p) { return (p.out + st->bytes_per_row - 1) / st->bytes_per_row; }
uint64_t EndRow(const StripStream* st, const Piece& p) { return (p.out + p.size) / st->bytes_per_row; }

void ConvertPiece(StripStream* st, const Piece& p, Slot& slot) {
  const uint32_t bpr = st->bytes_per_row;
  const uint64_t end = EndRow(st, p);
  uint8_t* to = slot.converted;
  uint32_t* sums = slot.sums;
  for (uint64_t r = FirstRow(st, p); r < end; ++r, to += st->converted_row) {
    st->convert(st->img, slot.out + (r * bpr - p.out), to);
    if (sums) {
      SumRowRuns(st->runs, st->run_count, to, sums);
      sums += st->sums_row;
    }
  }
}

// A window of the stored bytes from `byte`, read into base (kPieceInput
// and kReadAlignment bytes) at ReadSkew, as buf: as much as kPieceInput, or
// (first reads) what is wanted up to `reach` and no less than a Run.
struct Window {
  uint8_t* base;
  uint64_t reach = UINT64_MAX;
  uint8_t* buf = base;
  uint64_t at = 0;
  uint32_t n = 0;
  bool stored_end = false;

  bool Read(const StripStream* st, uint64_t byte, bool whole = false) {
    uint64_t want = byte < st->strip_end ? std::min<uint64_t>(kPieceInput, st->strip_end - byte) : 0;
    if (!whole && reach != UINT64_MAX) want = std::min(want, std::max<uint64_t>(reach > byte ? reach - byte : 0, kStretchReach));
    buf = base + ReadSkew(base, byte);
    const ssize_t got = ReadAt(st->fd, buf, static_cast<size_t>(want), byte);
    if (got < 0) return false;
    at = byte;
    n = static_cast<uint32_t>(got);
    stored_end = static_cast<uint64_t>(got) < want || byte + static_cast<uint64_t>(got) >= st->strip_end;
    return true;
  }
  // The Run at bit p, the window moved there first when it does not hold
  // p or the Run goes past its end. False: not walked (kUnknown, or a read
  // error).
  bool Walk(const StripStream* st, uint64_t p, uint64_t need, LzwRun* run) {
    if ((p / 8 < at || p / 8 > at + n) && !Read(st, p / 8)) return false;
    WalkLzwRun(buf, n, at, stored_end, p, need, run);
    if (run->end == LzwRun::kUnknown && (at != p / 8 || n < kPieceInput)) {
      if (!Read(st, p / 8, true)) return false;
      WalkLzwRun(buf, n, at, stored_end, p, need, run);
    }
    return run->end != LzwRun::kUnknown;
  }
};

// Where in v (eight stored bytes, most significant first) a 12-bit Clear
// code's bits stand, three zeros, a one, eight zeros: bit k set for the one
// at bit k, the code starting 60 - k bits into v. One test for 53 bit
// offsets.
uint64_t ClearsIn(uint64_t v) {
  const uint64_t z = ~v;
  uint64_t eight = z & (z >> 1);   // bit i: bits i and up of z set, two of them, then four, then eight
  eight &= eight >> 2;
  eight &= eight >> 4;
  const uint64_t three = z & (z >> 1) & (z >> 2);
  return v & (eight << 8) & (three >> 1);
}

}  // namespace

ClearCodes ClearsAt(const uint8_t* q, uint64_t have, uint64_t b) {
  uint64_t v = 0;
  for (uint64_t i = 0; i < 8; ++i) v = v << 8 | (i < have ? q[i] : 0xFF);
  // Bits 13 to 60: the codes starting in the first six bytes.
  return ClearCodes{ClearsIn(v) & (~uint64_t{0} << 13) & (~uint64_t{0} >> 3), b};
}

namespace {

// Whether the first 9-bit codes from bit p of the window could begin a Run
// that grows the table past 9-bit codes: a root, then each a root or an
// entry defined by then, no Clear or End. Only a quick test for the search
// (true when the bytes are not at hand): the walk decides.
bool CouldStartRun(const Window& w, uint64_t p) {
  const uint64_t i = p / 8 - w.at;
  if (p / 8 < w.at || i + 8 > w.n) return true;
  uint64_t v = 0;
  for (uint32_t k = 0; k < 8; ++k) v = v << 8 | w.buf[i + k];
  v <<= p % 8;
  // Six codes: 54 bits of the at least 57 at hand.
  for (uint32_t k = 0; k < 6; ++k, v <<= 9) {
    const auto code = static_cast<uint32_t>(v >> 55);
    if (code < 256) continue;
    if (k == 0 || code < 258 || code > 257 + k) return false;
  }
  return true;
}

void WalkStretch(const StripStream* st, Decoder& d, Stretch& sp) {
  // The next stretch's first Run, once found: this one's Runs stop there
  // when they reach it, as the next one walks on from it.
  Stretch* next = &sp + 1 < st->stretches + st->stretch_count ? &sp + 1 : nullptr;
  Window w{d.in, sp.to + kStretchReach};
  LzwRun run{};
  uint64_t start = 0;
  bool found = false;
  // A 12-bit Clear code starting in the stretch and ending at bit p: the
  // codes starting in six bytes from b at a time, in order.
  for (uint64_t b = sp.from; !found && b < sp.to; b += 6) {
    if ((b < w.at || b + 8 > w.at + w.n) && (!w.Read(st, b) || w.n == 0)) return;
    ClearCodes clears = ClearsAt(w.buf + (b - w.at), std::min<uint64_t>(8, w.at + w.n - b), b);
    uint64_t first;
    while (!found && NextClear(clears, &first)) {
      if (first / 8 >= sp.to) break;
      const uint64_t p = first + 12;
      // A Run that grew the table past 9-bit codes does not start by chance.
      if (CouldStartRun(w, p) && w.Walk(st, p, UINT64_MAX, &run) && run.end == LzwRun::kCleared &&
          run.codes >= 512) {
        start = p;
        found = true;
      }
    }
  }
  if (!found) return;
  __atomic_store_n(&sp.first, start, __ATOMIC_RELAXED);
  for (uint64_t p = start;;) {
    sp.runs[sp.count++] = WalkedRun{p, run};
    if (run.end != LzwRun::kCleared || sp.count == kRunsPerStretch) return;
    p = run.next_bit;
    if (p / 8 >= sp.to + kStretchOverlap) return;
    if (next && p / 8 >= next->from &&
        p == __atomic_load_n(&next->first, __ATOMIC_RELAXED))
      return;
    if (!w.Walk(st, p, UINT64_MAX, &run)) return;
  }
}

// One job for d, taken under `hold`: the next stretch to walk, else the
// next piece to decode while its slot is free. False: nothing to do.
bool DoOneJob(StripStream* st, Decoder& d, std::unique_lock<std::mutex>& hold) {
  if (st->next_stretch < st->stretch_count && st->next_stretch < st->stretches_freed + st->list_count) {
    const uint32_t k = st->next_stretch++;
    Stretch& sp = st->stretches[k];
    sp.runs = st->run_lists + (k % st->list_count) * kRunsPerStretch;
    hold.unlock();
    WalkStretch(st, d, sp);
    hold.lock();
    sp.done = true;
    st->ready.notify_one();   // only the main thread waits
    return true;
  }
  if (st->next < st->published && st->next < st->released + st->slot_count) {
    const uint32_t k = st->next++;
    Slot& slot = st->slots[k % st->slot_count];
    const Piece piece = st->pieces[k];
    hold.unlock();
    const int16_t result = DecodePiece(st, d, piece, slot.out);
    if (result == 0 && st->convert) ConvertPiece(st, piece, slot);
    hold.lock();
    slot.result = result;
    slot.piece = k;
    slot.done = true;
    st->ready.notify_one();   // only the main thread waits for pieces
    return true;
  }
  return false;
}

void* Worker(void* arg) {
  Decoder& d = *static_cast<Decoder*>(arg);
  StripStream* st = d.owner;
  std::unique_lock<std::mutex> hold(st->lock);
  for (;;) {
    if (st->stop) return nullptr;
    if (!DoOneJob(st, d, hold)) {
      ++st->idle;
      st->work.wait(hold);
      --st->idle;
    }
  }
}

// The main thread's decoder: the last (the workers have the others).
Decoder& MainDecoder(StripStream* st) { return st->decoders[st->decoder_count - 1]; }

// A stretch, or any job, is waiting for a thread. Under the lock.
bool StretchWaiting(const StripStream* st) {
  return st->next_stretch < st->stretch_count && st->next_stretch < st->stretches_freed + st->list_count;
}
bool JobWaiting(const StripStream* st) {
  return StretchWaiting(st) || (st->next < st->published && st->next < st->released + st->slot_count);
}

// The main thread waits until done(): meanwhile it does the workers' jobs
// itself rather than sit idle, but for the one it waits for (mine()) it
// leaves pieces to idle workers, woken: one of its own would hold it up
// when what it waits for is done. A stretch, short, it walks while they
// wake. Under hold.
template <class Done, class Mine>
void HelpUntil(StripStream* st, std::unique_lock<std::mutex>& hold, Done done, Mine mine) {
  while (!done()) {
    if (st->idle != 0 && !mine() && JobWaiting(st)) {
      st->work.notify_all();
      if (StretchWaiting(st)) {
        DoOneJob(st, MainDecoder(st), hold);
        continue;
      }
      st->ready.wait(hold);
      continue;
    }
    if (!DoOneJob(st, MainDecoder(st), hold)) st->ready.wait(hold);
  }
}

void Publish(StripStream* st, const Piece& p) {
  std::lock_guard<std::mutex> hold(st->lock);
  st->pieces[st->published++] = p;
  // A worker is woken only when the piece has a slot to go to.
  if (st->idle != 0 && st->next < st->released + st->slot_count) st->work.notify_one();
}

// Publishes p unless the table of pieces is full (one place is kept for
// the last open piece).
bool PublishChecked(StripStream* st, const Piece& p) {
  if (st->published + 1 >= st->capacity) {
    st->overflow = true;
    return false;
  }
  Publish(st, p);
  return true;
}

// The walk's segments gathered into pieces; a segment larger than a piece
// is cut into pieces of its own (while its codes fit a piece's input).
bool OnSegment(void* ctx, const LzwSegment& seg) {
  auto* st = static_cast<StripStream*>(ctx);
  Piece& open = st->open;
  if (seg.size > kPieceSize) {
    if ((seg.end_bit + 7) / 8 - seg.first_bit / 8 > kPieceInput) {
      st->overflow = true;
      return false;
    }
    if (open.size != 0 && !PublishChecked(st, open)) return false;
    open = Piece{};
    for (uint64_t skip = 0; skip < seg.size; skip += kPieceSize) {
      const Piece p{seg.first_bit, seg.end_bit, seg.out + skip, std::min(kPieceSize, seg.size - skip), skip};
      if (!PublishChecked(st, p)) return false;
    }
    return true;
  }
  if (open.size != 0) {
    if (open.size + seg.size <= kPieceSize && (seg.end_bit + 7) / 8 - open.first_bit / 8 <= kPieceInput) {
      open.end_bit = seg.end_bit;
      open.size += seg.size;
      return true;
    }
    if (!PublishChecked(st, open)) return false;
  }
  open = Piece{seg.first_bit, seg.end_bit, seg.out, seg.size, 0};
  return true;
}

void FreeStream(StripStream* st) {
  MxFree(st->slot_memory);
  for (uint32_t i = 0; st->decoders && i < st->decoder_count; ++i) {
    MxFree(st->decoders[i].in);
    MxFree(st->decoders[i].codec.lzw_table);
  }
  MxFree(st->run_lists);
  MxFree(st->stretches);
  MxFree(st->main_in);
  MxFree(st->slots);
  MxFree(st->decoders);
  MxFree(st->pieces);
  MxFree(st->threads);
  StopLzwStream(st->one);
  StopLzwPieces(st->checked);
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
  // And summed over the load driver's runs when it gives them (then no
  // larger than the converted rows).
  const uint64_t sums = st->convert && g_lib.strip.row_runs && g_lib.strip.row_run_count > 0
                            ? (kPieceSize / bpr + 1) * g_lib.strip.row_run_count * 3 * sizeof(uint32_t)
                            : 0;
  if (sums != 0 && sums <= converted) {
    st->runs = g_lib.strip.row_runs;
    st->run_count = g_lib.strip.row_run_count;
    st->sums_row = g_lib.strip.row_run_count * 3;
  }
  const uint64_t per_slot = kPieceSize + (st->convert ? converted : 0) + (st->runs ? sums : 0);
  uint32_t slot_count = workers == 0 ? 1 : static_cast<uint32_t>(std::min<uint64_t>(3 * (workers + 1), kSlotBudget / per_slot));
  if (slot_count < 2 && workers) slot_count = 2;
  st->decoder_count = workers + 1;
  st->decoders = static_cast<Decoder*>(MxAlloc(st->decoder_count * sizeof(Decoder)));
  if (workers) st->threads = static_cast<pthread_t*>(MxAlloc(workers * sizeof(pthread_t)));
  if (!st->decoders || (workers && !st->threads)) return false;
  // Each worker starts as soon as its decoder is made: the workers walk the
  // stretches while the rest, the slots included (needed only once pieces
  // are published), are made. Workers take no signals: those are the main
  // thread's to handle.
  sigset_t all, old;
  sigfillset(&all);
  if (workers) pthread_sigmask(SIG_BLOCK, &all, &old);
  bool made = true;
  for (uint32_t i = 0; i < st->decoder_count && made; ++i) {
    Decoder& d = st->decoders[i];
    SetCodecShape(d.codec, img);
    d.codec.fd = st->fd;
    d.in = static_cast<uint8_t*>(MxAlloc(kPieceInput + kReadAlignment));
    d.owner = st;
    if (!st->packbits) d.codec.lzw_table = NewLzwTable();
    made = d.in && (st->packbits || d.codec.lzw_table);
    if (made && i < workers && i == st->thread_count &&
        pthread_create(&st->threads[i], nullptr, Worker, &d) == 0)
      ++st->thread_count;
  }
  if (workers) pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!made || (workers && st->thread_count == 0)) return false;
  // One block for every slot's buffers, each part on a cache line of its
  // own: its pages are touched first by the thread that decodes into it.
  auto line = [](uint64_t n) { return (n + 63) & ~uint64_t{63}; };
  const uint64_t out_part = line(kPieceSize);
  const uint64_t converted_part = st->convert ? line(converted) : 0;
  const uint64_t sums_part = st->runs ? line(sums) : 0;
  const uint64_t stride = out_part + converted_part + sums_part;
  Slot* slots = static_cast<Slot*>(MxAlloc(slot_count * sizeof(Slot)));
  st->slot_memory = static_cast<uint8_t*>(MxAlloc(static_cast<size_t>(slot_count * stride)));
  if (!slots || !st->slot_memory) {
    MxFree(slots);
    return false;
  }
  for (uint32_t i = 0; i < slot_count; ++i) {
    uint8_t* base = st->slot_memory + i * stride;
    slots[i].piece = -1;
    slots[i].out = base;
    if (st->convert) slots[i].converted = base + out_part;
    if (st->runs) slots[i].sums = reinterpret_cast<uint32_t*>(base + out_part + converted_part);
  }
  // The workers see the slots only once a piece is published, under the
  // lock; set here under it all the same.
  std::lock_guard<std::mutex> hold(st->lock);
  st->slots = slots;
  st->slot_count = slot_count;
  return true;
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
      slot.result = DecodePiece(st, st->decoders[0], st->pieces[k], slot.out);
      slot.piece = k;
    }
    return slot.result == 0 ? slot.out : nullptr;
  }
  std::unique_lock<std::mutex> hold(st->lock);
  HelpUntil(
      st, hold, [&] { return slot.done && slot.piece == static_cast<int64_t>(k); },
      [&] { return st->next == k && st->next_stretch >= st->stretch_count; });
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
  }
  // Idle workers are woken once half the slots are free, each then taking
  // piece after piece, rather than one for every slot freed.
  const uint32_t free = st->released + st->slot_count - std::max(st->next, st->released);
  if (st->idle != 0 && st->next < st->published && 2 * free >= st->slot_count) st->work.notify_all();
}

// The stretches of the stored bytes the workers walk (none when the strip
// is short); false when they cannot be had.
bool SetUpStretches(StripStream* st, const StripEntry& entry, uint32_t workers) {
  struct stat sb;
  const uint64_t size = fstat(st->fd, &sb) == 0 ? static_cast<uint64_t>(sb.st_size) : 0;
  st->strip_from = entry.offset;
  st->strip_end = std::max<uint64_t>(entry.offset, std::min<uint64_t>(entry.offset + entry.byte_count, size));
  const uint64_t stored = st->strip_end - st->strip_from;
  // The main thread's window, for the Runs it walks itself.
  st->main_in = static_cast<uint8_t*>(MxAlloc(kPieceInput + kReadAlignment));
  if (!st->main_in) return false;
  const uint64_t count = std::max<uint64_t>(stored / kStretchSize, std::min<uint64_t>(4 * workers, stored / (kStretchSize / 2)));
  if (workers == 0 || count < 2) return true;
  st->stretch_size = (stored + count - 1) / count;
  // Enough lists for every thread to walk several stretches ahead of the
  // one the main thread follows, which may be held up decoding a piece.
  // One block: a list's pages are touched only as far as its Runs go.
  const uint32_t lists = static_cast<uint32_t>(std::min<uint64_t>(count, 8 * (workers + 1)));
  st->stretches = static_cast<Stretch*>(MxAlloc(static_cast<size_t>(count) * sizeof(Stretch)));
  st->run_lists = static_cast<WalkedRun*>(MxAlloc(lists * kRunsPerStretch * sizeof(WalkedRun)));
  if (!st->stretches || !st->run_lists) return false;
  st->stretch_count = static_cast<uint32_t>(count);
  st->list_count = lists;
  for (uint32_t i = 0; i < st->stretch_count; ++i) {
    Stretch& sp = st->stretches[i];
    sp.from = st->strip_from + i * st->stretch_size;
    sp.to = std::min(sp.from + st->stretch_size, st->strip_end);
  }
  return true;
}

// The Run the workers walked from bit p, if any. The main thread's calls
// come with p growing.
bool WalkedAt(StripStream* st, uint64_t p, LzwRun* run) {
  if (st->stretch_count == 0 || p / 8 < st->strip_from) return false;
  const uint64_t i = std::min<uint64_t>((p / 8 - st->strip_from) / st->stretch_size, st->stretch_count - 1);
  // Stretches before the one before are done with once walked (a long
  // Run may have skipped some, still walked or not even taken): their lists
  // take the next ones. Under the lock.
  auto free_walked = [&] {
    const uint32_t before = st->stretches_freed;
    while (st->stretches_freed + 1 < i && st->stretches[st->stretches_freed].done) ++st->stretches_freed;
    if (st->stretches_freed != before) st->work.notify_all();
  };
  // Its own stretch's, or the one before, walked a little past its end.
  for (uint64_t k = i + 1; k-- > 0 && k + 1 >= i;) {
    Stretch& sp = st->stretches[k];
    {
      std::unique_lock<std::mutex> hold(st->lock);
      HelpUntil(
          st, hold,
          [&] {
            free_walked();
            return sp.done;
          },
          [&] { return st->next_stretch == k; });
    }
    const WalkedRun* runs = sp.runs;
    const WalkedRun* end = runs + sp.count;
    const WalkedRun* it = std::lower_bound(runs, end, p, [](const WalkedRun& r, uint64_t v) { return r.start_bit < v; });
    if (it != end && it->start_bit == p) {
      *run = it->run;
      return true;
    }
  }
  return false;
}

// The walk of the whole strip, Run by Run, taking those the workers walked
// (none on one thread): ScanLzw's result, segments and decoded size. The
// Runs are read 196 KiB at a time into the main thread's window.
int16_t Stitch(StripStream* st, StripCodec& c, uint64_t need) {
  Window w{st->main_in};
  uint64_t p = st->strip_from * 8;
  uint64_t total = 0;
  for (;;) {
    LzwRun run;
    // Walked without the strip's end in sight: the same as walked with it
    // only while it stayed short of it.
    if (!WalkedAt(st, p, &run) || total + run.size >= need) {
      if (!w.Walk(st, p, need - total, &run)) return kScanStopped;   // through the temp file
    }
    if (run.has_segment) {
      LzwSegment seg = run.segment;
      seg.out += total;
      if (!OnSegment(st, seg)) return kScanStopped;
    }
    total += run.size;
    if (run.end == LzwRun::kDamaged) {
      CodecReport(c, kMsgBadFileStructure);   // as DecodeLzw reports it
      return -1;
    }
    if (run.end != LzwRun::kCleared || total >= need) break;
    p = run.next_bit;
  }
  st->decoded = total;
  return 0;
}


// The walk of a PackBits strip, reading only its control bytes: where the
// whole decode (DecodePackBits with the strip's source) stops and how many
// bytes it keeps, and its runs gathered into pieces of whole runs (at most
// kPieceSize decoded and kPieceInput stored bytes each). The decode stops
// when its stored bytes are counted off (byte_count, never wrapping), its
// rows are complete, or the source has handed out two bytes past the
// strip's; those bytes, and every stored byte past them, read as zero.
// 0, or kScanStopped (a read error, or too many pieces).
int16_t WalkPackBits(StripStream* st, const StripCodec& c, const StripEntry& entry, uint64_t need) {
  // The source's bytes: those read whole, or (windowed) the stored bytes up
  // to the end of the file.
  uint64_t avail = static_cast<uint64_t>(c.read_end - c.read_ptr);
  if (c.windowed) {
    struct stat sb;
    const uint64_t size = fstat(st->fd, &sb) == 0 ? static_cast<uint64_t>(sb.st_size) : 0;
    avail = entry.offset < size ? std::min<uint64_t>(entry.byte_count, size - entry.offset) : 0;
  }
  st->stored_end = entry.offset + avail;
  st->main_in = static_cast<uint8_t*>(MxAlloc(kPieceInput + kReadAlignment));
  if (!st->main_in) return kScanStopped;
  uint8_t* buf = st->main_in;
  uint64_t buf_at = entry.offset;
  uint64_t buf_end = entry.offset;   // [buf_at, buf_end) held
  bool failed = false;
  auto byte_at = [&](uint64_t q) -> uint8_t {
    if (q >= st->stored_end) return 0;
    if (q < buf_at || q >= buf_end) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kPieceInput, st->stored_end - q));
      const ssize_t got = ReadAt(st->fd, buf, want, q);
      if (got <= 0) {
        failed = true;
        return 0;
      }
      buf_at = q;
      buf_end = q + static_cast<uint64_t>(got);
    }
    return buf[q - buf_at];
  };
  uint64_t p = entry.offset;   // the next byte the source hands out
  uint32_t remaining = entry.byte_count;
  uint64_t total = 0;
  Piece& open = st->open;
  open = Piece{p * 8, p * 8, 0, 0, 0};
  auto control = static_cast<int8_t>(byte_at(p++));
  while (remaining != 0 && !failed) {
    const uint32_t stored = control >= 0 ? static_cast<uint32_t>(control) + 1 : control == -128 ? 0 : 1;
    const uint32_t n = control >= 0 ? stored : control == -128 ? 0 : static_cast<uint32_t>(1 - control);
    remaining = 1 + stored >= remaining ? 0 : remaining - (1 + stored);
    const uint64_t run_from = p - 1;
    p += stored;
    const uint64_t kept = std::min<uint64_t>(n, need - total);
    if (open.size + kept > kPieceSize || p - open.first_bit / 8 > kPieceInput) {
      if (open.size != 0 && !PublishChecked(st, open)) return kScanStopped;
      open = Piece{run_from * 8, run_from * 8, total, 0, 0};
    }
    open.end_bit = p * 8;
    open.size += kept;
    total += n;
    control = static_cast<int8_t>(byte_at(p++));
    if (total >= need || p > st->stored_end + 1) break;
  }
  if (failed) return kScanStopped;
  st->decoded = std::min(total, need);
  return 0;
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
  // Each worker has its own buffers: at most kMaxWorkers keep memory bounded
  // whatever KARUVIS_THREADS asks for.
  const uint32_t threads = DecodeThreadCount();
  const uint32_t workers = std::min(threads > 1 ? threads - 1 : 0, kMaxWorkers);
  st->packbits = img->compression == kCompressionPackBits;
  // One thread, LZW: no pieces when no code of the strip is bad.
  if (!st->packbits && workers == 0) {
    const int16_t one = StartLzwStream(c.fd, entry, need, st->bytes_per_row, &st->one);
    if (one != kWalkFirst) {
      if (one == 0) *out = st;
      else EndStream(st);
      return one;
    }
  }
  // More threads, LZW: no walk either when no code of the strip is bad.
  if (!st->packbits && workers != 0 &&
      StartLzwPieces(c.fd, img, entry, need, workers, &st->checked) == 0) {
    *out = st;
    return 0;
  }
  // Consecutive pieces hold more than kPieceSize together.
  st->capacity = static_cast<uint32_t>(std::min<uint64_t>(kMaxPieces, 2 * (need / kPieceSize) + 4));
  st->pieces = static_cast<Piece*>(MxAlloc(st->capacity * sizeof(Piece)));
  // The LZW walk is split over the workers, if any; the PackBits walk,
  // which reads only the control bytes, is the main thread's.
  if (!st->pieces || (!st->packbits && !SetUpStretches(st, entry, workers)) ||
      !SetUp(st, img, workers)) {
    EndStream(st);
    return kNotStreamed;
  }
  // The workers decode the pieces as the walk finds them.
  int16_t result = st->packbits         ? WalkPackBits(st, c, entry, need)
                                       : Stitch(st, c, need);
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
  if (st->one) return LzwStreamRow(st->one, row, row_buffer);
  if (st->checked) return LzwPiecesRow(st->checked, row, row_buffer);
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
  if (st && st->checked) return LzwPiecesConvertedRow(st->checked, row);
  if (!st || !st->convert || row != st->last_row || st->cursor >= st->published) return nullptr;
  // The row StreamRow gave from the cursor's piece, still held.
  const Piece& p = st->pieces[st->cursor];
  if (row < FirstRow(st, p) || row >= EndRow(st, p)) return nullptr;
  const Slot& slot = st->slots[st->cursor % st->slot_count];
  return slot.converted + (row - FirstRow(st, p)) * st->converted_row;
}

const uint32_t* StreamRowSums(const StripStream* st, uint32_t row) {
  if (st && st->checked) return LzwPiecesRowSums(st->checked, row);
  if (!st || !st->runs || !StreamConvertedRow(st, row)) return nullptr;
  const Piece& p = st->pieces[st->cursor];
  return st->slots[st->cursor % st->slot_count].sums + (row - FirstRow(st, p)) * st->sums_row;
}

const uint32_t* StreamSumsOf(const StripStream* st, const uint8_t* converted) {
  if (st && st->checked) return LzwPiecesSumsOf(st->checked, converted);
  if (!st || !st->runs || st->cursor >= st->published) return nullptr;
  const Piece& p = st->pieces[st->cursor];
  const uint64_t rows = EndRow(st, p) > FirstRow(st, p) ? EndRow(st, p) - FirstRow(st, p) : 0;
  const Slot& slot = st->slots[st->cursor % st->slot_count];
  return SumsOfRowAt(slot.converted, st->converted_row, rows, slot.sums, st->sums_row, converted);
}

void StopStripStream(StripStream* st) {
  if (st) EndStream(st);
}
