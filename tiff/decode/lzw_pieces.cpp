// A large LZW strip on several threads, without the walk: every code of
// the strip is checked (CheckLzwSpan, in stretches shared out over the
// threads) and, as the check passes the starts of Runs, the strip is cut
// into pieces of whole Runs of about kCut stored bytes, which the workers
// decode meanwhile, each from its own stored bytes, into a ring of slots. A piece's decoded size is known only
// once it is decoded, so its place in the strip is the sum of the pieces
// before it: known in order as they come back, and the rows wholly inside
// a piece whose place is known are converted (and summed) by a worker
// while the main thread shows the earlier ones.
//
// No row is handed out before the check has passed every code: a strip
// with a code that is no string (anywhere, even past its rows), a Run too
// long for a piece, or anything this path cannot have (memory, threads, a
// read) goes to the walk of strip_stream.cpp, which tells exactly what a
// whole decode makes of it.
//
// A slot holds kRoom decoded bytes. A strip whose first piece decodes to
// more compresses well: the walk takes it, as it shares such pieces out
// better. A later piece that decodes to more fills its slot and is decoded
// on from where it stopped, into the same slot, by the main thread once it
// has shown what the slot held; its rows are then converted as they are
// shown. Memory stays bounded whatever the strip.
//
// Workers touch only their own codec, input buffer and LZW table, the
// slot of the piece they took and, once its place is known, its converted
// rows; slots change hands under the lock. They block every signal and
// read the file with pread.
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

namespace {

// Stored bytes of a piece: its Runs from where the check stood when it had
// passed kCut, so a little more. A piece never takes more than kPieceStored.
constexpr uint64_t kCut = 64u << 10;
constexpr uint64_t kPieceStored = 192u << 10;
// Read past a piece's last code: the reader's top-up loads eight bytes.
constexpr uint32_t kSlack = 64;
constexpr uint64_t kInputSize = kPieceStored + kSlack + 8;
// Decoded bytes a slot holds.
constexpr uint64_t kRoom = 128u << 10;
// All slots together, their converted rows and sums included.
constexpr uint64_t kSlotBudget = 6u << 20;
constexpr uint32_t kMaxWorkers = 7;
// The check reads the strip kCheckWindow bytes at a time and looks for a
// cut every kCheckStep bytes.
constexpr uint32_t kCheckWindow = 128u << 10;
constexpr uint32_t kCheckStep = 8u << 10;

// The check is split over the threads: each takes a stretch of the stored
// bytes, finds in it where a Run begins (just after a 12-bit Clear code,
// the Run growing the table past 9-bit codes), checks the codes from there
// to the first Run at or past the stretch's end and cuts its pieces. The
// main thread then follows the Runs from the strip's start, taking each
// stretch whose first Run is exactly where it stands and checking the rest
// itself: as every code is checked from a true Run start, the verdict is
// that of the whole strip's check, and so are the pieces' bounds.
constexpr uint64_t kStretchSize = 512u << 10;
// Cuts a stretch keeps: every piece but its last takes kCut stored bytes,
// a stretch has less than twice kStretchSize, and its last Run may end a
// piece past it.
constexpr uint32_t kStretchCuts = static_cast<uint32_t>((2 * kStretchSize + kPieceStored) / kCut + 4);

enum class Checked : uint8_t { kStopped, kClean, kBad };

struct Stretch {
  uint64_t from, to;     // file offsets of its stored bytes
  uint64_t first;        // its first Run (UINT64_MAX: none found)
  uint64_t end;          // kStopped: the first Run at or past `to`
  uint64_t last_read;    // kClean: where the last piece's reads end
  uint64_t* cuts;        // the pieces' bounds after `first`, in order
  uint32_t count;
  Checked result;
  bool done;
};

// Whole Runs: the first at first_bit, the next piece's at stop_bit
// (UINT64_MAX: the last piece); its stored bytes are read up to read_to.
struct Piece {
  uint64_t first_bit;
  uint64_t stop_bit;
  uint64_t read_to;
};

// Who converts the rows of the piece in a slot.
enum class Ahead : uint8_t { kNone, kConverting, kDone, kMain };

// What a decode into a slot made: `written` bytes, and (more) where the
// piece goes on when the slot is full before its end.
struct Part {
  uint64_t written = 0;
  uint64_t next_bit = 0;
  uint64_t split = 0;
  bool more = false;
  bool failed = true;
};

struct Slot {
  uint8_t* out;
  uint8_t* converted;   // the rows wholly inside the piece, converted (when the load converts ahead)
  uint32_t* sums;       // and summed over the runs (when the load asks for it)
  int64_t piece;        // the piece held, -1 none
  bool done;
  bool continued;       // the main thread decodes it on: its place is the main thread's to tell
  bool lead;            // its converted rows begin with the one it ends, begun in the piece before
  Ahead ahead;
  Part part;
};

struct Decoder {
  StripCodec codec;
  uint8_t* in;
  LzwPieces* owner;   // the worker's argument
};

}  // namespace

