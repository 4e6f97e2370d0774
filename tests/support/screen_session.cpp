/*
 * Gives screen tests their surroundings: a generated TIFF in a temporary directory, a background
 * process, an Xvfb display and a tmux server, plus functions that read images back and compare
 * them. The four classes set up in the constructor and clean up in the destructor; a failed set-up
 * shows only in what is left unset, such as an empty display_ or a false ok_. tmux and ImageMagick
 * commands run to their end through RunProcess, while Background and XServer fork for themselves
 * because their children must keep running.
 */
#include "screen_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "run_process.h"
#include "tiff_builder.h"

extern char** environ;

// For measuring intervals only: this clock does not jump when the system time is changed.
long long MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

bool HaveTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry means the current directory.
    std::string p = (dir.empty() ? "." : dir) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/karuvis-screen.XXXXXX";
  // mkdtemp writes the final name over the XXXXXX, so it needs a writable buffer with its own
  // terminator.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

void RemoveTree(const std::string& dir) {
  if (dir.empty()) return;
  // Names first, then removal: unlinking while readdir walks the directory
  // may make it skip entries.
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  for (const std::string& n : names) {
    std::string p = dir + "/" + n;
    struct stat st;
    // lstat does not follow links, so a link to a directory is itself unlinked and the directory
    // it points to stays untouched.
    if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      RemoveTree(p);
    else
      unlink(p.c_str());
  }
  rmdir(dir.c_str());
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool WriteWholeFile(const std::string& path, const void* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data, 1, size, f) == size;
  // fclose stands first so that the file is closed even after a short write. It also flushes, so a
  // late write error makes the result false.
  return std::fclose(f) == 0 && ok;
}

// ---- the fixture ----

ScreenFixture::ScreenFixture() {
  const int w = 200, h = 150;
  Bytes pixels;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Red rises from 0 to 255 across, green from 0 to 255 downwards, and blue alternates between
      // 200 and 40 in 25-pixel squares, so a mirrored picture or swapped channels would differ
      // from it.
      bool block = ((x / 25) + (y / 25)) % 2 == 0;
      pixels.push_back((uint8_t)(x * 255 / (w - 1)));
      pixels.push_back((uint8_t)(y * 255 / (h - 1)));
      pixels.push_back(block ? 200 : 40);
    }
  TiffBuilder b;
  b.Short(256, w).Short(257, h).Shorts(258, {8, 8, 8}).Short(259, 1).Short(262, 2).Short(277, 3)
      .Short(278, h).Short(284, 1).Rational(282, 72, 1).Rational(283, 72, 1).Short(296, 2)
      .Strips({pixels});
  Bytes tiff = b.Build();
  std::string dir = MakeTempDir();
  if (dir.empty()) return;
  image_ = dir + "/ramp.tif";
  if (!WriteWholeFile(image_, tiff.data(), tiff.size())) {
    RemoveTree(dir);
    image_.clear();
    return;
  }
  // Set only once the file is complete. Until then dir_ is empty and the destructor removes
  // nothing.
  dir_ = dir;
}

ScreenFixture::~ScreenFixture() { RemoveTree(dir_); }

// ---- Background ----

Background::Background(const std::vector<std::string>& argv, const EnvList& env,
                       const std::vector<std::string>& unset, const std::string& out_path,
                       const std::string& err_path) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    std::string name = s.substr(0, s.find('='));
    bool drop = std::find(unset.begin(), unset.end(), name) != unset.end();
    // Inherited variables that env sets again are dropped as well, so each appears once with the
    // new value; a name in both lists ends up set.
    for (const auto& [n, v] : env) drop = drop || n == name;
    if (!drop) envs.push_back(s);
  }
  for (const auto& [n, v] : env) envs.push_back(n + "=" + v);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // A process group of its own lets the destructor reach the program's children too.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);   // never outlives a test that was killed
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    environ = cenv.data();
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  // Repeats the child's call, since either process may run first and the group has to exist before
  // kill(-pid_) is used.
  if (pid_ > 0) setpgid(pid_, pid_);
}

