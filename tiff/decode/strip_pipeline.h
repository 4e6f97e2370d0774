// Strips decoded ahead on worker threads while the rows of the current one
// are shown. The strips reach ReadStrip in order, with
// their results and messages, exactly as a decode on one thread gives them.
#pragma once
#include <cstdint>

#include "tiff/tiffimg.h"

// ReadStrip's answer when the pipeline does not have the strip asked for
// (not the next one in order): it decodes that strip itself.
constexpr int16_t kNotPipelined = 1;

// Threads a load runs on, the main thread (which shows the rows) and the
// workers together: KARUVIS_THREADS when it is a number from 1 to 64, else
// the cores this process may use, at most 8.
constexpr uint32_t kMaxDecodeThreads = 64;
uint32_t DecodeThreadCount();
// A KARUVIS_THREADS value as a count, or -1 when it is none (or null).
int32_t ThreadCountOf(const char* value);

// Starts decoding img's strips (need bytes each) ahead on one worker fewer
// than DecodeThreadCount; null when one
// thread is asked for, the image has a single strip, or anything cannot be
// had (then every strip is decoded when it is read, as before).
StripPipeline* StartStripPipeline(TIFFIMG* img, uint64_t need);
// Strip `index`, its messages sent: ReadStrip's result, or kNotPipelined.
// *rows is its decoded bytes, valid until the next call or the release.
int16_t TakePipelinedStrip(StripPipeline* p, uint16_t index, const uint8_t** rows);
// Row `row` of the strip last taken, converted by the worker that decoded
// it (with the load's row converter), or null: not converted ahead.
uint8_t* PipelinedConvertedRow(StripPipeline* p, uint32_t row);
// The run sums of that row (three a run, over g_lib.strip.row_runs), summed
// by the worker that converted it, or null.
const uint32_t* PipelinedRowSums(StripPipeline* p, uint32_t row);
// The run sums of `converted` when it is the start of a row of the strip
// last taken, converted ahead (and summed), or null.
const uint32_t* PipelinedSumsOf(StripPipeline* p, const uint8_t* converted);
// The same for the strip last read, from whichever decoded it ahead: the
// pipeline, or the stream of a large strip decoded as its rows are fetched
// (strip_stream.cpp) when there is no pipeline.
uint8_t* ConvertedRowAhead(uint32_t row);
const uint32_t* RowSumsAhead(uint32_t row);
const uint32_t* SumsAheadOf(const uint8_t* converted);
// The sums of a converted row over the runs starting at start[0..run_count]
// (start[run_count] the end), three a run.
void SumRowRuns(const uint16_t* start, uint32_t run_count, const uint8_t* row, uint32_t* sums);
// The sums (sums_row a row) of the row of `rows` (count rows of row_bytes)
// that starts at `converted`, or null when no row starts there.
const uint32_t* SumsOfRowAt(const uint8_t* rows, uint32_t row_bytes, uint64_t count, const uint32_t* sums,
                            uint32_t sums_row, const uint8_t* converted);
// Done with the strip last taken: its slot may take the next one.
void ReleasePipelinedStrip(StripPipeline* p);
// Stops the workers (whatever they are doing) and frees everything.
void StopStripPipeline(StripPipeline* p);
