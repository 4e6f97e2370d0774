// The web build's strip pipeline: strips decoded ahead in the page's Web
// Workers, each with an instance of its own of this module, which runs only
// KaruvisWorkerDecode below on the strip's stored bytes. A page without
// workers (or the program under node) has none: every strip is decoded
// here, when it is read, as on one thread.
//
// The page posts a strip's stored bytes (the bytes the source would hand
// out: all of them through the window, or the first buffer_size when read
// whole; cut at the end of the file) to a
// worker and keeps the decoded strip it posts back. A strip is posted only
// within a window of the next ones to be read, so the page holds at most
// `window` strips at a time, stored and decoded. TakePipelinedStrip uses a
// worker's strip only when it came back decoded cleanly (result 0, nothing
// to report): those are exactly the bytes a decode here gives, with no
// message. Any other strip (damaged, not back yet, not posted) is left to
// ReadStrip, which decodes it as on one thread, so messages and statuses
// are a one-thread run's.
//
// Nothing here waits: a worker's answer reaches the page only when the
// program hands the tab back, which it does at key polls (the canvas
// backend), and sooner when the strip it reads next is out at a worker
// (PipelineAwaits). The library runs uninstrumented by Asyncify.
#include <emscripten.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tiff/alloc.h"
#include "tiff/decode/strip_io.h"
#include "tiff/decode/strip_pipeline.h"
#include "tiff/decode/strips.h"
#include "tiff/values.h"

namespace {

// As on threads: the largest strip decoded ahead, and what the page may
// hold of strips decoded ahead (stored and decoded bytes) at once.
constexpr uint64_t kLargestSlot = 1u << 20;
constexpr uint64_t kWindowBudget = 6u << 20;
constexpr uint32_t kStripsPerWorker = 4;

// The page's side (web/karuvis-page.js, Module.karuvisPage.strips). The
// offsets fit a double exactly.
EM_JS(int, PageStripWorkers, (), {
  const p = Module.karuvisPage;
  return p && p.strips ? p.strips.workers() : 0;
});
EM_JS(void, PageStripsBegin, (int fd, int compression, int need, int width, int bytes_per_row, int rows), {
  Module.karuvisPage.strips.begin(FS.getStream(fd), compression, need, width, bytes_per_row, rows);
});
EM_JS(void, PageStripPost, (int strip, double offset, int stored, int byte_count), {
  Module.karuvisPage.strips.post(strip, offset, stored, byte_count);
});
EM_JS(int, PageStripTake, (int strip, uint8_t* out), {
  return Module.karuvisPage.strips.take(strip, HEAPU8, out) ? 1 : 0;
});
EM_JS(void, PageStripsEnd, (), { Module.karuvisPage.strips.end(); });

}  // namespace

struct StripPipeline {
  uint32_t total = 0;       // strips of the image
  uint32_t window = 0;      // strips out at the page at most
  uint32_t posted = 0;      // strips posted so far (0 .. posted-1)
  uint32_t taken = 0;       // the next strip ReadStrip takes in order
  uint32_t handed = 0;      // stored bytes the source hands out, at most
  uint64_t need = 0;
  const StripEntry* entries = nullptr;
  uint8_t* out = nullptr;   // the strip taken last, copied in from the page
};

namespace {

// Strips up to `end` posted. One that claims more stored bytes than twice
// its decoded size (more than LZW or PackBits can take) is not: it is
// decoded here, so a hostile count cannot make the page copy the file for
// every strip.
void PostUpTo(StripPipeline* p, uint32_t end) {
  for (end = std::min(end, p->total); p->posted < end; ++p->posted) {
    const StripEntry& e = p->entries[p->posted];
    const uint32_t stored = std::min(e.byte_count, p->handed);
    if (stored > 2 * p->need) continue;
    PageStripPost(static_cast<int>(p->posted), static_cast<double>(e.offset), static_cast<int>(stored),
                  static_cast<int>(e.byte_count));
  }
}

}  // namespace

