// DOS-like file naming on Linux: a name that does not exist is matched against
// its directory without regard to ASCII case (a unique match wins). Also the
// safe creation of temporary files.
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <cstdio>
#include <string>

// The path to open for reading: the name itself when it exists, else the one
// entry of its directory that matches its last component caselessly, else the
// name unchanged (so the open fails as it would have).
std::string ResolveCaseless(const char* path);

// open(2) through ResolveCaseless, never blocking on a FIFO or a device, and
// only of a regular file: -1 otherwise (errno EINVAL when the name exists but
// is no regular file).
int OpenCaseless(const char* path, int flags);

// The executable's real path, as DOS hands a program its own full path.
std::string SelfExePath();

// Index of the last directory separator ('/', '\\' or ':'), or npos.
std::size_t LastSeparator(const std::string& path);

// Creates the file templ names, its last six characters "XXXXXX" replaced by
// random ones: exclusively, mode 0600, close-on-exec, never through a
// symbolic link. Its removal on every way out (signals included) is
// registered before a signal can see the file, so templ must keep the name
// until RemoveTempFile. The descriptor, or -1 with errno.
int CreateTempFile(char* templ);
// The same for a file under its final name: created exclusively (mode 0666
// less the umask, never through a symbolic link) and removed on the way out
// until RemoveTempFile(path, false) keeps it. The descriptor, or -1 with errno
// (EEXIST when the name is taken).
int CreateNewFile(char* path);
// Deletes a file of CreateTempFile (or only forgets it when it was renamed
// into place: pass unlink_it false).
void RemoveTempFile(const char* path, bool unlink_it = true);

// The strip temp file: the value of TIFF_TEMP, else TMP, else nothing, as a
// plain prefix, then "STRIPIMG." and a random part, made by CreateTempFile in
// path (size bytes). -1, with path all zero, when the name does not fit or
// the file cannot be created.
int CreateStripTempFile(char* path, std::size_t size);

// Whether a screen file can be put at path: 0, or the errno that says why
// not (the directory or an existing file not writable). "-" is always fine.
int CheckReplaceable(const char* path);
// Whether st is the file standard output or error already writes to (a
// name such as /dev/stdout for a redirected run): written in place, since
// renaming over it would only orphan what the stream writes.
bool IsStandardStream(const struct stat& st);
// The directory part of a path ("." when it has none).
std::string DirectoryOf(const std::string& path);
