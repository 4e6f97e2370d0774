// Strips decoded ahead on worker threads.
//
// Strip k is decoded into slot k mod S by whichever thread takes it; a
// strip is taken only while its slot is free, so at most S strips are
// decoded and not yet read: memory stays bounded whatever the image.
// Everything a decode uses is its slot's (the codec, the output), its
// thread's (the stored-bytes buffer, the LZW table, kept warm in that
// thread's cache from strip to strip) or read-only while the pipeline runs
// (the CCITT tables, the fill bytes, the file, which is read with pread;
// the handle, its tables and the converter settings, which the row
// converter reads). Messages wait in the slot's codec and are sent when
// ReadStrip takes the strip, so they come in the order and at the moment
// of a one-thread decode; strips decoded ahead and never taken (an aborted
// load) say nothing.
//
// The main thread decodes too: the strip it wants, when no worker has
// taken it yet, and, rather than wait for a worker to finish that one, the
// next strip whose slot is free. Nobody is woken who is not waiting: a
// worker only once half the slots are free again, the main thread only for
// the very strip it waits on. With one-row strips that keeps the wake-ups
// to a few per hundred strips, and two threads are never slower than one.
#include "tiff/decode/strip_pipeline.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "tiff/alloc.h"
#include "tiff/decode/strip_io.h"
#include "tiff/decode/strips.h"
#include "tiff/values.h"

namespace {

// Memory all slots together may hold (decoded, converted and summed rows),
// memory the threads' own buffers may take together (stored bytes, LZW
// tables: fewer threads are started where they would take more), and the
// largest strip a slot takes: larger strips go through the temp file, one
// at a time.
constexpr uint64_t kSlotBudget = 6u << 20;
constexpr uint64_t kScratchBudget = 2u << 20;
constexpr uint64_t kLargestSlot = 1u << 20;
// What a thread's LZW table takes (4097 codes of 19 bytes).
constexpr uint64_t kLzwTableBytes = 4097 * 19;
// Slots per thread: enough that a worker finds a free slot most of the
// time and sleeps (when the rows are shown slower than they are decoded)
// for a run of strips, not for each.
constexpr uint32_t kSlotsPerThread = 4;

struct Slot {
  StripCodec codec;
  uint8_t* out;      // the decoded strip
  uint8_t* converted;   // its rows converted (when the load converts ahead)
  uint32_t* sums;       // and summed over the runs (when the load asks for it)
  bool converted_ok;    // converted (and sums) hold this strip's rows
  int64_t strip;     // the strip held (decoded), -1 none; under lock
  int16_t result;
};

// What one thread decodes with, whichever slot it decodes into.
struct Scratch {
  StripPipeline* pipeline;
  uint8_t* in;       // stored bytes (the window when windowed)
  void* lzw_table;
};

}  // namespace

struct StripPipeline {
  std::mutex lock;
  std::condition_variable work;   // slots were freed, or stop
  std::condition_variable ready;  // the strip the main thread waits on was decoded
  bool stop = false;
  // Fixed while the workers run.
  uint16_t compression = 0;
  uint32_t in_size = 0;
  bool windowed = false;
  uint64_t need = 0;
  // Converting ahead: the converter, the handle it reads, and the rows of
  // a strip and their sizes.
  void (*convert)(TIFFIMG*, const uint8_t*, uint8_t*) = nullptr;
  TIFFIMG* img = nullptr;
  uint32_t rows = 0;
  uint32_t bytes_per_row = 0;
  uint32_t converted_row = 0;
  // Summing ahead: the runs of source columns, and the sums of a row.
  const uint16_t* runs = nullptr;
  uint32_t run_count = 0;
  uint32_t sums_row = 0;
  uint32_t total = 0;             // strips to decode
  const StripEntry* entries = nullptr;
  Slot* slots = nullptr;
  uint32_t slot_count = 0;
  uint32_t wake_at = 1;           // free slots that wake the idle workers
  pthread_t* threads = nullptr;
  uint32_t thread_count = 0;      // started
  // One a worker, and the last the main thread's.
  Scratch* scratch = nullptr;
  uint32_t scratch_count = 0;
  // Under lock.
  uint32_t next = 0;              // next strip nobody has taken
  uint32_t taken = 0;             // strips ReadStrip is done with
  uint32_t idle = 0;              // workers waiting on `work`
  int64_t waited = -1;            // the strip the main thread waits on, -1 none
  Slot* held = nullptr;           // the strip whose rows are being fetched
};

namespace {

}  // namespace

