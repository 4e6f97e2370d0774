// The strip temp file, where decoded strips too large for strip memory wait
// for their rows to be fetched, and the file reads and writes of the reader.
//
// Safety: created exclusively (O_EXCL, O_NOFOLLOW, mode 0600) under a random
// name; deleted at release and, through the removal registered before the
// file existed, on every signal that ends the program. Each strip is written over the previous one from
// the file's start (never truncated per strip, which would make the file
// system flush it); the reader tracks how much of it is the current strip.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/files.h"
#include "tiff/decode/strip_io.h"


ssize_t ReadAt(int fd, uint8_t* p, size_t n, uint64_t pos) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd, p + got, n - got, static_cast<off_t>(pos + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

bool WriteAllAt(int fd, const uint8_t* p, size_t n, uint64_t pos) {
  while (n > 0) {
    ssize_t w = pwrite(fd, p, n, static_cast<off_t>(pos));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    pos += static_cast<uint64_t>(w);
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Made by CreateStripTempFile: exclusive, a random name after the TIFF_TEMP /
// TMP prefix, its removal registered before the file exists.
int16_t OpenStripTempFile() {
  StripReader& s = g_lib.strip;
  const int fd = ::CreateStripTempFile(s.temp_path, sizeof s.temp_path);
  if (fd < 0) return -1;
  s.temp_fd = fd;
  s.temp_open = 1;
  s.codec.temp_length = 0;
  return 0;
}

void CloseStripTempFile() {
  StripReader& s = g_lib.strip;
  if (!s.temp_open) return;
  close(s.temp_fd);
  RemoveTempFile(s.temp_path);
  s.temp_open = 0;
  s.codec.temp_length = 0;
}

// Reserves and gives back the space without writing it; where the file
// system cannot reserve, asks for its free space.
bool TempSpaceAvailable(uint64_t need) {
  StripReader& s = g_lib.strip;
  if (need == 0) return true;
  if (need > static_cast<uint64_t>(INT64_MAX)) return false;
  if (fallocate(s.temp_fd, 0, 0, static_cast<off_t>(need)) == 0) return ftruncate(s.temp_fd, 0) == 0;
  if (errno != EOPNOTSUPP && errno != ENOSYS) return false;
  struct statvfs fs;
  if (fstatvfs(s.temp_fd, &fs) != 0) return false;
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize >= need;
}