struct LzwPieces {
  std::mutex lock;
  std::condition_variable work;    // a piece was published, a slot freed, a place known, or stop
  std::condition_variable ready;   // a piece was decoded or converted (only the main thread waits)
  bool stop = false;
  int fd = -1;
  uint64_t strip_from = 0, strip_end = 0;   // the stored bytes, cut at the end of the file
  uint64_t need = 0;
  uint32_t bytes_per_row = 0;
  // Converting ahead: the load's converter, the handle it reads, the size
  // of a converted row (null convert: the rows are converted as shown).
  void (*convert)(TIFFIMG*, const uint8_t*, uint8_t*) = nullptr;
  TIFFIMG* img = nullptr;
  uint32_t converted_row = 0;
  const uint16_t* runs = nullptr;
  uint32_t run_count = 0;
  uint32_t sums_row = 0;
  Piece* pieces = nullptr;
  uint64_t* piece_out = nullptr;   // where each piece's bytes begin in the strip, once known
  uint32_t capacity = 0;
  Slot* slots = nullptr;
  uint32_t slot_count = 0;
  Decoder* decoders = nullptr;     // one per worker, and the main thread's last
  uint32_t decoder_count = 0;
  pthread_t* threads = nullptr;
  uint32_t thread_count = 0;
  uint8_t* slot_memory = nullptr;
  uint8_t* window_mem = nullptr;   // the main thread's check's
  Stretch* stretches = nullptr;    // none: the main thread checks the whole strip
  uint32_t stretch_count = 0;
  uint64_t* stretch_cuts = nullptr;
  // Under lock.
  uint32_t next_stretch = 0;       // next stretch to check
  uint32_t published = 0;          // pieces the check has cut
  uint32_t next = 0;               // next piece to decode
  uint32_t released = 0;           // pieces the rows are done with
  uint32_t idle = 0;               // workers waiting for a job
  uint32_t known = 0;              // pieces whose place is known
  uint64_t known_out = 0;          // where the piece after them begins
  uint32_t convert_next = 0;       // next known piece to convert
  // The main thread's: the piece (and the part of it) the rows are in.
  uint32_t cursor = 0;
  bool entered = false;            // the cursor's piece is awaited
  bool ended = false;              // past the last piece: zero from cur_out on
  bool failed = false;
  uint64_t cur_out = 0;            // the part's bytes in the strip: [cur_out, cur_out + cur_len)
  uint64_t cur_len = 0;
  bool cur_ahead = false;          // its rows converted ahead
  uint32_t last_row = 0;
};

namespace {

Decoder& MainDecoder(LzwPieces* st) { return st->decoders[st->decoder_count - 1]; }

void Publish(LzwPieces* st, const Piece& p);

// Where a piece that ends at the Run at `bit` is read up to.
uint64_t ReadTo(const LzwPieces* st, uint64_t bit) { return std::min(st->strip_end, (bit + 7) / 8 + kSlack); }

// Stored bytes for a check, read kCheckWindow at a time into base at
// ReadSkew.
struct Window {
  uint8_t* base;
  uint8_t* buf = nullptr;
  uint64_t at = 0;
  uint32_t n = 0;
  bool end = false;   // it holds the end of the strip's bytes

  // [byte, byte + want) held, or as much as the strip has; false on a read
  // error.
  bool Hold(const LzwPieces* st, uint64_t byte, uint32_t want) {
    if (buf && byte >= at && byte <= at + n && (end || at + n - byte >= want)) return true;
    const uint64_t size = byte < st->strip_end ? std::min<uint64_t>(kCheckWindow, st->strip_end - byte) : 0;
    buf = base + ReadSkew(base, byte);
    const ssize_t got = ReadAt(st->fd, buf, static_cast<size_t>(size), byte);
    if (got < 0) return false;
    at = byte;
    n = static_cast<uint32_t>(got);
    end = static_cast<uint64_t>(got) < size || byte + static_cast<uint64_t>(got) >= st->strip_end;
    return true;
  }
};

// Where a check cuts the strip: the open piece begins at the Run at
// `from`, and is cut at the first Run the check stands at past kCut stored
// bytes; the main thread publishes its pieces at once, a stretch keeps its
// cuts.
struct Cutter {
  uint64_t from;
  LzwPieces* publish = nullptr;
  uint64_t* cuts = nullptr;
  uint32_t count = 0;
  uint32_t room = 0;