StripPipeline* StartStripPipeline(TIFFIMG* img, uint64_t need) {
  const StripReader& s = g_lib.strip;
  // The workers' decoders: LZW and PackBits.
  if (img->compression != kCompressionLzw && img->compression != kCompressionPackBits) return nullptr;
  if (g_lib.modern.active || need == 0 || need > kLargestSlot) return nullptr;
  const uint32_t total = std::min<uint32_t>(img->strip_count, s.table_entries ? s.table_entries : img->strip_count);
  if (total <= 1) return nullptr;
  uint32_t workers = static_cast<uint32_t>(std::max(0, PageStripWorkers()));
  // KARUVIS_THREADS counts this thread too, as natively.
  if (const int32_t n = ThreadCountOf(std::getenv("KARUVIS_THREADS")); n > 0)
    workers = std::min<uint32_t>(workers, static_cast<uint32_t>(n - 1));
  const uint64_t per_strip = 3 * need;   // decoded, and stored bytes of at most twice that
  const uint32_t window =
      static_cast<uint32_t>(std::min<uint64_t>(kStripsPerWorker * workers, kWindowBudget / per_strip));
  if (workers == 0 || window < 2) return nullptr;

  void* mem = MxAlloc(sizeof(StripPipeline));
  if (!mem) return nullptr;
  auto* p = new (mem) StripPipeline;
  p->out = static_cast<uint8_t*>(MxAlloc(static_cast<size_t>(need)));
  if (!p->out) {
    MxFree(p);
    return nullptr;
  }
  p->total = total;
  p->window = window;
  // Read whole, a strip's stored bytes are cut at the buffer; through the
  // window, all of them are handed out.
  p->handed = s.windowed ? UINT32_MAX : s.buffer_size;
  p->need = need;
  p->entries = img->strip_info->strip_table;
  PageStripsBegin(s.read_fd, img->compression, static_cast<int>(need), static_cast<int>(img->image_width),
                  static_cast<int>(img->strip_info->bytes_per_row), static_cast<int>(img->rows_per_strip));
  // Strip 0 is read now, before any worker could give it: decoded here.
  p->posted = 1;
  PostUpTo(p, 1 + window);
  return p;
}

int16_t TakePipelinedStrip(StripPipeline* p, uint16_t index, const uint8_t** rows) {
  if (index != p->taken || index >= p->total) return kNotPipelined;
  ++p->taken;
  const bool decoded = PageStripTake(index, p->out) != 0;
  // Its place in the window goes to the next strip.
  PostUpTo(p, p->taken + p->window);
  if (!decoded) return kNotPipelined;
  *rows = p->out;
  return 0;
}

// The page's strips are decoded only: the load converts their rows.
uint8_t* PipelinedConvertedRow(StripPipeline* p, uint32_t row) {
  return p ? nullptr : const_cast<uint8_t*>(StreamConvertedRow(g_lib.strip.stream, row));
}

const uint32_t* PipelinedRowSums(StripPipeline* p, uint32_t row) {
  return p ? nullptr : StreamRowSums(g_lib.strip.stream, row);
}

const uint32_t* PipelinedSumsOf(StripPipeline* p, const uint8_t* converted) {
  return p ? nullptr : StreamSumsOf(g_lib.strip.stream, converted);
}

void ReleasePipelinedStrip(StripPipeline*) {}

void StopStripPipeline(StripPipeline* p) {
  if (!p) return;
  PageStripsEnd();
  MxFree(p->out);
  p->~StripPipeline();
  MxFree(p);
}

// A worker's decode (web/karuvis-page.js runs it in an instance of its
// own): n stored bytes at in, of a strip of byte_count, decoded into need
// bytes at out for a strip of `rows` rows of `width` pixels, bytes_per_row
// bytes each; the rows it lacks zero, as DecodeStripToMemory leaves them.
// 0 when it decoded cleanly, -1 when it failed or has anything to report
// (the program then decodes the strip itself and says so).
extern "C" EMSCRIPTEN_KEEPALIVE int KaruvisWorkerDecode(int compression, const uint8_t* in, uint32_t n,
                                                        uint32_t byte_count, uint8_t* out, uint32_t need,
                                                        uint32_t width, uint32_t bytes_per_row, uint32_t rows) {
  static void* table = nullptr;
  if (compression == kCompressionLzw && !table && !(table = NewLzwTable())) return -1;
  static StripCodec c;
  std::memset(&c, 0, sizeof c);
  c.fd = -1;
  c.temp_fd = -1;
  c.width = width;
  c.bytes_per_row = bytes_per_row;
  c.rows = rows;
  c.lzw_table = table;
  BeginSpanSource(c, in, n);
  BeginMemorySink(c, out, need);
  const int16_t result = RunOriginalDecoder(c, static_cast<uint16_t>(compression), byte_count);
  if (c.write_ptr >= out && c.write_ptr < c.write_end)
    std::memset(c.write_ptr, 0, static_cast<size_t>(c.write_end - c.write_ptr));
  return result == 0 && c.report_count == 0 && c.sink_error == 0 ? 0 : -1;
}
