/*
 * Turns bytes into 16- and 32-bit numbers and back by shifts, so the result does not depend on the
 * host's own byte order. The file readers check the order, fetch their bytes through ReadFully and
 * then share the assembling code with the in-memory readers. Failures set g_lib.io_error, which
 * nothing here resets, so a caller who must tell a stored all-ones value from a failure clears it
 * beforehand.
 */
#include "tiff/byteorder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tiff/errors.h"
#include "tiff/messages.h"
#include "tiff/tiffimg.h"

namespace {

// The order rule shared by every reader, converter and writer.
bool OrderIsValid(int16_t order) {
  // Callers test this before touching anything, so a bad order leaves the file position and the
  // output bytes as they were.
  if (order > 0x80) {
    ReportError(kMsgBadByteOrder);
    g_lib.io_error = -1;
    return false;
  }
  return true;
}

uint16_t Assemble16(const uint8_t* p, int16_t order) {
  // Bytes 12 34 (hex) give 0x3412 for order 0 and 0x1234 otherwise.
  if (order == 0) return static_cast<uint16_t>(p[0] | (p[1] << 8));
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t Assemble32(const uint8_t* p, int16_t order) {
  // Each byte is widened first: a byte of 0x80 or more shifted by 24 would not fit a signed int.
  if (order == 0)
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

}  // namespace

long ReadFully(int16_t fd, void* buffer, unsigned long count) {
  auto* out = static_cast<uint8_t*>(buffer);
  unsigned long done = 0;
  while (done < count) {
    ssize_t n = ::read(fd, out + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop; the caller sees only a short count.
    if (n <= 0) break;
    done += static_cast<unsigned long>(n);
  }
  return static_cast<long>(done);
}

bool WriteFully(int16_t fd, const void* data, unsigned long count) {
  const auto* in = static_cast<const uint8_t*>(data);
  while (count > 0) {
    ssize_t n = ::write(fd, in, count);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure, or the loop could spin without progress.
    if (n <= 0) return false;
    in += n;
    count -= static_cast<unsigned long>(n);
  }
  return true;
}

int64_t FileSizeOf(int16_t fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool SeekWithin(int16_t fd, uint32_t position) {
  int64_t size = FileSizeOf(fd);
  // A position equal to the size passes; a read there returns nothing.
  if (size < 0 || static_cast<int64_t>(position) > size) return false;
  return ::lseek(fd, static_cast<off_t>(position), SEEK_SET) == static_cast<off_t>(position);
}

uint16_t ReadShort(int16_t fd, int16_t order) {
  if (!OrderIsValid(order)) return 0xFFFF;
  uint8_t b[2];
  if (ReadFully(fd, b, 2) != 2) {
    g_lib.io_error = -1;
    return 0xFFFF;
  }
  return Assemble16(b, order);
}

uint32_t ReadLong(int16_t fd, int16_t order) {
  if (!OrderIsValid(order)) return 0xFFFFFFFFu;
  uint8_t b[4];
  if (ReadFully(fd, b, 4) != 4) {
    g_lib.io_error = -1;
    return 0xFFFFFFFFu;
  }
  return Assemble32(b, order);
}

uint16_t GetShort(const uint8_t* p, int16_t order) {
  if (!OrderIsValid(order)) return 0xFFFF;
  return Assemble16(p, order);
}

uint32_t GetLong(const uint8_t* p, int16_t order) {
  if (!OrderIsValid(order)) return 0xFFFFFFFFu;
  return Assemble32(p, order);
}

int16_t PutShort(uint8_t* p, uint16_t value, int16_t order) {
  if (!OrderIsValid(order)) return -1;
  if (order == 0) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
  } else {
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
  }
  return 0;
}

int16_t PutLong(uint8_t* p, uint32_t value, int16_t order) {
  if (!OrderIsValid(order)) return -1;
  for (int i = 0; i < 4; ++i) {
    // 0x11223344 is stored as 44 33 22 11 for order 0, with shifts 0, 8, 16, 24, and as 11 22 33
    // 44 otherwise.
    int shift = order == 0 ? 8 * i : 8 * (3 - i);
    p[i] = static_cast<uint8_t>(value >> shift);
  }
  return 0;
}
