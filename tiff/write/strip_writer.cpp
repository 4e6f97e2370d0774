// A complete TIFF file from the writer's directory and the caller's pixels.
#include "tiff/write/strip_writer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "os/files.h"
#include "tiff/alloc.h"
#include "tiff/byteorder.h"
#include "tiff/errors.h"
#include "tiff/messages.h"
#include "tiff/write/value_block.h"
#include "tiff/write/writer.h"

namespace {

char* CopyText(const char* text) {
  const std::size_t n = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(MxAlloc(n));
  if (copy) std::memcpy(copy, text, n);
  return copy;
}

// "<dir>/.<name>.XXXXXX" next to the target, so the final rename stays on
// one file system.
char* TempNameFor(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const std::size_t dir_len = slash ? static_cast<std::size_t>(slash - path + 1) : 0;
  const std::size_t n = std::strlen(path) + 16;
  auto* name = static_cast<char*>(MxAlloc(n));
  if (!name) return nullptr;
  std::memcpy(name, path, dir_len);
  std::strcpy(name + dir_len, ".");
  std::strcat(name, path + dir_len);
  std::strcat(name, ".XXXXXX");
  return name;
}

void Free(TiffOutput* out) {
  MxFree(out->final_path);
  MxFree(out->temp_path);
  MxFree(out);
}

TiffOutput* Abandon(TiffOutput* out, int error) {
  if (out->copy_fd >= 0) ::close(out->copy_fd);
  Free(out);
  errno = error;
  return nullptr;
}

// Writes in place through fd. The writer seeks, so a pipe or terminal gets
// the file assembled in an anonymous one first and copied at the end.
TiffOutput* OnDescriptor(TiffOutput* out, int fd, uint16_t options) {
  if (::lseek(fd, 0, SEEK_CUR) < 0) {
    out->copy_fd = fd;
    fd = ::memfd_create("karuvis-tiff", MFD_CLOEXEC);
    if (fd < 0) return Abandon(out, errno);
  }
  out->img = TiffOpenFd(fd, static_cast<uint16_t>(2 | (options & 0xF0)));
  if (!out->img) return Abandon(out, errno ? errno : EIO);
  return out;
}

// The assembled file, from its start, to the pipe it is meant for.
bool CopyOut(int from, int to) {
  static uint8_t buf[16384];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(from, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!WriteFully(static_cast<int16_t>(to), buf, static_cast<uint32_t>(n))) return false;
    at += n;
  }
}

int16_t Failed(TiffOutput* out, const char* message) {
  if (message) ReportError(message);
  out->failed = 1;
  return -1;
}

// Fixes the layout: the directory behind the header is written now, and the
// file is positioned where the image data goes.
int16_t Start(TiffOutput* out) {
  TIFFIMG* img = out->img;
  out->started = 1;
  if (g_lib.io_error == -1 || UpdateStandardTags(img) == -1) return Failed(out, nullptr);
  // The directory describes one strip of the whole image.
  if (img->strip_count != 1 || (img->planar_config == kPlanarSeparate && img->samples_per_pixel > 1))
    return Failed(out, kMsgWriterOneStripOnly);
  uint32_t end_of_header = 8;
  if (img->open_mode & kOpenDirAfterHeader) {
    if (WriteDirectory(img) == -1) return Failed(out, nullptr);
    const off_t here = ::lseek(img->fd, 0, SEEK_CUR);
    if (here < 0) return Failed(out, kMsgBadOutputLayout);
    end_of_header = static_cast<uint32_t>(here);
  }
  if (out->data_offset == 0) out->data_offset = img->strip_offset ? img->strip_offset : 8;
  if (out->data_offset < end_of_header) return Failed(out, kMsgBadOutputLayout);
  if (::lseek(img->fd, out->data_offset, SEEK_SET) != static_cast<off_t>(out->data_offset))
    return Failed(out, kMsgBadOutputLayout);
  return 0;
}

}  // namespace

