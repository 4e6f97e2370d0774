// What the browser runtime's C library lacks.
#include <fcntl.h>

#include <cerrno>

// No fallocate: the strip temp file then asks for the file system's free
// space, as on file systems that cannot reserve.
extern "C" int fallocate(int, int, off_t, off_t) {
  errno = EOPNOTSUPP;
  return -1;
}
