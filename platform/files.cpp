/*
 * Opens files by names whose letter case may differ from the disk's, and offers helpers for
 * finding a path's last separator and the running executable.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

std::size_t LastSeparator(const std::string& path) { return path.find_last_of("/\\:"); }

std::string ResolveCaseless(const char* path) {
  std::string p(path);
  struct stat st;
  // lstat rather than stat, so a dangling symbolic link counts as existing and keeps its name.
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
      // A second match is ambiguous: with both Data.txt and DATA.TXT present, a request for
      // data.txt comes back unchanged.
      if (++matches > 1) break;
      found = e->d_name;
    }
  }
  closedir(d);
  if (matches != 1) return p;
  return slash == std::string::npos ? found : p.substr(0, slash + 1) + found;
}

int OpenCaseless(const char* path, int flags) {
  return open(ResolveCaseless(path).c_str(), flags | O_CLOEXEC);
}

FILE* FopenCaseless(const char* path, const char* mode) {
  return std::fopen(ResolveCaseless(path).c_str(), mode);
}

std::string SelfExePath() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so one byte is kept back for it.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  return buf;
}