TiffOutput* OpenTiffOutput(const char* path, uint16_t options) {
  auto* out = static_cast<TiffOutput*>(MxAlloc(sizeof(TiffOutput)));
  if (!out) {
    errno = ENOMEM;
    return nullptr;
  }
  out->copy_fd = -1;
  // Through a symbolic link the file it names is replaced, not the link.
  char resolved[PATH_MAX];
  struct stat st;
  const bool exists = ::stat(path, &st) == 0;
  out->final_path = CopyText(exists && ::realpath(path, resolved) ? resolved : path);
  if (!out->final_path) return Abandon(out, ENOMEM);
  int fd = -1;
  if (exists && (!S_ISREG(st.st_mode) || IsStandardStream(st))) {
    // A device or pipe, or the file standard output goes to, is written in
    // place, opened once.
    fd = ::open(out->final_path, S_ISREG(st.st_mode) ? O_WRONLY | O_TRUNC | O_CLOEXEC : O_WRONLY | O_CLOEXEC);
    if (fd < 0) return Abandon(out, errno);
    return OnDescriptor(out, fd, options);
  }
  if (exists && ::access(out->final_path, W_OK) != 0)
    return Abandon(out, errno);   // a file we may not write is not replaced behind its back
  if (exists) {
    // Only the permission bits: a set-user-ID bit never comes to a new file.
    out->file_mode = st.st_mode & 0777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    out->file_mode = 0666 & ~mask;
  }
  out->temp_path = TempNameFor(out->final_path);
  if (!out->temp_path) return Abandon(out, ENOMEM);
  // Written through the descriptor that created it, never reopened by name.
  fd = CreateTempFile(out->temp_path);
  if (fd < 0) {
    const int e = errno;
    MxFree(out->temp_path);
    out->temp_path = nullptr;
    return Abandon(out, e);
  }
  out->img = TiffOpenFd(fd, static_cast<uint16_t>(2 | (options & 0xF0)));
  if (!out->img) {
    const int e = errno ? errno : EIO;
    RemoveTempFile(out->temp_path);
    return Abandon(out, e);
  }
  return out;
}

TiffOutput* OpenTiffOutputFd(int fd, uint16_t options) {
  if (fd < 0) {
    errno = EBADF;
    return nullptr;
  }
  auto* out = static_cast<TiffOutput*>(MxAlloc(sizeof(TiffOutput)));
  if (!out) {
    ::close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  out->copy_fd = -1;
  return OnDescriptor(out, fd, options);
}

int16_t SetStripPosition(TiffOutput* out, uint32_t offset) {
  if (out->started || out->failed) return -1;
  out->data_offset = offset;
  out->img->strip_offset = offset;
  if (SetTag(out->img, kTagStripOffsets, kTypeLong, 1, &offset) == -1) return Failed(out, nullptr);
  return 0;
}

int16_t WriteStripData(TiffOutput* out, const void* data, uint32_t size) {
  if (out->failed) return -1;
  if (!out->started && Start(out) == -1) return -1;
  if (static_cast<uint64_t>(out->written) + size > out->img->strip_byte_count)
    return Failed(out, kMsgWriterStripSize);
  if (!WriteFully(out->img->fd, data, size)) {
    g_lib.io_error = -1;
    return Failed(out, kMsgWriteFailed);
  }
  out->written += size;
  return 0;
}

int16_t CloseTiffOutput(TiffOutput* out) {
  if (!out) return -1;
  TIFFIMG* img = out->img;
  bool ok = !out->failed;
  if (ok && !out->started && Start(out) == -1) ok = false;
  if (ok && out->written != img->strip_byte_count) {
    ReportError(kMsgWriterStripSize);
    ok = false;
  }
  if (ok && g_lib.io_error == -1) ok = false;   // a setter failed after the data began
  if (ok && (img->open_mode & kOpenDirAtEnd)) {
    // What TiffClose would do, with its outcome seen.
    const off_t here = ::lseek(img->fd, 0, SEEK_CUR);
    img->ifd_offset = here < 0 ? 0 : static_cast<uint32_t>(here);
    if (here < 0 || WriteDirectory(img) == -1) {
      ok = false;
    } else if (::lseek(img->fd, 4, SEEK_SET) != 4 ||
               WriteLong(img->fd, img->ifd_offset, img->byte_order) != 0) {
      ReportError(kMsgBadOutputLayout);
      ok = false;
    }
  }
  // A failed file gets no directory from TiffClose either.
  img->open_mode = static_cast<uint16_t>(img->open_mode & ~(kOpenDirAtEnd | kOpenDirAfterHeader));
  if (ok && out->temp_path && ::fsync(img->fd) != 0) {
    ReportError(kMsgWriteFailed);
    ok = false;
  }
  if (ok && out->temp_path && ::fchmod(img->fd, static_cast<mode_t>(out->file_mode)) != 0) {
    ReportError(kMsgWriteFailed);
    ok = false;
  }
  if (ok && out->copy_fd >= 0 && !CopyOut(img->fd, out->copy_fd)) {
    ReportError(kMsgWriteFailed);
    ok = false;
  }
  TiffClose(img);
  out->img = nullptr;
  if (out->temp_path) {
    if (ok && ::rename(out->temp_path, out->final_path) != 0) {
      ReportError(kMsgWriteFailed);
      ok = false;
    }
    RemoveTempFile(out->temp_path, !ok);
  }
  if (out->copy_fd >= 0) ::close(out->copy_fd);
  Free(out);
  return ok ? 0 : -1;
}

void DiscardTiffOutput(TiffOutput* out) {
  if (!out) return;
  out->failed = 1;
  const ErrorReportFn hook = g_lib.error_hook;
  g_lib.error_hook = nullptr;   // giving up is not an error to report
  CloseTiffOutput(out);
  g_lib.error_hook = hook;
}
