// The strip reader's parts, for one another: file reads and writes, the
// strip temp file, and starting the byte source and sink on a strip.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "tiff/tiffimg.h"

// pread that retries interrupted and partial reads; -1 on error, else bytes
// read (fewer only at the end of the file).
ssize_t ReadAt(int fd, uint8_t* p, size_t n, uint64_t pos);
// pwrite of all n bytes at pos; false when they were not written.
bool WriteAllAt(int fd, const uint8_t* p, size_t n, uint64_t pos);

// The temp file of a load: created (0) or not (-1), closed and deleted, and
// whether the file system has room for `need` bytes of it.
int16_t CreateStripTempFile();
void CloseStripTempFile();
bool TempSpaceAvailable(uint64_t need);

// The source on a strip's stored bytes: read whole into strip_buffer, or the
// first window of them. 0, or -1 on a read error.
int16_t BeginSource(const StripEntry& entry);

// The sink on `size` bytes of memory (surplus dropped), or on the temp file
// (at most `need` bytes, from its start).
void BeginMemorySink(uint8_t* out, uint64_t size);
void BeginTempSink(uint64_t need);