Background::~Background() {
  // Once status_ is set the child has been reaped and the system may reuse its pid, so no signal
  // is sent. The second kill covers the case where the group was not formed.
  if (pid_ > 0 && status_ < 0) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool Background::Running() {
  if (pid_ <= 0 || status_ >= 0) return false;
  int st;
  // Returns 0 while the child runs. An exit can be collected only once, so it is kept in status_
  // and later calls answer from there.
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

int Background::Wait(int timeout_ms) {
  long long end = MonotonicMs() + timeout_ms;
  while (Running()) {
    // A timeout leaves the process running; it can be waited for again, or the destructor ends it.
    if (MonotonicMs() > end) return -1;
    usleep(10000);
  }
  return status_;
}

long long Background::CpuTicks() const {
  std::string stat = ReadWholeFile("/proc/" + std::to_string(pid_) + "/stat");
  // The program name stands in parentheses and may itself hold spaces or a ')', so the last one is
  // sought. Two characters further on is the state, field 3.
  size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return -1;
  std::istringstream in(stat.substr(close_paren + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // Fields after the name: state is the 3rd field of the line; utime the 14th.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return utime + stime;
}

// ---- XServer ----

XServer::XServer(int width, int height) {
  int fds[2];
  // Plain pipe, without close-on-exec, because Xvfb must inherit fds[1] to write its display
  // number there.
  if (pipe(fds) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    close(fds[0]);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::string fd = std::to_string(fds[1]);
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
           "-noreset", (char*)nullptr);
    _exit(127);
  }
  // With the parent's write end closed, read returns 0 as soon as Xvfb dies, and the loop ends
  // without using up its 10 seconds.
  close(fds[1]);
  std::string number;
  long long end = MonotonicMs() + 10000;
  while (MonotonicMs() < end) {
    struct pollfd p = {fds[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char c;
    ssize_t n = read(fds[0], &c, 1);
    if (n <= 0) break;
    // The newline marks the number as complete: "99" and a newline give the display ":99".
    if (c == '\n') break;
    number.push_back(c);
  }
  close(fds[0]);
  if (!number.empty()) display_ = ":" + number;
}

XServer::~XServer() {
  if (pid_ > 0) {
    // SIGTERM lets the server remove its lock file and socket; SIGKILL follows only after 3
    // seconds.
    kill(pid_, SIGTERM);
    long long end = MonotonicMs() + 3000;
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (MonotonicMs() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      usleep(10000);
    }
  }
}

// ---- TmuxServer ----

TmuxServer::TmuxServer(int cols, int rows) {
  // A socket name of its own keeps this server apart from the user's tmux and from other test
  // processes.
  socket_ = "karuvis-test-" + std::to_string(getpid()) + "-" + std::to_string(MonotonicMs());
  // An empty configuration, a given size and a fixed prompt make the window independent of the
  // user's settings.
  ok_ = Run({"-f", "/dev/null", "new-session", "-d", "-x", std::to_string(cols), "-y", std::to_string(rows),
             "env", "PS1=$ ", "sh"}) == 0;
  // Where tmux puts a -L socket (it stays behind when the server is killed).
  const char* base = std::getenv("TMUX_TMPDIR");
  socket_path_ = std::string(base && *base ? base : "/tmp") + "/tmux-" + std::to_string(getuid()) + "/" + socket_;
}

TmuxServer::~TmuxServer() {
  if (socket_.empty()) return;
  Run({"kill-server"});
  // A killed server leaves its socket behind.
  if (!socket_path_.empty()) unlink(socket_path_.c_str());
}

int TmuxServer::Run(const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> argv = {"tmux", "-L", socket_};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions o;
  o.timeout_seconds = 20;
  ProcessResult r = RunProcess(argv, o);
  if (out) *out = r.out;
  return r.status;
}

void TmuxServer::Type(const std::string& text) {
  // With -l the text is sent letter by letter, so a word such as Enter is not taken for a key
  // name. The real Enter key therefore needs its own command.
  Run({"send-keys", "-l", text});
  Run({"send-keys", "Enter"});
}

void TmuxServer::Key(const std::string& key) { Run({"send-keys", key}); }

// ---- images ----

bool ReadWithImageMagick(const std::string& source, RgbImage* out) {
  ProcessOptions o;
  o.timeout_seconds = 30;
  ProcessResult size = RunProcess({"identify", "-format", "%w %h\n", source}, o);
  if (size.status != 0) return false;
  int w = 0, h = 0;
  // identify prints a line for each frame and only the first is read, which matches the [0] used
  // below.
  if (std::sscanf(size.out.c_str(), "%d %d", &w, &h) != 2 || w <= 0 || h <= 0) return false;
  // Through PNG: ImageMagick 6's sixel reader fills only the colour map and
  // indexes, which its raw writers ignore (they see black).
  ProcessResult png = RunProcess({"convert", source + "[0]", "png:-"}, o);
  if (png.status != 0) return false;
  o.stdin_data = png.out;
  ProcessResult raw = RunProcess({"convert", "png:-", "-alpha", "off", "-depth", "8", "rgb:-"}, o);
  // Exactly three bytes a pixel are expected; any other length means the output is not the picture
  // that was measured.
  if (raw.status != 0 || raw.out.size() != (size_t)w * h * 3) return false;
  out->width = w;
  out->height = h;
  out->rgb.assign(raw.out.begin(), raw.out.end());
  return true;
}

bool ReadScreenFrame(const std::string& path, RgbImage* out) {
  // The palette expanded as stored: ImageMagick does no colour management on
  // an indexed PNG without colour chunks.
  return ReadWithImageMagick("png:" + path, out);
}

long CountDifferences(const RgbImage& frame, const RgbImage& shot, int scale, int tolerance) {
  // -1 tells sizes that do not match apart from 0, which means no differing pixel.
  if (shot.width != frame.width * scale || shot.height != frame.height * scale) return -1;
  long diff = 0;
  for (int y = 0; y < shot.height; ++y)
    for (int x = 0; x < shot.width; ++x) {
      // Each frame pixel covers a scale x scale block of the shot: at scale 2, shot pixel (5, 3)
      // is compared with frame pixel (2, 1).
      const unsigned char* a = frame.at(x / scale, y / scale);
      const unsigned char* b = shot.at(x, y);
      for (int k = 0; k < 3; ++k)
        if (std::abs(a[k] - b[k]) > tolerance) {
          ++diff;
          // Counts pixels, not channels: one channel beyond the tolerance is enough.
          break;
        }
    }
  return diff;
}
