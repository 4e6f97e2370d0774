// What the browser runtime's C library lacks or gets wrong.
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

// No fallocate: the strip temp file then asks for the file system's free
// space, as on file systems that cannot reserve.
extern "C" int fallocate(int, int, off_t, off_t) {
  errno = EOPNOTSUPP;
  return -1;
}

// The runtime's pread passes only the low 32 bits of the offset, signed: a
// strip offset of 2^31 or more fails (EINVAL) and one of 2^32 or more reads
// from the wrong place. Its seek takes the whole offset, so pread is a seek
// and a read here, the file position put back after.
extern "C" ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  const off_t saved = lseek(fd, 0, SEEK_CUR);
  if (saved < 0 || lseek(fd, offset, SEEK_SET) != offset) return -1;
  const ssize_t n = read(fd, buf, count);
  const int error = errno;
  if (lseek(fd, saved, SEEK_SET) != saved) return -1;
  errno = error;
  return n;
}

// No affinity to ask: one core, so strips are decoded on the one thread the
// page has.
extern "C" int sched_getaffinity(pid_t, size_t, cpu_set_t*) {
  errno = ENOSYS;
  return -1;
}
extern "C" int __sched_cpucount(size_t, const cpu_set_t*) { return 1; }

// No memfd: an anonymous file is a temporary file removed at once (the
// in-memory file system keeps it while it is open).
extern "C" int memfd_create(const char*, unsigned) {
  char path[] = "/tmp/karuvis-memfd-XXXXXX";
  const int fd = mkstemp(path);
  if (fd >= 0) unlink(path);
  return fd;
}