namespace {

// Strip k decoded (and its rows converted) into its slot, on the thread
// whose scratch it is.
void DecodeInto(const Scratch& scratch, uint32_t k) {
  StripPipeline* p = scratch.pipeline;
  Slot& slot = p->slots[k % p->slot_count];
  slot.codec.report_count = 0;
  slot.codec.lzw_table = scratch.lzw_table;
  slot.result = DecodeStripToMemory(slot.codec, p->compression, p->entries[k], scratch.in, p->in_size,
                                    p->windowed, slot.out, p->need);
  // A strip that failed is not shown: its rows are not converted.
  slot.converted_ok = p->convert && slot.result == 0;
  if (!slot.converted_ok) return;
  for (uint32_t r = 0; r < p->rows; ++r) {
    uint8_t* row = slot.converted + static_cast<size_t>(r) * p->converted_row;
    p->convert(p->img, slot.out + static_cast<size_t>(r) * p->bytes_per_row, row);
    if (slot.sums) SumRowRuns(p->runs, p->run_count, row, slot.sums + static_cast<size_t>(r) * p->sums_row);
  }
}

// The next strip nobody has taken, if its slot is free: taken by the
// caller (its number in *k). Under lock.
bool TakeNext(StripPipeline* p, uint32_t* k) {
  if (p->next >= p->total || p->next >= p->taken + p->slot_count) return false;
  *k = p->next++;
  return true;
}

void* Worker(void* arg) {
  const Scratch& scratch = *static_cast<Scratch*>(arg);
  StripPipeline* p = scratch.pipeline;
  std::unique_lock<std::mutex> hold(p->lock);
  for (;;) {
    if (p->stop) return nullptr;
    uint32_t k;
    if (TakeNext(p, &k)) {
      hold.unlock();
      DecodeInto(scratch, k);
      hold.lock();
      p->slots[k % p->slot_count].strip = k;
      if (p->waited == static_cast<int64_t>(k)) p->ready.notify_one();
      continue;
    }
    ++p->idle;
    p->work.wait(hold);
    --p->idle;
  }
}

void FreePipeline(StripPipeline* p) {
  if (p->slots) {
    for (uint32_t i = 0; i < p->slot_count; ++i) {
      MxFree(p->slots[i].out);
      MxFree(p->slots[i].converted);
      MxFree(p->slots[i].sums);
    }
  }
  if (p->scratch) {
    for (uint32_t i = 0; i < p->scratch_count; ++i) {
      MxFree(p->scratch[i].in);
      MxFree(p->scratch[i].lzw_table);
    }
  }
  MxFree(p->scratch);
  MxFree(p->slots);
  MxFree(p->threads);
  p->~StripPipeline();
  MxFree(p);
}

}  // namespace

StripPipeline* StartStripPipeline(TIFFIMG* img, uint64_t need) {
  const StripReader& s = g_lib.strip;
  // The main thread shows the rows (and converts those not converted
  // ahead) while the others decode: one worker fewer than the count.
  const uint64_t scratch = std::max<uint64_t>(
      1, s.buffer_size + (img->compression == kCompressionLzw ? kLzwTableBytes : 0));
  const uint32_t count =
      static_cast<uint32_t>(std::min<uint64_t>(DecodeThreadCount(), kScratchBudget / scratch));
  const uint32_t threads = count - 1;
  const uint32_t total = std::min<uint32_t>(img->strip_count, s.table_entries ? s.table_entries : img->strip_count);
  if (count <= 1 || total <= 1 || need == 0 || need > kLargestSlot) return nullptr;
  // The --decode=all decoders allocate per strip: they run on this thread.
  if (g_lib.modern.active) return nullptr;
  // The rows are converted ahead too when the slots can hold them as well.
  const uint32_t rows = static_cast<uint32_t>(need / img->strip_info->bytes_per_row);
  const uint64_t converted = static_cast<uint64_t>(rows) * img->image_width * 3;
  const bool convert_ahead = s.row_converter && converted <= kLargestSlot &&
                             kSlotBudget / (need + converted) >= 2;
  // And summed over the runs the load driver gives, when it does.
  const uint64_t run_sums = static_cast<uint64_t>(rows) * s.row_run_count * 3 * sizeof(uint32_t);
  const bool sum_ahead = convert_ahead && s.row_runs && s.row_run_count > 0 && run_sums <= converted &&
                         kSlotBudget / (need + converted + run_sums) >= 2;
  const uint64_t sums = sum_ahead ? run_sums : 0;
  const uint64_t per_slot = convert_ahead ? need + converted + sums : need;
  const uint32_t slots =
      static_cast<uint32_t>(std::min<uint64_t>(kSlotsPerThread * count, kSlotBudget / per_slot));
  if (slots < 2) return nullptr;
  // Tables every decode reads are built now, before any worker reads them.
  if (PrepareDecoder(img) != 0) return nullptr;

  void* mem = MxAlloc(sizeof(StripPipeline));
  if (!mem) return nullptr;
  auto* p = new (mem) StripPipeline;
  p->compression = img->compression;
  p->in_size = s.buffer_size;
  p->windowed = s.windowed != 0;
  p->need = need;
  if (convert_ahead) {
    p->convert = s.row_converter;
    p->img = img;
    p->rows = rows;
    p->bytes_per_row = img->strip_info->bytes_per_row;
    p->converted_row = img->image_width * 3u;
  }
  if (sum_ahead) {
    p->runs = s.row_runs;
    p->run_count = s.row_run_count;
    p->sums_row = s.row_run_count * 3;
  }
  p->total = total;
  p->entries = img->strip_info->strip_table;
  p->slot_count = slots;
  p->wake_at = std::max<uint32_t>(1, slots / 2);
  p->slots = static_cast<Slot*>(MxAlloc(p->slot_count * sizeof(Slot)));
  p->threads = static_cast<pthread_t*>(MxAlloc(threads * sizeof(pthread_t)));
  p->scratch_count = count;
  p->scratch = static_cast<Scratch*>(MxAlloc(count * sizeof(Scratch)));
  bool ok = p->slots && p->threads && p->scratch;
  for (uint32_t i = 0; ok && i < p->slot_count; ++i) {
    Slot& slot = p->slots[i];
    slot.strip = -1;
    slot.out = static_cast<uint8_t*>(MxAlloc(static_cast<size_t>(need)));
    if (convert_ahead) slot.converted = static_cast<uint8_t*>(MxAlloc(static_cast<size_t>(converted)));
    if (sum_ahead) slot.sums = static_cast<uint32_t*>(MxAlloc(static_cast<size_t>(sums)));
    SetCodecShape(slot.codec, img);
    slot.codec.fd = s.read_fd;
    ok = slot.out && (!convert_ahead || slot.converted) && (!sum_ahead || slot.sums);
  }
  for (uint32_t i = 0; ok && i < count; ++i) {
    Scratch& scratch = p->scratch[i];
    scratch.pipeline = p;
    scratch.in = static_cast<uint8_t*>(MxAlloc(p->in_size));
    if (p->compression == kCompressionLzw) scratch.lzw_table = NewLzwTable();
    ok = scratch.in && (p->compression != kCompressionLzw || scratch.lzw_table);
  }
  if (!ok) {
    FreePipeline(p);
    return nullptr;
  }
  // Workers take no signals: those are the main thread's to handle.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  for (uint32_t i = 0; i < threads; ++i) {
    if (pthread_create(&p->threads[i], nullptr, Worker, &p->scratch[i]) != 0) break;
    ++p->thread_count;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (p->thread_count == 0) {
    FreePipeline(p);
    return nullptr;
  }
  return p;
}

