// Helpers for tests that show the screen to a "person": a private X server
// (Xvfb), a private tmux server, a pseudo-terminal, programs started in the
// background and always reaped, and RGB images to compare.
#pragma once
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

using EnvList = std::vector<std::pair<std::string, std::string>>;

bool HaveTool(const std::string& name);   // found on PATH and executable
std::string MakeTempDir();                // fresh directory under TMPDIR or /tmp
void RemoveTree(const std::string& dir);
std::string ReadWholeFile(const std::string& path);
bool WriteWholeFile(const std::string& path, const void* data, size_t size);
long long MonotonicMs();

// A program started in its own process group with stdout/stderr to files.
// The destructor kills the group and reaps it if it still runs.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const EnvList& env, const std::vector<std::string>& unset,
             const std::string& out_path, const std::string& err_path);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  pid_t pid() const { return pid_; }
  bool Running();
  // Waits up to timeout_ms; exit status 0..255, 128 + signal, or -1 on timeout.
  int Wait(int timeout_ms);
  // CPU time (user + system) in clock ticks so far, -1 when gone.
  long long CpuTicks() const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Xvfb on a free display number, gone with the object.
class XServer {
 public:
  XServer(int width, int height);
  ~XServer();
  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// A tmux server on a private socket with one window running sh, gone with the
// object. Not bash: bash puts the terminal's modes back itself after a program
// dies of a signal, which would hide a program that doesn't.
class TmuxServer {
 public:
  TmuxServer(int cols, int rows);
  ~TmuxServer();
  bool ok() const { return ok_; }
  // tmux with "-L socket" put in front; returns the exit status.
  int Run(const std::vector<std::string>& args, std::string* out = nullptr);
  void Type(const std::string& text);   // literal text, then Enter
  void Key(const std::string& key);     // a tmux key name (Escape, Enter, Up, F5...)

 private:
  std::string socket_, socket_path_;
  bool ok_ = false;
};

// A temporary directory holding ramp.tif: a 200 x 150 RGB image with smooth
// ramps and hard edges, so every display mode has something to dither, reduce
// and place. Removed with the object; dir() is empty when it could not be made.
class ScreenFixture {
 public:
  ScreenFixture();
  ~ScreenFixture();
  ScreenFixture(const ScreenFixture&) = delete;
  ScreenFixture& operator=(const ScreenFixture&) = delete;
  const std::string& dir() const { return dir_; }
  const std::string& image() const { return image_; }

 private:
  std::string dir_, image_;
};

// An 8-bit RGB image.
struct RgbImage {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  const unsigned char* at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};
// Any image ImageMagick reads (the format may be forced: "xwd:file", "sixel:file").
bool ReadWithImageMagick(const std::string& source, RgbImage* out);
// A headless screen PNG (the png: frame), through its palette.
bool ReadScreenFrame(const std::string& path, RgbImage* out);
// Pixels whose channels differ by more than `tolerance`, comparing `shot`
// against `frame` scaled up by `scale` (shot must be frame size * scale).
long CountDifferences(const RgbImage& frame, const RgbImage& shot, int scale, int tolerance);
