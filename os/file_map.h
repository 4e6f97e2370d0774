// Read-only windows onto a file that is already open, safe against another
// process shortening the file while it is mapped: an access past the new
// end would kill the program with SIGBUS. The handler of EnableFileMaps puts
// a page of zeros in place of the lost one and marks the window damaged, so
// the reader sees zeros and, asking FileWindowDamaged, reports a read error.
//
// Mapping is off until the program asks for it: a library must not take a
// signal behind its caller's back. A SIGBUS that is not ours (another
// mapping, a raise) goes to the disposition the program had before, and a
// SIGBUS ignored when maps are asked for stays ignored: then nothing is
// mapped. Only the thread that takes bytes from a window may touch it (the
// threads that block SIGBUS never do).
#pragma once
#include <cstddef>
#include <cstdint>

// Installs the SIGBUS handler (once) and turns maps on; false (and no
// handler) when SIGBUS is ignored, the handler cannot be installed, or the
// system has no maps. Later calls only tell whether maps are on.
bool EnableFileMaps();
// Whether windows may be mapped now (EnableFileMaps succeeded and
// SetFileMapsUsed has not turned them off).
bool FileMapsEnabled();
// Turns new windows off (false) or on again (true, only after
// EnableFileMaps); the handler stays, for windows still mapped.
void SetFileMapsUsed(bool used);

// Window offsets are multiples of this (the page size).
size_t FileMapGranule();

struct FileWindow {
  const uint8_t* bytes;   // the file's bytes [offset, offset + length), or null
  uint64_t offset;
  size_t length;
  int slot;               // where the handler finds it
};

// Maps length bytes of fd from offset (a multiple of FileMapGranule), which
// should lie in the file as it is now. false (w empty) when maps are off,
// every window is taken, or the system refuses.
bool MapFileWindow(int fd, uint64_t offset, size_t length, FileWindow* w);
// Whether bytes of the window were lost while it was mapped (they read as
// zero).
bool FileWindowDamaged(const FileWindow& w);
// Unmaps it (an empty window is left alone) and tells whether it was
// damaged.
bool UnmapFileWindow(FileWindow* w);