namespace {

// The held strip's slot goes back to the workers, who are woken once
// enough slots are free for a run of strips. Under lock.
void Release(StripPipeline* p) {
  if (!p->held) return;
  p->held->strip = -1;
  p->held = nullptr;
  ++p->taken;
  if (p->idle > 0 && p->taken + p->slot_count - p->next >= p->wake_at) p->work.notify_all();
}

}  // namespace

int16_t TakePipelinedStrip(StripPipeline* p, uint16_t index, const uint8_t** rows) {
  std::unique_lock<std::mutex> hold(p->lock);
  Release(p);
  if (index != p->taken || index >= p->total) return kNotPipelined;
  Slot& slot = p->slots[index % p->slot_count];
  while (slot.strip != index) {
    // Nobody has taken it: decoded here. Otherwise, while a worker decodes
    // it, a later strip is decoded here if its slot is free; only with
    // nothing left to take is the worker waited for.
    uint32_t k;
    if (TakeNext(p, &k)) {
      if (k == index && p->idle > 0) p->work.notify_all();   // all the slots are free
      hold.unlock();
      DecodeInto(p->scratch[p->scratch_count - 1], k);
      hold.lock();
      p->slots[k % p->slot_count].strip = k;
      continue;
    }
    p->waited = index;
    p->ready.wait(hold);
    p->waited = -1;
  }
  p->held = &slot;
  hold.unlock();
  SendCodecReports(slot.codec);
  *rows = slot.out;
  return slot.result;
}

uint8_t* PipelinedConvertedRow(StripPipeline* p, uint32_t row) {
  // held is the main thread's alone; the slot was filled before it was taken.
  const Slot* slot = p->held;
  if (!slot || !slot->converted_ok || row >= p->rows) return nullptr;
  return slot->converted + static_cast<size_t>(row) * p->converted_row;
}

const uint32_t* PipelinedRowSums(StripPipeline* p, uint32_t row) {
  const Slot* slot = p->held;
  if (!slot || !slot->converted_ok || !slot->sums || row >= p->rows) return nullptr;
  return slot->sums + static_cast<size_t>(row) * p->sums_row;
}

const uint32_t* PipelinedSumsOf(StripPipeline* p, const uint8_t* converted) {
  const Slot* slot = p->held;
  if (!slot || !slot->converted_ok || !slot->sums) return nullptr;
  return SumsOfRowAt(slot->converted, p->converted_row, p->rows, slot->sums, p->sums_row, converted);
}

void ReleasePipelinedStrip(StripPipeline* p) {
  std::lock_guard<std::mutex> hold(p->lock);
  Release(p);
}

void StopStripPipeline(StripPipeline* p) {
  if (!p) return;
  {
    std::lock_guard<std::mutex> hold(p->lock);
    p->stop = true;
  }
  p->work.notify_all();
  for (uint32_t i = 0; i < p->thread_count; ++i) pthread_join(p->threads[i], nullptr);
  FreePipeline(p);
}
