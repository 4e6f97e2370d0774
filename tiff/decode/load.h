// The load driver: opens an image, decodes it strip by strip and hands every
// converted row to the display handlers registered for its TIFF class, after
// fitting the image to the screen (scaling, aspect, centring). Also the column
// accumulators through which put-rows handlers average source pixels.
#pragma once
#include <cstdint>

#include "tiff/tiffimg.h"

// Handlers of one TIFF class. putRows gets the row index (0 = first image
// row), the image width in pixels and the converted row (width x R, G, B).
// Both are 16-bit: a width above 32767 arrives negative and is taken back as
// unsigned by AccumulateRow.
using PrepareFn = int16_t (*)();
using PutRowsFn = void (*)(int16_t row, int16_t width, uint8_t* converted);
using FinishFn = int16_t (*)();
using KeyHookFn = int16_t (*)();

struct ClassHandler {
  PrepareFn prepare;
  PutRowsFn putRows;
  FinishFn finish;
};

struct DISPGEOM {
  uint16_t image_width;
  uint16_t image_height;
  uint16_t disp_width;
  uint16_t disp_height;
  uint16_t x_offset;
  uint16_t y_offset;
  double gamma;
};

// What a load's converted rows are made of, so that a handler's
// accumulation can take the cheaper route: kBits, packed bilevel pixels of
// two colours; kGrey, three equal samples a pixel; kColour, anything else.
struct RowSource {
  enum Kind : uint8_t { kColour, kGrey, kBits } kind;
  uint8_t colour[2][3];     // kBits: the converted pixel of a 0 bit and of a 1 bit
};

struct ColumnSum {
  uint32_t sum[3];   // first, second, third sample
  uint32_t count;    // source pixels added
};

constexpr int kMaxDisplaySide = 30000;

int16_t InitClassHandlers(PrepareFn prepare, PutRowsFn putRows, FinishFn finish);
int16_t SetClassHandler(int16_t tiff_class, PrepareFn prepare, PutRowsFn putRows, FinishFn finish);
void SetScreenSize(uint16_t width, uint16_t height);
void SetKeyHook(KeyHookFn hook, int16_t abort_key);
void SetGamma(double gamma);
void SetCentering(uint16_t on);       // -nc clears it; 1 after start
void FreeClassHandlers();

// The aspect the display gives the classified image (from its resolutions),
// or -1 when the display refuses it: a side beyond 16 bits, no usable
// aspect, or a displayed side of kMaxDisplaySide or more. Lets a first pass refuse before any row is read.
int16_t DisplayAspect(TIFFIMG* img, double* aspect);

// 0 when the whole image reached the handlers, -1 otherwise.
int16_t LoadAndDisplay(const char* file_name, uint16_t converter_flags);

// The display geometry (maps and accumulators included) as LoadAndDisplay
// sets it up for img, for a pass that needs it before the load; -1 when it
// cannot be set up. Reports nothing.
int16_t SetUpDisplayGeometry(TIFFIMG* img);

// Rows shown again instead of decoded: the next LoadAndDisplay, when its
// gamma is `gamma` and its converter flags 0, polls the key hook for each of
// `rows` rows as ever but hands row y to replay(y) instead of reading,
// converting and handing it to putRows. release() is called once, whether
// the rows were replayed or not, at the end of that load or by
// FreeClassHandlers.
using RowReplayFn = void (*)(int16_t row);
using ReleaseFn = void (*)();
void SetRowReplay(RowReplayFn replay, ReleaseFn release, uint32_t rows, double gamma);

// For put-rows handlers.
void AccumulateRow(uint16_t width, const uint8_t* converted);
// The same sums, for a handler that passes on the row it was handed
// unchanged: from the packed bits or one sample a pixel where the class
// allows. Any other row is summed as AccumulateRow does.
void AccumulateHandedRow(uint16_t width, const uint8_t* converted);
// The same sums as AccumulateRow, for a row as the current strip's rows
// were converted (unchanged): taken from the thread that converted and
// summed it, when SumRowsAhead asked for that.
void AccumulateConvertedRow(uint16_t width, const uint8_t* converted);
// Asks the strip reader, for the rest of this load, to sum the colour rows
// it converts ahead over the column map's runs, when the display shrinks
// them enough for that to pay (after SetUpDisplayGeometry).
void SumRowsAhead();
void ClearAccumulators();
// Marks a put-rows handler that reads the rows it is handed only through
// AccumulateHandedRow: rows that can be summed from their packed bits are
// then not converted for it. InitClassHandlers forgets the marks.
void SetRowsOnlySummed(PutRowsFn putRows);
const DISPGEOM* DisplayGeometry();     // null before InitClassHandlers
const uint16_t* RowMap();              // image height + 1 entries (last = screen height)
const uint16_t* ColumnMap();           // image width + 1 entries
const ClassHandler* ClassHandlerOf(int16_t tiff_class);   // null outside 1..15
// The averages of accumulator i as the handlers draw them: each sum over
// the count; an empty inner accumulator takes its left neighbour's averages;
// an empty first or last one is black.
void ColumnAverage(uint16_t i, uint32_t* r, uint32_t* g, uint32_t* b);
// ColumnAverage of the accumulators from .. from + count - 1, into rgb[k].
void ColumnAverages(uint16_t from, uint16_t count, uint32_t (*rgb)[3]);
