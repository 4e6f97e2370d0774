// Number readers and converters for both byte orders.
//
// order 0 = least significant byte first; any other value up to 0x80 = most
// significant byte first; above 0x80 is reported and fails. Readers return
// the value, or all ones with g_lib.io_error = -1; a good read never clears it.
#pragma once
#include <cstdint>

uint16_t ReadShort(int16_t fd, int16_t order);
uint32_t ReadLong(int16_t fd, int16_t order);
uint16_t GetShort(const uint8_t* p, int16_t order);
uint32_t GetLong(const uint8_t* p, int16_t order);
int16_t PutShort(uint8_t* p, uint16_t value, int16_t order);
int16_t PutLong(uint8_t* p, uint32_t value, int16_t order);

// Size of the file behind fd, or -1 when it cannot be told.
int64_t FileSizeOf(int16_t fd);
// lseek to an absolute position that also lies within the file (a seek past the
// end succeeds on Linux and only the read comes short). Returns false otherwise.
bool SeekWithin(int16_t fd, uint32_t position);
// read(2) until count bytes came or the file ended; returns the bytes read.
long ReadFully(int16_t fd, void* buffer, unsigned long count);
// write(2) until all count bytes went out; false on an error or a full disk.
bool WriteFully(int16_t fd, const void* data, unsigned long count);
