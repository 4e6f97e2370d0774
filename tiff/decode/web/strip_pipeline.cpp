// The web build's strip pipeline: strips decoded ahead in the page's Web
// Workers, each with an instance of its own of this module, which runs only
// KaruvisWorkerDecode and KaruvisWorkerConvert below. A page without
// workers (or the program under node) has none: every strip is decoded
// here, when it is read, as on one thread.
//
// The page posts a strip's stored bytes (the bytes the source would hand
// out: all of them through the window, or the first buffer_size when read
// whole; cut at the end of the file) to a worker and keeps what it posts
// back: the decoded strip, and for 8-bit RGB its rows converted and summed
// as the threads convert and sum them. A strip is posted only within a
// window of the next ones to be read, so the page holds at most `window`
// strips at a time. TakePipelinedStrip uses a worker's strip only when it
// came back decoded cleanly (result 0, nothing to report): those are
// exactly the bytes a decode here gives, with no message. Any other strip
// (damaged, not back yet, not posted) is left to ReadStrip, which decodes
// it as on one thread, so messages and statuses are a one-thread run's.
//
// Nothing here waits: a worker's answer reaches the page only when the
// program hands the tab back, which it does at key polls (the canvas
// backend), and sooner when the strip it reads next is out at a worker
// (PageStripAwaited). The library runs uninstrumented by Asyncify.
#include <emscripten.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tiff/alloc.h"
#include "tiff/decode/convert.h"
#include "tiff/decode/strip_io.h"
#include "tiff/decode/strip_pipeline.h"
#include "tiff/decode/strips.h"
#include "tiff/values.h"

