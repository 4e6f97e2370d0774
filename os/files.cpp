/*
 * Finds files by caseless name, creates files that vanish if the run is cut short, and checks
 * whether an output path can be written. Both creating functions hold the exit signals while they
 * open and register a name; RemoveTempFile later ends that registration, with or without deleting
 * the file.
 */
#include "os/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "os/exit_hooks.h"

std::size_t LastSeparator(const std::string& path) { return path.find_last_of("/\\:"); }

std::string ResolveCaseless(const char* path) {
  std::string p(path);
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing and its name is
  // kept.
  if (p.empty() || lstat(path, &st) == 0) return p;
  std::size_t slash = p.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  if (base.empty()) return p;
  DIR* d = opendir(dir.c_str());
  if (!d) return p;
  std::string found;
  int matches = 0;
  while (dirent* e = readdir(d)) {
    if (strcasecmp(e->d_name, base.c_str()) == 0) {
      // A second match makes the name ambiguous, so the search stops and the path is returned as
      // given.
      if (++matches > 1) break;
      found = e->d_name;
    }
  }
  closedir(d);
  if (matches != 1) return p;
  return slash == std::string::npos ? found : p.substr(0, slash + 1) + found;
}

int OpenCaseless(const char* path, int flags) {
  // A FIFO would block the open and a device would feed bytes forever.
  const int fd = open(ResolveCaseless(path).c_str(), flags | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  // Non-blocking mode was needed only for the open itself, so it is cleared unless the caller
  // asked for it.
  if (!(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::string SelfExePath() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so one byte is kept back for it.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  return buf;
}

int CreateTempFile(char* templ) {
  ExitSignalsHeld held;
  const int fd = mkostemp(templ, O_CLOEXEC);
  if (fd < 0) return -1;
  if (!AddExitUnlink(templ)) {
    unlink(templ);
    close(fd);
    // Set last, because unlink and close may change errno.
    errno = EMFILE;
    return -1;
  }
  return fd;
}

int CreateNewFile(char* path) {
  ExitSignalsHeld held;
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  if (!AddExitUnlink(path)) {
    unlink(path);
    close(fd);
    errno = EMFILE;
    return -1;
  }
  return fd;
}

void RemoveTempFile(const char* path, bool unlink_it) {
  // Held so that no signal handler runs between the two steps and unlinks a name that is already
  // gone or renamed into place.
  ExitSignalsHeld held;
  if (unlink_it) unlink(path);
  RemoveExitUnlink(path);
}

int CreateStripTempFile(char* path, std::size_t size) {
  const char* prefix = std::getenv("TIFF_TEMP");
  if (!prefix) prefix = std::getenv("TMP");
  if (!prefix) prefix = "";
  const std::string name = std::string(prefix) + "STRIPIMG.XXXXXX";
  int fd = -1;
  // Strictly less, to leave room for the terminator: with no prefix the name has 15 characters and
  // needs a size of at least 16.
  if (name.size() < size) {
    std::memcpy(path, name.c_str(), name.size() + 1);
    fd = CreateTempFile(path);
  }
  if (fd < 0) std::memset(path, 0, size);
  return fd;
}

bool IsStandardStream(const struct stat& st) {
  for (int fd : {1, 2}) {
    struct stat s;
    if (fstat(fd, &s) == 0 && s.st_dev == st.st_dev && s.st_ino == st.st_ino) return true;
  }
  return false;
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

int CheckReplaceable(const char* path) {
  if (std::strcmp(path, "-") == 0) return 0;
  struct stat st;
  std::string target = path;
  if (stat(path, &st) == 0) {
    // Something other than a regular file, such as a device, needs only its own write permission;
    // its directory is not checked.
    if (!S_ISREG(st.st_mode)) return access(path, W_OK) == 0 ? 0 : errno;
    // A file we may not write is not replaced behind its back; through a
    // link, the file it names is replaced, in its own directory.
    if (access(path, W_OK) != 0) return errno;
    char resolved[PATH_MAX];
    if (realpath(path, resolved)) target = resolved;
  }
  // Replacing a file changes its directory's entries, so the directory must allow writing and
  // searching.
  return access(DirectoryOf(target).c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}
