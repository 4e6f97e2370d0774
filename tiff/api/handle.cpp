#include "tiff/tiffimg.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "os/files.h"
#include "tiff/alloc.h"
#include "tiff/byteorder.h"
#include "tiff/clut.h"
#include "tiff/errors.h"
#include "tiff/ifd.h"
#include "tiff/messages.h"
#include "tiff/write/writer.h"

namespace {

// Closes the file and frees everything the handle owns; the second half of
// TiffClose, also used for a handle whose open failed half-way.
void ReleaseHandle(TIFFIMG* img) {
  if (img->fd >= 0) ::close(img->fd);
  if (img->ifd_list) {
    ClearIfdList(img);
    MxFree(img->ifd_list);
  }
  FreeTagDataList(img->tag_data_list);
  FreeClut(img);
  MxFree(img->invert_table);
  if (StripInfo* si = img->strip_info) {
    MxFree(si->strip_table);
    MxFree(si->strip_buffer);
    MxFree(si->temp_write_buffer);
    MxFree(si);
  }
  MxFree(g_lib.ccitt_white_table);
  MxFree(g_lib.ccitt_black_table);
  MxFree(g_lib.lzw_table);
  g_lib.ccitt_white_table = g_lib.ccitt_black_table = g_lib.lzw_table = nullptr;
  MxFree(img);
  if (g_lib.live_tagimg != 0) ReportError(kMsgTagImgNotFreed);
}

// Opens the file of mode 1 or 3; the fd must fit the handle's 16-bit field.
int OpenForReading(const char* path, int flags) {
  int fd = OpenCaseless(path, flags);
  if (fd > INT16_MAX) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Creates the file of mode 2 (truncating it), then reopens it read-write.
int CreateForWriting(const char* path) {
  int fd = ::open(path, O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  ::close(fd);
  fd = ::open(path, O_CREAT | O_RDWR | O_CLOEXEC, 0666);
  if (fd > INT16_MAX) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WriteHeader(TIFFIMG* img, uint32_t dir_offset) {
  // "II" and "MM" read the same in either order.
  const uint16_t mark = img->byte_order ? 0x4D4D : 0x4949;
  return WriteShort(img->fd, mark, img->byte_order) == 0 &&
         WriteShort(img->fd, 42, img->byte_order) == 0 &&
         WriteLong(img->fd, dir_offset, img->byte_order) == 0;
}

// Position of the directory linked from the one at `position`, 0 at the end
// of the chain. An earlier read failure is not mistaken for one here.
uint32_t NextDirectory(TIFFIMG* img, uint32_t position) {
  const int16_t saved = g_lib.io_error;
  g_lib.io_error = 0;
  uint32_t next = 0;
  const uint16_t stored = ReadShort(img->fd, img->byte_order);
  // A negative count reads as an empty directory, as ReadIfd takes it.
  const uint64_t entries = static_cast<int16_t>(stored) > 0 ? stored : 0;
  const uint64_t link_at = position + 2ull + 12ull * entries;
  if (g_lib.io_error == 0 && link_at <= UINT32_MAX &&
      SeekWithin(img->fd, static_cast<uint32_t>(link_at))) {
    const uint32_t link = ReadLong(img->fd, img->byte_order);
    if (g_lib.io_error == 0 && link != 0)
      next = static_cast<uint32_t>(link + static_cast<uint32_t>(img->header_offset));
  }
  g_lib.io_error = saved;
  return next;
}

// Follows the chain from the directory at `first` for at most `limit`
// directories. Returns how many distinct ones it met and, in *last, the
// position of the last of them; -1 when memory runs out. A loop of links is
// walked to the limit (bounded work) and its directories counted once.
int32_t WalkChain(TIFFIMG* img, uint32_t first, uint16_t limit, uint32_t* last) {
  if (limit == 0) return 0;
  auto* seen = static_cast<uint32_t*>(MxAlloc(sizeof(uint32_t) * 2u * limit));
  if (!seen) {
    ReportError(kMsgNoMemIfdList);
    return -1;
  }
  uint32_t walked = 0;
  for (uint32_t position = first;
       walked < limit && position != 0 && SeekWithin(img->fd, position);
       position = NextDirectory(img, position))
    seen[walked++] = position;
  // The chain repeats itself after its first link back, so the distinct
  // positions are exactly the directories before that link, in chain order.
  uint32_t* sorted = seen + limit;
  std::copy(seen, seen + walked, sorted);
  std::sort(sorted, sorted + walked);
  const auto distinct = static_cast<uint32_t>(std::unique(sorted, sorted + walked) - sorted);
  if (distinct > 0) *last = seen[distinct - 1];
  MxFree(seen);
  return static_cast<int32_t>(distinct);
}

}  // namespace

namespace {

// The handle and its strip information, with the descriptor (-1 or one
// given to mode 2) in it; null after the report, the descriptor closed.
TIFFIMG* NewHandle(int given_fd) {
  auto* img = static_cast<TIFFIMG*>(MxAlloc(sizeof(TIFFIMG)));
  if (!img) {
    if (given_fd >= 0) ::close(given_fd);
    ReportError(kMsgNoMemHandle);
    return nullptr;
  }
  img->fd = static_cast<int16_t>(given_fd);
  img->strip_info = static_cast<StripInfo*>(MxAlloc(sizeof(StripInfo)));
  if (!img->strip_info) {
    if (given_fd >= 0) ::close(given_fd);
    MxFree(img);
    ReportError(kMsgNoMemStripInfo);
    return nullptr;
  }
  img->header_offset = 0;
  return img;
}

// Modes 1 and 3: the file, its header, and for mode 1 the image asked for
// (SetImageNumber). False when the handle cannot go on.
bool OpenExisting(TIFFIMG* img, const char* path, uint16_t kind) {
  int fd = OpenForReading(path, kind == kOpenRead ? O_RDONLY | O_CLOEXEC : O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  img->fd = static_cast<int16_t>(fd);
  if (CheckHeader(img) != 0) return false;
  if (kind == kOpenRead && g_lib.image_number > 1) {
    uint32_t position = 0;
    const int32_t images = WalkChain(img, img->ifd_offset, g_lib.image_number, &position);
    if (images < g_lib.image_number) {
      if (images >= 0) ReportErrorF(kFmtNoSuchImage, g_lib.image_number, static_cast<long>(images));
      return false;
    }
    // The handle reads that image as it would read the first.
    img->ifd_offset = position;
  }
  return true;
}

// Mode 2: the new file (or the given descriptor) and its header, the
// directory's place settled by the options. False when the handle cannot go on.
bool OpenNew(TIFFIMG* img, const char* path, uint16_t* open_mode) {
  int fd = path ? CreateForWriting(path) : img->fd;
  if (fd < 0) return false;
  img->fd = static_cast<int16_t>(fd);
  if (!(*open_mode & (kOpenDirAtEnd | kOpenDirAfterHeader))) *open_mode |= kOpenDirAtEnd;
  img->byte_order = (*open_mode & kOpenMotorola) ? kOrderMotorola : kOrderIntel;
  img->ifd_offset = (*open_mode & kOpenDirAtEnd) ? 0 : 8;
  if (!WriteHeader(img, img->ifd_offset)) {
    ReportError(kMsgHeaderNotWritten);
    return false;
  }
  return true;
}

// The sentinels of the directory list and, for the writing modes, of the
// value block list. False after the report.
bool MakeLists(TIFFIMG* img, uint16_t kind) {
  img->ifd_list = static_cast<IFDENTRY*>(MxAlloc(sizeof(IFDENTRY)));
  if (!img->ifd_list) {
    ReportError(kMsgNoMemIfdList);
    return false;
  }
  img->ifd_list->tag = 0xFFFF;
  img->ifd_list->prev = img->ifd_list->next = img->ifd_list;

  if (kind == kOpenCreate || kind == kOpenUpdate) {
    img->tag_data_list = static_cast<TAGDATA*>(MxAlloc(sizeof(TAGDATA)));
    if (!img->tag_data_list) {
      ReportError(kMsgNoMemTagData);
      return false;
    }
    img->tag_data_list->prev = img->tag_data_list->next = img->tag_data_list;
    img->write_directory = WriteDirectory;
  }
  return true;
}

// The fields every new handle starts from.
void ResetFields(TIFFIMG* img, uint16_t open_mode) {
  img->open_mode = open_mode;
  img->tiff_class = 0;
  img->new_subfile_type = 0;
  img->compression = kCompressionUnset;
  img->strip_offset = 0;
  img->next_ifd_offset = 0;
  img->fill_order = kFillMsbFirst;
  img->rows_per_strip = 0;
  img->predictor_on = 0;
  img->towns_check = 1;
  img->full_width = 0;
  img->full_length = 0;
}

// TiffOpen, or with given_fd >= 0 mode 2 on that descriptor (closed on failure).
TIFFIMG* OpenHandle(const char* path, int given_fd, uint16_t mode) {
  if (!g_lib.error_hook) g_lib.error_hook = DefaultErrorReport;
  // Reset before the header is read, so that an error flag left by the last
  // file cannot fail this one.
  ResetLibraryState();

  if (given_fd > INT16_MAX) {   // the handle keeps a 16-bit descriptor
    ::close(given_fd);
    given_fd = -1;
    path = nullptr;
  }
  TIFFIMG* img = NewHandle(given_fd);
  if (!img) return nullptr;

  const uint16_t kind = mode & kOpenKindMask;
  uint16_t open_mode = mode;
  if (kind == 0 || kind > kOpenUpdate || (!path && kind != kOpenCreate)) {
    if (given_fd >= 0) ::close(given_fd);
    ReportError(kMsgBadOpenMode);
    MxFree(img->strip_info);
    MxFree(img);
    return nullptr;
  }
  const bool opened = kind == kOpenCreate ? OpenNew(img, path, &open_mode) : OpenExisting(img, path, kind);
  if (!opened || !MakeLists(img, kind)) {
    ReleaseHandle(img);
    return nullptr;
  }
  ResetFields(img, open_mode);
  if (MakeGammaClut(img, 1.0) != 0) {
    ReleaseHandle(img);
    return nullptr;
  }
  return img;
}

}  // namespace

TIFFIMG* TiffOpen(const char* path, uint16_t mode) { return OpenHandle(path, -1, mode); }

TIFFIMG* TiffOpenFd(int fd, uint16_t mode) { return OpenHandle(nullptr, fd, mode); }

void TiffClose(TIFFIMG* img) {
  if (!img) return;
  // A read-only handle given the option by mistake has no tag list to write.
  if ((img->open_mode & kOpenDirAtEnd) && img->tag_data_list) {
    // The directory goes behind the last byte of the file: a caller that
    // seeked back (or an update handle still at its header) loses nothing.
    off_t end = ::lseek(img->fd, 0, SEEK_END);
    img->ifd_offset = end < 0 ? 0 : static_cast<uint32_t>(end);
    // The writer may move ifd_offset (word alignment); a directory that could
    // not be written leaves the header's offset at 0 so no reader trusts it.
    if (WriteDirectory(img) != -1) {
      if (::lseek(img->fd, 4, SEEK_SET) != 4) ReportError(kMsgBadOutputLayout);
      if (WriteLong(img->fd, img->ifd_offset, img->byte_order) != 0)
        ReportError(kMsgBadOutputLayout);
    }
  }
  ReleaseHandle(img);
}

void SetInfoLevel(int16_t level) { g_lib.info_level = level; }

void SetImageNumber(uint16_t n) { g_lib.image_number = n; }

int32_t CountImages(TIFFIMG* img, uint16_t limit) {
  uint32_t position = 0;
  return WalkChain(img, img->ifd_offset, limit, &position);
}

uint16_t SetConvertOptions(uint16_t options) {
  uint16_t old = g_lib.convert_options;
  if (options != kConvertQueryOnly) g_lib.convert_options = options;
  return old;
}
