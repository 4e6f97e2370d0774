// Strips decoded ahead on worker threads.
//
// Strip k is decoded into slot k mod S by whichever worker takes it; a
// worker takes the next strip only while its slot is free, so at most S
// strips (S = 2 x workers) are decoded and not yet read: memory stays
// bounded whatever the image. Everything a worker uses is its slot's (the
// codec, the stored-bytes buffer, the output, the LZW table) or read-only
// while the pipeline runs (the CCITT tables, the fill bytes, the file,
// which is read with pread; the handle, its tables and the converter
// settings, which the row converter reads). Messages wait in the slot's codec and are sent
// when ReadStrip takes the strip, so they come in the order and at the
// moment of a one-thread decode; strips decoded ahead and never taken (an
// aborted load) say nothing.
#include "tiff/decode/strip_pipeline.h"

#include <pthread.h>
#include <sched.h>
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

constexpr uint32_t kMaxThreads = 64;
// Decoded bytes all slots together may hold, and the largest strip a slot
// takes: larger strips go through the temp file, one at a time.
constexpr uint64_t kSlotBudget = 8u << 20;
constexpr uint64_t kLargestSlot = 1u << 20;

struct Slot {
  StripCodec codec;
  uint8_t* in;       // stored bytes (the window when windowed)
  uint8_t* out;      // the decoded strip
  uint8_t* converted;   // its rows converted (when the load converts ahead)
  bool converted_ok;    // converted holds this strip's rows
  int64_t strip;     // the strip held, -1 none
  bool done;
  int16_t result;
};

}  // namespace

struct StripPipeline {
  std::mutex lock;
  std::condition_variable work;   // a slot was freed, or stop
  std::condition_variable ready;  // a strip was decoded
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
  uint32_t total = 0;             // strips to decode
  const StripEntry* entries = nullptr;
  Slot* slots = nullptr;
  uint32_t slot_count = 0;
  pthread_t* threads = nullptr;
  uint32_t thread_count = 0;      // started
  // Under lock.
  uint32_t next = 0;              // next strip for a worker
  uint32_t taken = 0;             // strips ReadStrip is done with
  Slot* held = nullptr;           // the strip whose rows are being fetched
};

namespace {

void* Worker(void* arg) {
  auto* p = static_cast<StripPipeline*>(arg);
  std::unique_lock<std::mutex> hold(p->lock);
  for (;;) {
    if (p->stop) return nullptr;
    if (p->next < p->total && p->next < p->taken + p->slot_count) {
      const uint32_t k = p->next++;
      Slot& slot = p->slots[k % p->slot_count];
      hold.unlock();
      slot.codec.report_count = 0;
      slot.result = DecodeStripToMemory(slot.codec, p->compression, p->entries[k], slot.in, p->in_size,
                                        p->windowed, slot.out, p->need);
      // A strip that failed is not shown: its rows are not converted.
      slot.converted_ok = p->convert && slot.result == 0;
      if (slot.converted_ok)
        for (uint32_t r = 0; r < p->rows; ++r)
          p->convert(p->img, slot.out + static_cast<size_t>(r) * p->bytes_per_row,
                     slot.converted + static_cast<size_t>(r) * p->converted_row);
      hold.lock();
      slot.strip = k;
      slot.done = true;
      p->ready.notify_one();   // only ReadStrip waits for strips
      continue;
    }
    p->work.wait(hold);
  }
}

void FreePipeline(StripPipeline* p) {
  if (p->slots) {
    for (uint32_t i = 0; i < p->slot_count; ++i) {
      MxFree(p->slots[i].in);
      MxFree(p->slots[i].out);
      MxFree(p->slots[i].converted);
      MxFree(p->slots[i].codec.lzw_table);
    }
  }
  MxFree(p->slots);
  MxFree(p->threads);
  p->~StripPipeline();
  MxFree(p);
}

}  // namespace

uint32_t DecodeThreadCount() {
  if (const char* env = std::getenv("KARUVIS_THREADS")) {
    char* end = nullptr;
    const long n = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && n >= 1 && n <= static_cast<long>(kMaxThreads))
      return static_cast<uint32_t>(n);
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return static_cast<uint32_t>(std::clamp(cores, 1, 8));
}

StripPipeline* StartStripPipeline(TIFFIMG* img, uint64_t need) {
  const StripReader& s = g_lib.strip;
  // The main thread shows the rows (and converts those not converted
  // ahead) while the others decode: one worker fewer than the count.
  const uint32_t count = DecodeThreadCount();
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
  const uint64_t per_slot = convert_ahead ? need + converted : need;
  const uint32_t slots = static_cast<uint32_t>(std::min<uint64_t>(2 * count, kSlotBudget / per_slot));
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
  p->total = total;
  p->entries = img->strip_info->strip_table;
  p->slot_count = slots;
  p->slots = static_cast<Slot*>(MxAlloc(p->slot_count * sizeof(Slot)));
  p->threads = static_cast<pthread_t*>(MxAlloc(threads * sizeof(pthread_t)));
  bool ok = p->slots && p->threads;
  for (uint32_t i = 0; ok && i < p->slot_count; ++i) {
    Slot& slot = p->slots[i];
    slot.strip = -1;
    slot.in = static_cast<uint8_t*>(MxAlloc(p->in_size));
    slot.out = static_cast<uint8_t*>(MxAlloc(static_cast<size_t>(need)));
    if (convert_ahead) slot.converted = static_cast<uint8_t*>(MxAlloc(static_cast<size_t>(converted)));
    if (p->compression == kCompressionLzw) slot.codec.lzw_table = NewLzwTable();
    SetCodecShape(slot.codec, img);
    slot.codec.fd = s.read_fd;
    ok = slot.in && slot.out && (p->compression != kCompressionLzw || slot.codec.lzw_table) &&
         (!convert_ahead || slot.converted);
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
    if (pthread_create(&p->threads[i], nullptr, Worker, p) != 0) break;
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

// The held strip's slot goes back to the workers. Under lock.
void Release(StripPipeline* p) {
  if (!p->held) return;
  p->held->done = false;
  p->held->strip = -1;
  p->held = nullptr;
  ++p->taken;
  p->work.notify_one();   // one slot freed: one strip more to decode
}

}  // namespace

int16_t TakePipelinedStrip(StripPipeline* p, uint16_t index, const uint8_t** rows) {
  std::unique_lock<std::mutex> hold(p->lock);
  Release(p);
  if (index != p->taken || index >= p->total) return kNotPipelined;
  Slot& slot = p->slots[index % p->slot_count];
  p->ready.wait(hold, [&] { return slot.done && slot.strip == index; });
  p->held = &slot;
  hold.unlock();
  SendCodecReports(slot.codec);
  *rows = slot.out;
  return slot.result;
}

uint8_t* PipelinedConvertedRow(StripPipeline* p, uint32_t row) {
  // A large strip decoded as its rows are fetched (strip_stream.cpp).
  if (!p) return const_cast<uint8_t*>(StreamConvertedRow(g_lib.strip.stream, row));
  // held is the main thread's alone; the slot was filled before it was taken.
  const Slot* slot = p->held;
  if (!slot || !slot->converted_ok || row >= p->rows) return nullptr;
  return slot->converted + static_cast<size_t>(row) * p->converted_row;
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