namespace {

// As on threads: the largest strip decoded ahead. The page holds a buffer
// for each strip out (its stored bytes, at most twice its decoded size, go
// in it; its decoded, converted and summed rows come back in it), at most
// kWindowBudget together: a wide window lets one hand-over of the tab bring
// back many strips.
constexpr uint64_t kLargestSlot = 1u << 20;
constexpr uint64_t kWindowBudget = 12u << 20;
constexpr uint32_t kStripsPerWorker = 4;
// Entries of each colour table the worker's converter reads (8-bit samples).
constexpr uint32_t kClutEntries = 256;

// The page's side (web/karuvis-page.js, Module.karuvisPage.strips). The
// offsets fit a double exactly.
EM_JS(int, PageStripWorkers, (), {
  const p = Module.karuvisPage;
  return p && p.strips ? p.strips.workers() : 0;
});
// The strips' shape and, when the workers convert the rows too (convert
// 1), what ConvertRgb reads and the runs to sum over (run_count 0: none).
EM_JS(void, PageStripsBegin,
      (int fd, int compression, int need, int width, int bytes_per_row, int rows, int block, int convert,
       const uint16_t* red, const uint16_t* green, const uint16_t* blue, int predictor_on, int extra_samples,
       int bytes_per_pixel, const uint16_t* runs, int run_count, int sums_at), {
  let setup = null;
  if (convert) {
    const table = (p) => HEAPU16.slice(p >> 1, (p >> 1) + 256);
    setup = { red: table(red), green: table(green), blue: table(blue), predictorOn: predictor_on,
              extraSamples: extra_samples, bytesPerPixel: bytes_per_pixel,
              runs: HEAPU16.slice(runs >> 1, (runs >> 1) + (run_count ? run_count + 1 : 0)), runCount: run_count,
              sumsAt: sums_at };
  }
  Module.karuvisPage.strips.begin(FS.getStream(fd), { compression, need, width, bytesPerRow: bytes_per_row, rows,
                                                      block, setup });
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
  uint32_t missed = 0;      // strips taken in a row that no worker had given
  uint32_t handed = 0;      // stored bytes the source hands out, at most
  uint64_t need = 0;
  const StripEntry* entries = nullptr;
  // The strip taken last, as the page copies it in: its decoded bytes,
  // then (converting ahead) its converted rows and their run sums.
  uint8_t* out = nullptr;
  uint8_t* converted = nullptr;
  uint32_t* sums = nullptr;
  bool held = false;        // out holds the strip taken last
  uint32_t rows = 0;
  uint32_t converted_row = 0;
  uint32_t sums_row = 0;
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

// The rows can be converted in a worker: the load converts them with
// ConvertRgb, from 8-bit samples, without the alpha step (the worker's
// instance has none) and with its tables.
bool WorkerConverts(const TIFFIMG* img) {
  const StripReader& s = g_lib.strip;
  const StripInfo* si = img->strip_info;
  const bool alpha = si->extra_samples != 0 && si->bytes_per_pixel >= 4 && g_lib.alpha_step != 0;
  return s.row_converter == ConvertRgb && img->bits_per_sample == 8 && !alpha && img->clut_red &&
         img->clut_green && img->clut_blue && img->clut_entries >= kClutEntries;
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
  if (workers == 0) return nullptr;
  // Converted and summed ahead as on threads, where the worker can.
  const uint32_t rows = static_cast<uint32_t>(need / img->strip_info->bytes_per_row);
  const uint64_t converted = static_cast<uint64_t>(rows) * img->image_width * 3;
  const bool convert_ahead = converted <= kLargestSlot && WorkerConverts(img);
  const uint64_t run_sums = static_cast<uint64_t>(rows) * s.row_run_count * 3 * sizeof(uint32_t);
  const bool sum_ahead = convert_ahead && s.row_runs && s.row_run_count > 0 && run_sums <= converted;
  const uint64_t sums_at = (need + converted + 3) / 4 * 4;
  const uint64_t block = convert_ahead ? sums_at + (sum_ahead ? run_sums : 0) : need;
  const uint64_t per_strip = std::max(2 * need, block);
  const uint32_t window =
      static_cast<uint32_t>(std::min<uint64_t>(kStripsPerWorker * workers, kWindowBudget / per_strip));
  if (window < 2) return nullptr;

  void* mem = MxAlloc(sizeof(StripPipeline));
  if (!mem) return nullptr;
  auto* p = new (mem) StripPipeline;
  p->out = static_cast<uint8_t*>(MxAlloc(static_cast<size_t>(block)));
  if (!p->out) {
    MxFree(p);
    return nullptr;
  }
  if (convert_ahead) {
    p->converted = p->out + need;
    p->rows = rows;
    p->converted_row = img->image_width * 3u;
  }
  if (sum_ahead) {
    p->sums = reinterpret_cast<uint32_t*>(p->out + sums_at);
    p->sums_row = s.row_run_count * 3;
  }
  p->total = total;
  p->window = window;
  // Read whole, a strip's stored bytes are cut at the buffer; through the
  // window, all of them are handed out.
  p->handed = s.windowed ? UINT32_MAX : s.buffer_size;
  p->need = need;
  p->entries = img->strip_info->strip_table;
  PageStripsBegin(s.read_fd, img->compression, static_cast<int>(need), static_cast<int>(img->image_width),
                  static_cast<int>(img->strip_info->bytes_per_row), static_cast<int>(img->rows_per_strip),
                  static_cast<int>(block), convert_ahead ? 1 : 0, img->clut_red, img->clut_green, img->clut_blue,
                  img->predictor_on, img->strip_info->extra_samples,
                  static_cast<int>(img->strip_info->bytes_per_pixel), s.row_runs,
                  sum_ahead ? static_cast<int>(s.row_run_count) : 0, static_cast<int>(sums_at));
  // Strip 0 is read now, before any worker could give it: decoded here.
  p->posted = 1;
  PostUpTo(p, 1 + window);
  return p;
}

int16_t TakePipelinedStrip(StripPipeline* p, uint16_t index, const uint8_t** rows) {
  p->held = false;
  if (index != p->taken || index >= p->total) return kNotPipelined;
  ++p->taken;
  p->held = PageStripTake(index, p->out) != 0;
  // A load that polls no keys (the mode-2 pre-scan) never hands the tab
  // back, so no answer reaches it: after a window of strips without one,
  // nothing more is posted.
  p->missed = p->held ? 0 : p->missed + 1;
  if (p->missed > p->window) p->total = p->posted;
  // Its place in the window goes to the next strip.
  PostUpTo(p, p->taken + p->window);
  if (!p->held) return kNotPipelined;
  *rows = p->out;
  return 0;
}

uint8_t* PipelinedConvertedRow(StripPipeline* p, uint32_t row) {
  if (!p->held || !p->converted || row >= p->rows) return nullptr;
  return p->converted + static_cast<size_t>(row) * p->converted_row;
}

const uint32_t* PipelinedRowSums(StripPipeline* p, uint32_t row) {
  if (!p->held || !p->sums || row >= p->rows) return nullptr;
  return p->sums + static_cast<size_t>(row) * p->sums_row;
}

const uint32_t* PipelinedSumsOf(StripPipeline* p, const uint8_t* converted) {
  if (!p->held || !p->sums) return nullptr;
  return SumsOfRowAt(p->converted, p->converted_row, p->rows, p->sums, p->sums_row, converted);
}

void ReleasePipelinedStrip(StripPipeline* p) { p->held = false; }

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
  c.scratch_room = 1;   // cleared below as far as the decode did not reach
  const int16_t result = RunOriginalDecoder(c, static_cast<uint16_t>(compression), byte_count);
  if (c.write_ptr >= out && c.write_ptr < c.write_end)
    std::memset(c.write_ptr, 0, static_cast<size_t>(c.write_end - c.write_ptr));
  return result == 0 && c.report_count == 0 && c.sink_error == 0 ? 0 : -1;
}

// And its rows converted, in the worker, by ConvertRgb on a handle that
// holds what it reads (WorkerConverts): `rows` rows of raw (bytes_per_row
// each) into converted (width * 3 each); with run_count, each converted
// row summed over the runs (run_count + 1 starts) into sums.
extern "C" EMSCRIPTEN_KEEPALIVE void KaruvisWorkerConvert(const uint8_t* raw, uint32_t rows, uint32_t width,
                                                          uint32_t bytes_per_row, uint8_t* converted,
                                                          uint16_t* clut, uint32_t predictor_on,
                                                          uint32_t extra_samples, uint32_t bytes_per_pixel,
                                                          const uint16_t* runs, uint32_t run_count,
                                                          uint32_t* sums) {
  static StripInfo si;
  static TIFFIMG img;
  si = StripInfo{};
  si.bytes_per_row = bytes_per_row;
  si.bytes_per_pixel = bytes_per_pixel;
  si.extra_samples = static_cast<uint16_t>(extra_samples);
  img = TIFFIMG{};
  img.image_width = static_cast<uint16_t>(width);
  img.predictor_on = static_cast<uint16_t>(predictor_on);
  img.clut_red = clut;
  img.clut_green = clut + kClutEntries;
  img.clut_blue = clut + 2 * kClutEntries;
  img.clut_entries = kClutEntries;
  img.strip_info = &si;
  for (uint32_t r = 0; r < rows; ++r) {
    uint8_t* row = converted + static_cast<size_t>(r) * width * 3;
    ConvertRgb(&img, raw + static_cast<size_t>(r) * bytes_per_row, row);
    if (run_count) SumRowRuns(runs, run_count, row, sums + static_cast<size_t>(r) * run_count * 3);
  }
}