  bool Cut(uint64_t bit) {
    if (publish) {
      if (publish->published + 1 >= publish->capacity) return false;
      Publish(publish, Piece{from, bit, ReadTo(publish, bit)});
    } else {
      if (count == room) return false;
      cuts[count++] = bit;
    }
    from = bit;
    return true;
  }
};

// Checks the codes from v (where a Run begins) on until a Run begins at
// `stop` or past it (kStopped, v there; stop 0: none), or the strip ends,
// cutting pieces as it goes. kBad: a bad code, a piece that would not fit
// a decoder's input, too many pieces, a read error.
Checked CheckUntil(const LzwPieces* st, Window& w, LzwCheck& v, uint64_t stop, Cutter& cut) {
  v.stop_bit = stop;
  for (;;) {
    // Every piece's stored bytes (and the slack) fit a decoder's input.
    if (v.bit / 8 - cut.from / 8 + kCheckStep + 2 * kSlack > kPieceStored) return Checked::kBad;
    const uint64_t byte = v.bit / 8;
    if (!w.Hold(st, byte, kCheckStep + kSlack)) return Checked::kBad;
    const auto off = static_cast<uint32_t>(byte - w.at);
    const uint32_t n = std::min<uint32_t>(w.n, off + kCheckStep);
    const uint64_t before = v.bit;
    CheckLzwSpan(w.buf, n, w.at, w.end && n == w.n, &v);
    if (v.verdict == LzwCheck::kBad) return Checked::kBad;
    if (v.verdict == LzwCheck::kClean) return Checked::kClean;
    if (stop != 0 && v.run_bit >= stop) return Checked::kStopped;
    if (v.bit <= before) return Checked::kBad;   // no progress: cannot be, but never loop
    if (v.run_bit >= cut.from + kCut * 8 && !cut.Cut(v.run_bit)) return Checked::kBad;
  }
}

// Whether a Run begins at bit p: its codes check up to a Clear code, after
// the table grew past 9-bit codes. Only a guess (the main thread confirms
// it by reaching p from the strip's start).
bool RunStartsAt(const LzwPieces* st, Window& w, uint64_t p) {
  LzwCheck v{};
  v.bit = v.run_bit = p;
  Cutter none{p};
  return CheckUntil(st, w, v, p + 1, none) == Checked::kStopped && v.run_codes >= 512;
}

void CheckStretch(const LzwPieces* st, Decoder& d, Stretch& sp) {
  Window w{d.in};
  uint64_t start = sp.from == st->strip_from ? st->strip_from * 8 : UINT64_MAX;
  // A 12-bit Clear code starting in the stretch: the codes starting in six
  // bytes from b at a time, in order.
  for (uint64_t b = sp.from; start == UINT64_MAX && b < sp.to; b += 6) {
    if (!w.Hold(st, b, 8) || b >= w.at + w.n) break;
    ClearCodes clears = ClearsAt(w.buf + (b - w.at), std::min<uint64_t>(8, w.at + w.n - b), b);
    uint64_t clear;
    while (NextClear(clears, &clear)) {
      if (clear / 8 >= sp.to) break;
      if (RunStartsAt(st, w, clear + 12)) {
        start = clear + 12;
        break;
      }
      if (!w.Hold(st, b, 8)) break;   // the guess moved the window
    }
  }
  sp.first = start;
  if (start == UINT64_MAX) return;
  LzwCheck v{};
  v.bit = v.run_bit = start;
  Cutter cut{start, nullptr, sp.cuts, 0, kStretchCuts};
  sp.result = CheckUntil(st, w, v, sp.to * 8, cut);
  sp.count = cut.count;
  sp.end = v.run_bit;
  sp.last_read = std::min<uint64_t>(st->strip_end, v.bit / 8 + kCheckStep + kSlack);
}

// Piece p decoded into `out` (kRoom bytes) from the Run at `bit`, `split`
// of whose bytes are already out, with d.
Part DecodePart(const LzwPieces* st, Decoder& d, const Piece& p, uint64_t bit, uint64_t split, uint8_t* out) {
  Part part;
  const uint64_t from = bit / 8;
  if (p.read_to < from || p.read_to - from > kInputSize) return part;
  const auto n = static_cast<uint32_t>(p.read_to - from);
  uint8_t* in = d.in + ReadSkew(d.in, from);
  // Fewer bytes than the check read: the file changed.
  if (ReadAt(st->fd, in, n, from) != static_cast<ssize_t>(n)) return part;
  const bool stored_end = p.read_to >= st->strip_end;
  uint64_t pos = 0;
  for (;;) {
    LzwBlock r;
    if (split != 0) {
      DecodeLzwRunRest(d.codec, in, n, from, stored_end, bit, split, out + pos, kRoom - pos, &r);
    } else {
      DecodeLzwRuns(d.codec, in, n, from, stored_end, bit, 0, kRoom - pos, out + pos, kRoom - pos, &r, p.stop_bit);
    }
    pos += r.written;
    if (r.end == LzwBlock::kFailed) return part;
    if (r.end == LzwBlock::kEnded) {
      // Only the last piece holds the strip's end.
      if (p.stop_bit != UINT64_MAX) return part;
      break;
    }
    if (r.end == LzwBlock::kFull) {
      split = split != 0 && r.run_bit == bit ? split + r.run_written : r.run_written;
      bit = r.run_bit;
      part.more = true;
      break;
    }
    // At a Run: the next piece's first (done), or one of this piece's.
    if (r.run_bit == p.stop_bit) break;
    if (r.run_bit > p.stop_bit) return part;
    bit = r.run_bit;
    split = 0;
    if (pos >= kRoom) {
      part.more = true;
      break;
    }
  }
  part.written = pos;
  part.next_bit = bit;
  part.split = split;
  part.failed = false;
  return part;
}

uint64_t FirstRow(const LzwPieces* st, uint64_t out) { return (out + st->bytes_per_row - 1) / st->bytes_per_row; }
uint64_t EndRow(const LzwPieces* st, uint64_t out, uint64_t size) { return (out + size) / st->bytes_per_row; }

// The rows wholly inside the slot's bytes, which begin at `out` in the
// strip, and first (lead: its head at `lead`, the piece before's) the row
// that ends in them, put together in `row`.
void ConvertRows(const LzwPieces* st, uint64_t out, const Slot& slot, const uint8_t* lead, uint8_t* row) {
  const uint32_t bpr = st->bytes_per_row;
  const uint64_t end = EndRow(st, out, slot.part.written);
  uint8_t* to = slot.converted;
  uint32_t* sums = slot.sums;
  auto one = [&](const uint8_t* from) {
    st->convert(st->img, from, to);
    to += st->converted_row;
    if (sums) {
      SumRowRuns(st->runs, st->run_count, to - st->converted_row, sums);
      sums += st->sums_row;
    }
  };
  if (lead) {
    const auto head = static_cast<size_t>(out % bpr);
    std::memcpy(row, lead, head);
    std::memcpy(row + head, slot.out, bpr - head);
    one(row);
  }
  for (uint64_t r = FirstRow(st, out); r < end; ++r) one(slot.out + (r * bpr - out));
}

// Where the head of the row that ends in piece k's first bytes lies, when
// the piece before holds it whole and stays held while k is converted (the
// main thread lets it go only once k's rows are converted): null when it
// does not, or the row cannot be put together. Under the lock.
const uint8_t* LeadOf(const LzwPieces* st, uint32_t k, uint64_t out, uint64_t written) {
  const uint32_t bpr = st->bytes_per_row;
  if (k == 0 || out % bpr == 0 || bpr > kInputSize) return nullptr;
  const Slot& before = st->slots[(k - 1) % st->slot_count];
  const uint64_t row_at = out - out % bpr;
  if (before.piece != static_cast<int64_t>(k - 1) || !before.done || before.continued || before.part.more ||
      row_at < st->piece_out[k - 1] || row_at + bpr > out + written)
    return nullptr;
  return before.out + (row_at - st->piece_out[k - 1]);
}

// The places of the pieces decoded whole, in order from the first not yet
// known. Under the lock.
void Propagate(LzwPieces* st) {
  const uint32_t before = st->known;
  while (st->known < st->published) {
    const Slot& slot = st->slots[st->known % st->slot_count];
    if (slot.piece != static_cast<int64_t>(st->known) || !slot.done || slot.continued || slot.part.more ||
        slot.part.failed)
      break;
    st->piece_out[st->known] = st->known_out;
    st->known_out += slot.part.written;
    ++st->known;
  }
  // More than one to convert: idle workers share them.
  if (st->convert && st->idle != 0 && st->known > before + 1) st->work.notify_all();
}

bool DecodeWaiting(const LzwPieces* st) {
  return st->next < st->published && st->next < st->released + st->slot_count && st->known_out < st->need;
}
bool JobWaiting(const LzwPieces* st) {
  return st->next_stretch < st->stretch_count || DecodeWaiting(st) || (st->convert && st->convert_next < st->known);
}

// One job for d, taken under `hold`: rows to convert, else the next piece
// to decode while its slot is free. False: nothing to do.
bool DoOneJob(LzwPieces* st, Decoder& d, std::unique_lock<std::mutex>& hold) {
  // The check first: no row is shown before it is done.
  if (st->next_stretch < st->stretch_count) {
    Stretch& sp = st->stretches[st->next_stretch++];
    hold.unlock();
    CheckStretch(st, d, sp);
    hold.lock();
    sp.done = true;
    st->ready.notify_one();
    return true;
  }
  while (st->convert && st->convert_next < st->known) {
    const uint32_t k = st->convert_next++;
    Slot& slot = st->slots[k % st->slot_count];
    if (slot.piece != static_cast<int64_t>(k) || slot.ahead != Ahead::kNone) continue;
    slot.ahead = Ahead::kConverting;
    const uint64_t out = st->piece_out[k];
    const uint8_t* lead = LeadOf(st, k, out, slot.part.written);
    slot.lead = lead != nullptr;
    hold.unlock();
    ConvertRows(st, out, slot, lead, d.in);
    hold.lock();
    slot.ahead = Ahead::kDone;
    st->ready.notify_one();
    return true;
  }
  if (!DecodeWaiting(st)) return false;
  const uint32_t k = st->next++;
  Slot& slot = st->slots[k % st->slot_count];
  const Piece piece = st->pieces[k];
  hold.unlock();
  const Part part = DecodePart(st, d, piece, piece.first_bit, 0, slot.out);
  hold.lock();
  slot.part = part;
  slot.piece = k;
  slot.done = true;
  Propagate(st);
  st->ready.notify_one();
  return true;
}

void* Worker(void* arg) {
  Decoder& d = *static_cast<Decoder*>(arg);
  LzwPieces* st = d.owner;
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

void Publish(LzwPieces* st, const Piece& p) {
  std::lock_guard<std::mutex> hold(st->lock);
  st->pieces[st->published++] = p;
  if (st->idle != 0 && DecodeWaiting(st)) st->work.notify_one();
}

// The main thread waits for piece k: meanwhile it does the workers' jobs
// itself rather than sit idle, but leaves them to idle workers, woken,
// unless the job is piece k itself. Under hold.
void AwaitPiece(LzwPieces* st, uint32_t k, std::unique_lock<std::mutex>& hold) {
  Slot& slot = st->slots[k % st->slot_count];
  while (!(slot.done && slot.piece == static_cast<int64_t>(k))) {
    if (st->idle != 0 && st->next != k && JobWaiting(st)) {
      st->work.notify_all();
      st->ready.wait(hold);
      continue;
    }
    if (!DoOneJob(st, MainDecoder(st), hold)) st->ready.wait(hold);
  }
}

// Piece k is done with, the next begins at `after`: its place is known
// (the main thread's to tell when it decoded it on). Under the lock.
void PassPiece(LzwPieces* st, uint32_t k, uint64_t after) {
  if (st->known <= k) {
    st->known = k + 1;
    st->known_out = after;
    st->convert_next = std::max(st->convert_next, st->known);
  }
  Propagate(st);
}

// Pieces before k are done with: their slots take the next ones. Under the
// lock.
void ReleaseBefore(LzwPieces* st, uint32_t k) {
  while (st->released < k) {
    Slot& slot = st->slots[st->released % st->slot_count];
    slot.done = false;
    slot.continued = false;
    slot.piece = -1;
    slot.ahead = Ahead::kNone;
    slot.lead = false;
    ++st->released;
  }
  // Idle workers are woken once half the slots are free, each then taking
  // piece after piece, rather than one for every slot freed.
  const uint32_t free = st->released + st->slot_count - std::max(st->next, st->released);
  if (st->idle != 0 && DecodeWaiting(st) && 2 * free >= st->slot_count) st->work.notify_all();
}

// The rows' next part: the rest of the cursor's piece, or the next piece.
// False: it did not decode as checked.
bool NextPart(LzwPieces* st) {
  if (st->entered) {
    Slot& slot = st->slots[st->cursor % st->slot_count];
    if (slot.part.more) {
      // Decoded on into the same slot, whose bytes are all shown.
      {
        std::lock_guard<std::mutex> hold(st->lock);
        slot.continued = true;
      }
      const Part part = DecodePart(st, MainDecoder(st), st->pieces[st->cursor], slot.part.next_bit,
                                   slot.part.split, slot.out);
      std::lock_guard<std::mutex> hold(st->lock);
      slot.part = part;
      if (part.failed) return false;
      st->cur_out += st->cur_len;
      st->cur_len = part.written;
      st->cur_ahead = false;
      return true;
    }
    const uint64_t after = st->cur_out + st->cur_len;
    {
      std::lock_guard<std::mutex> hold(st->lock);
      PassPiece(st, st->cursor, after);
    }
    ++st->cursor;
    st->cur_out = after;
    st->cur_len = 0;
  }
  st->entered = true;
  st->cur_ahead = false;
  std::unique_lock<std::mutex> hold(st->lock);
  if (st->cursor >= st->published) {
    ReleaseBefore(st, st->cursor);
    st->ended = true;
    return true;
  }
  AwaitPiece(st, st->cursor, hold);
  Slot& slot = st->slots[st->cursor % st->slot_count];
  if (slot.part.failed) return false;
  st->cur_len = slot.part.written;
  if (st->convert) {
    // Its rows are converted ahead when a worker has begun on them, else
    // as they are shown.
    if (slot.ahead == Ahead::kNone) slot.ahead = Ahead::kMain;
    // Meanwhile, jobs no idle worker is there for.
    while (slot.ahead == Ahead::kConverting) {
      if (st->idle == 0 && DoOneJob(st, MainDecoder(st), hold)) continue;
      if (st->idle != 0 && JobWaiting(st)) st->work.notify_all();
      st->ready.wait(hold);
    }
    st->cur_ahead = slot.ahead == Ahead::kDone && st->piece_out[st->cursor] == st->cur_out;
  }
  // The piece before stays held until then: its last row's head may be read
  // by the thread converting this one.
  ReleaseBefore(st, st->cursor);
  return true;
}

// Stretch j, checked (by the main thread itself when no one has taken it).
const Stretch& AwaitStretch(LzwPieces* st, uint32_t j) {
  std::unique_lock<std::mutex> hold(st->lock);
  while (!st->stretches[j].done)
    if (!DoOneJob(st, MainDecoder(st), hold)) st->ready.wait(hold);
  return st->stretches[j];
}

// The check of the whole strip, Run by Run from its start, taking the
// stretches that begin where it stands, the pieces published as they are
// found. 0, or kWalkFirst.
int16_t Stitch(LzwPieces* st) {
  Window w{st->window_mem};
  uint64_t pos = st->strip_from * 8;   // where a Run begins, checked up to
  LzwCheck v{};
  v.bit = v.run_bit = pos;
  Cutter mine{pos, st};
  for (uint32_t j = 0;;) {
    uint64_t stop = 0;
    if (j < st->stretch_count) {
      const Stretch& sp = AwaitStretch(st, j);
      if (sp.first == UINT64_MAX || sp.first < pos) {
        ++j;
        continue;
      }
      if (sp.first == pos) {
        if (sp.result == Checked::kBad) return kWalkFirst;
        // Its pieces, the one open here first.
        if (mine.from != pos && !mine.Cut(pos)) return kWalkFirst;
        for (uint32_t i = 0; i < sp.count; ++i)
          if (!mine.Cut(sp.cuts[i])) return kWalkFirst;
        if (sp.result == Checked::kClean) {
          Publish(st, Piece{mine.from, UINT64_MAX, sp.last_read});
          return 0;
        }
        pos = sp.end;
        v = LzwCheck{};
        v.bit = v.run_bit = pos;
        ++j;
        continue;
      }
      stop = sp.first;
    }
    // Up to the next stretch's first Run, or (none left) to the end.
    const Checked r = CheckUntil(st, w, v, stop, mine);
    if (r == Checked::kBad) return kWalkFirst;
    if (r == Checked::kClean) {
      // The verdict leaves v.bit where the last span began: the strip's
      // end is within the step from there.
      Publish(st, Piece{mine.from, UINT64_MAX,
                        std::min<uint64_t>(st->strip_end, v.bit / 8 + kCheckStep + kSlack)});
      return 0;
    }
    pos = v.run_bit;
  }
}

// The stretches of the stored bytes the threads check (none when the strip
// is short); false when they cannot be had.
bool SetUpStretches(LzwPieces* st) {
  const uint64_t count = (st->strip_end - st->strip_from) / kStretchSize;
  if (count < 2) return true;
  const uint64_t size = (st->strip_end - st->strip_from + count - 1) / count;
  st->stretches = static_cast<Stretch*>(MxAlloc(static_cast<size_t>(count * sizeof(Stretch))));
  st->stretch_cuts = static_cast<uint64_t*>(MxAlloc(static_cast<size_t>(count * kStretchCuts * sizeof(uint64_t))));
  if (!st->stretches || !st->stretch_cuts) return false;
  st->stretch_count = static_cast<uint32_t>(count);
  for (uint32_t i = 0; i < st->stretch_count; ++i) {
    Stretch& sp = st->stretches[i];
    sp.from = st->strip_from + i * size;
    sp.to = std::min(sp.from + size, st->strip_end);
    sp.cuts = st->stretch_cuts + static_cast<uint64_t>(i) * kStretchCuts;
  }
  return true;
}

void FreePieces(LzwPieces* st) {
  MxFree(st->slot_memory);
  for (uint32_t i = 0; st->decoders && i < st->decoder_count; ++i) {
    MxFree(st->decoders[i].in);
    MxFree(st->decoders[i].codec.lzw_table);
  }
  MxFree(st->window_mem);
  MxFree(st->stretches);
  MxFree(st->stretch_cuts);
  MxFree(st->slots);
  MxFree(st->decoders);
  MxFree(st->pieces);
  MxFree(st->piece_out);
  MxFree(st->threads);
  st->~LzwPieces();
  MxFree(st);
}

// Decoders, the workers and the slots; false when any of them cannot be had.
bool SetUp(LzwPieces* st, TIFFIMG* img, uint32_t workers) {
  // The workers convert the rows too when their converted form is no
  // larger than the decoded one (8-bit RGB and wider), and sum them over
  // the load driver's runs when it gives them.
  const uint32_t bpr = st->bytes_per_row;
  const uint64_t rows = kRoom / bpr + 1;
  const uint64_t converted = rows * (static_cast<uint64_t>(img->image_width) * 3);
  if (g_lib.strip.row_converter && static_cast<uint64_t>(img->image_width) * 3 <= bpr) {
    st->convert = g_lib.strip.row_converter;
    st->img = img;
    st->converted_row = img->image_width * 3u;
  }
  const uint64_t sums = st->convert && g_lib.strip.row_runs && g_lib.strip.row_run_count > 0
                            ? rows * g_lib.strip.row_run_count * 3 * sizeof(uint32_t)
                            : 0;
  if (sums != 0 && sums <= converted) {
    st->runs = g_lib.strip.row_runs;
    st->run_count = g_lib.strip.row_run_count;
    st->sums_row = g_lib.strip.row_run_count * 3;
  }
  auto line = [](uint64_t n) { return (n + 63) & ~uint64_t{63}; };
  const uint64_t out_part = line(kRoom);
  const uint64_t converted_part = st->convert ? line(converted) : 0;
  const uint64_t sums_part = st->runs ? line(sums) : 0;
  const uint64_t stride = out_part + converted_part + sums_part;
  const auto slot_count =
      static_cast<uint32_t>(std::max<uint64_t>(2, std::min<uint64_t>(3 * (workers + 1), kSlotBudget / stride)));
  st->decoder_count = workers + 1;
  st->decoders = static_cast<Decoder*>(MxAlloc(st->decoder_count * sizeof(Decoder)));
  st->threads = static_cast<pthread_t*>(MxAlloc(workers * sizeof(pthread_t)));
  st->slots = static_cast<Slot*>(MxAlloc(slot_count * sizeof(Slot)));
  if (!st->decoders || !st->threads || !st->slots) return false;
  // The slots' buffers in one block, each part on a cache line of its
  // own: its pages are touched first by the thread that decodes into it.
  st->slot_memory = static_cast<uint8_t*>(MxAlloc(static_cast<size_t>(slot_count * stride)));
  if (!st->slot_memory) return false;
  for (uint32_t i = 0; i < slot_count; ++i) {
    uint8_t* base = st->slot_memory + i * stride;
    new (st->slots + i) Slot();
    st->slots[i].piece = -1;
    st->slots[i].out = base;
    if (st->convert) st->slots[i].converted = base + out_part;
    if (st->runs) st->slots[i].sums = reinterpret_cast<uint32_t*>(base + out_part + converted_part);
  }
  st->slot_count = slot_count;
  // Workers take no signals: those are the main thread's to handle. Each
  // waits for the lock until all are made: one that ran at once could take
  // the main thread's core before it made the next.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  std::lock_guard<std::mutex> hold(st->lock);
  bool made = true;
  for (uint32_t i = 0; i < st->decoder_count && made; ++i) {
    Decoder& d = st->decoders[i];
    SetCodecShape(d.codec, img);
    d.codec.fd = st->fd;
    d.in = static_cast<uint8_t*>(MxAlloc(kInputSize + kReadAlignment));
    d.codec.lzw_table = NewLzwTable();
    d.owner = st;
    made = d.in && d.codec.lzw_table;
    if (made && i < workers && i == st->thread_count && pthread_create(&st->threads[i], nullptr, Worker, &d) == 0)
      ++st->thread_count;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return made && st->thread_count != 0;
}

}  // namespace

int16_t StartLzwPieces(int fd, TIFFIMG* img, const StripEntry& entry, uint64_t need, uint32_t workers,
                       LzwPieces** out) {
  *out = nullptr;
  workers = std::min(workers, kMaxWorkers);
  if (workers == 0) return kWalkFirst;
  void* mem = MxAlloc(sizeof(LzwPieces));
  if (!mem) return kWalkFirst;
  auto* st = new (mem) LzwPieces;
  struct stat sb;
  const uint64_t size = fstat(fd, &sb) == 0 ? static_cast<uint64_t>(sb.st_size) : 0;
  st->fd = fd;
  st->need = need;
  st->bytes_per_row = img->strip_info->bytes_per_row;
  st->strip_from = entry.offset;
  st->strip_end = std::max<uint64_t>(entry.offset, std::min<uint64_t>(entry.offset + entry.byte_count, size));
  // Every piece but the last takes at least kCut stored bytes, but for one
  // at each stretch the main thread takes.
  st->capacity = static_cast<uint32_t>((st->strip_end - st->strip_from) / kCut +
                                       2 * ((st->strip_end - st->strip_from) / kStretchSize) + 2);
  st->pieces = static_cast<Piece*>(MxAlloc(st->capacity * sizeof(Piece)));
  st->piece_out = static_cast<uint64_t*>(MxAlloc(st->capacity * sizeof(uint64_t)));
  st->window_mem = static_cast<uint8_t*>(MxAlloc(kCheckWindow + kReadAlignment));
  int16_t result = kWalkFirst;
  // The stretches are there before the workers start: they check them first.
  if (st->pieces && st->piece_out && st->window_mem && SetUpStretches(st) && SetUp(st, img, workers))
    result = Stitch(st);
  if (result == 0) {
    // A first piece that decodes to more than its slot tells a strip that
    // compresses well: its pieces would mostly be decoded on by the main
    // thread alone, while the walk finds every piece's size and so shares
    // them out.
    std::unique_lock<std::mutex> hold(st->lock);
    AwaitPiece(st, 0, hold);
    if (st->slots[0].part.more) result = kWalkFirst;
  }
  if (result != 0) {
    StopLzwPieces(st);
    return kWalkFirst;
  }
  *out = st;
  return 0;
}

const uint8_t* LzwPiecesRow(LzwPieces* st, uint32_t row, uint8_t* row_buffer) {
  const uint32_t bpr = st->bytes_per_row;
  uint64_t at = static_cast<uint64_t>(row) * bpr;
  const uint64_t end = at + bpr;
  // Rows come in order, within the strip's.
  if (st->failed || end > st->need || at < st->cur_out) return nullptr;
  while (!st->ended && at >= st->cur_out + st->cur_len) {
    if (!NextPart(st)) {
      st->failed = true;
      return nullptr;
    }
  }
  st->last_row = row;
  const uint8_t* base = st->slots[st->cursor % st->slot_count].out;
  if (!st->ended && end <= st->cur_out + st->cur_len) return base + (at - st->cur_out);
  // A row across parts, or past the strip's decoded bytes (zero there).
  uint8_t* dst = row_buffer;
  while (at < end && !st->ended) {
    base = st->slots[st->cursor % st->slot_count].out;
    const uint64_t n = std::min(end, st->cur_out + st->cur_len) - at;
    std::memcpy(dst, base + (at - st->cur_out), static_cast<size_t>(n));
    dst += n;
    at += n;
    if (at < end && !NextPart(st)) {
      st->failed = true;
      return nullptr;
    }
  }
  if (at < end) std::memset(dst, 0, static_cast<size_t>(end - at));
  return row_buffer;
}

namespace {

// The first row converted ahead in the cursor's piece.
uint64_t FirstAhead(const LzwPieces* st) {
  return FirstRow(st, st->cur_out) - (st->slots[st->cursor % st->slot_count].lead ? 1 : 0);
}

}  // namespace

const uint8_t* LzwPiecesConvertedRow(const LzwPieces* st, uint32_t row) {
  if (!st->cur_ahead || st->ended || row != st->last_row) return nullptr;
  const uint64_t first = FirstAhead(st);
  if (row < first || row >= EndRow(st, st->cur_out, st->cur_len)) return nullptr;
  return st->slots[st->cursor % st->slot_count].converted + (row - first) * st->converted_row;
}

const uint32_t* LzwPiecesRowSums(const LzwPieces* st, uint32_t row) {
  if (!st->runs || !LzwPiecesConvertedRow(st, row)) return nullptr;
  return st->slots[st->cursor % st->slot_count].sums + (row - FirstAhead(st)) * st->sums_row;
}

const uint32_t* LzwPiecesSumsOf(const LzwPieces* st, const uint8_t* converted) {
  if (!st->runs || !st->cur_ahead || st->ended) return nullptr;
  const uint64_t first = FirstAhead(st);
  const uint64_t end = EndRow(st, st->cur_out, st->cur_len);
  const Slot& slot = st->slots[st->cursor % st->slot_count];
  return SumsOfRowAt(slot.converted, st->converted_row, end > first ? end - first : 0, slot.sums, st->sums_row,
                     converted);
}

void StopLzwPieces(LzwPieces* st) {
  if (!st) return;
  if (st->thread_count) {
    {
      std::lock_guard<std::mutex> hold(st->lock);
      st->stop = true;
    }
    st->work.notify_all();
    for (uint32_t i = 0; i < st->thread_count; ++i) pthread_join(st->threads[i], nullptr);
  }
  FreePieces(st);
}
