#include "platform/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "os/exit_hooks.h"

namespace {

int g_fd = -1;               // the terminal keys come from (and the query went to)
bool g_fd_owned = false;
bool g_fd_is_output = false;  // g_fd is our own opening of standard output's terminal
int g_out_fd = -1;            // that opening, non-blocking, for writes that must not wait
volatile sig_atomic_t g_modes_changed = 0;
volatile sig_atomic_t g_flush_on_restore = 0;
struct termios g_saved;
struct termios g_raw;                       // the modes of the screen, taken again after SIGCONT
volatile sig_atomic_t g_raw_wanted = 0;     // the terminal is ours (TerminalOpen to TerminalClose)
char g_restore_text[64];
volatile sig_atomic_t g_restore_len = 0;
char g_resume_text[64];
volatile sig_atomic_t g_resume_len = 0;
volatile sig_atomic_t g_redraw = 0;         // resized, or continued after a stop
volatile sig_atomic_t g_generation = 0;     // counts stops, so a frame cut by one is dropped
bool g_job_signals = false;                 // our SIGTSTP handler is installed
KeyDecoder g_decoder;
bool g_decoder_ready = false;

long long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

KeyDecoder* Decoder() {
  if (!g_decoder_ready) {
    KeyDecoderReset(&g_decoder);
    g_decoder_ready = true;
  }
  return &g_decoder;
}

// Runs from exit paths and signal handlers: only async-signal-safe calls.
void RestoreTerminal() {
  if (!g_modes_changed) return;
  int n = g_restore_len;
  if (n > 0) {
    ssize_t w = write(STDOUT_FILENO, g_restore_text, (size_t)n);
    (void)w;
  }
  // After an unanswered query a late answer may still arrive: drop it rather
  // than let the shell read it as typed text. Once the shell has taken the
  // terminal back (the job was stopped and put in the background), its modes
  // are the shell's: changing them would also stop us with SIGTTOU.
  if (tcgetpgrp(g_fd) == getpgrp()) tcsetattr(g_fd, g_flush_on_restore ? TCSAFLUSH : TCSANOW, &g_saved);
  g_modes_changed = 0;
}

bool InForeground(int fd) { return tcgetpgrp(fd) == getpgrp(); }

// ---- job control and resizing (handlers: async-signal-safe calls only) ----

void OnResize(int) { g_redraw = 1; }
void OnContinue(int);

// Ctrl-Z or SIGTSTP: give the terminal back as it was, stop, and on the way
// back (SIGCONT has already taken the terminal again) carry on.
void OnStop(int) {
  int saved_errno = errno;
  if (g_modes_changed) {
    int n = g_restore_len;
    if (n > 0) {
      ssize_t w = write(STDOUT_FILENO, g_restore_text, (size_t)n);
      (void)w;
    }
    if (InForeground(g_fd)) tcsetattr(g_fd, TCSANOW, &g_saved);
  }
  struct sigaction dfl, mine;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGTSTP, &dfl, &mine);
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &stop, &old);
  const sig_atomic_t generation = g_generation;
  raise(SIGTSTP);
  sigprocmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGTSTP, &mine, nullptr);
  // A process group without a shell to continue it (orphaned) is not
  // stopped at all: take the terminal again at once.
  if (g_generation == generation) OnContinue(SIGCONT);
  errno = saved_errno;
}

void OnContinue(int) {
  int saved_errno = errno;
  g_generation = g_generation + 1;
  // In the background (bg) the terminal is the shell's; the next SIGCONT,
  // after fg, takes it.
  if (g_raw_wanted && g_fd >= 0 && InForeground(g_fd)) {
    tcsetattr(g_fd, TCSANOW, &g_raw);
    g_modes_changed = 1;
    int n = g_resume_len;
    if (n > 0) {
      ssize_t w = write(STDOUT_FILENO, g_resume_text, (size_t)n);
      (void)w;
    }
  }
  g_redraw = 1;
  errno = saved_errno;
}

// Installs a handler unless the signal was ignored when the program started
// (the parent meant it to stay ignored).
bool Install(int sig, void (*handler)(int)) {
  struct sigaction old;
  if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) return false;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return sigaction(sig, &sa, nullptr) == 0;
}

void InstallJobSignals() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  Install(SIGWINCH, OnResize);
  Install(SIGCONT, OnContinue);
  g_job_signals = Install(SIGTSTP, OnStop);
}

// Writes with the job-control signals held, so that a stop never falls inside
// an escape sequence.
ssize_t WriteHeld(int fd, const char* data, std::size_t size) {
  sigset_t held, old;
  sigemptyset(&held);
  sigaddset(&held, SIGTSTP);
  sigaddset(&held, SIGCONT);
  sigaddset(&held, SIGWINCH);
  sigprocmask(SIG_BLOCK, &held, &old);
  ssize_t n = write(fd, data, size);
  int e = errno;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return n;
}

// The terminal standard output goes to, opened for reading and writing.
int OpenOutputTerminal() {
  if (!isatty(STDOUT_FILENO)) return -1;
  const char* name = ttyname(STDOUT_FILENO);
  if (!name) return -1;
  return open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
}

bool SaveModes() {
  if (g_modes_changed) return true;
  if (tcgetattr(g_fd, &g_saved) != 0) return false;
  AddExitHook(RestoreTerminal);
  static bool at_exit = false;
  if (!at_exit) {
    at_exit = true;
    std::atexit(RestoreTerminal);
  }
  return true;
}

// Raw, no echo, reads that never wait. Ctrl-C still raises SIGINT (so the exit
// hooks put the terminal back); Ctrl-Z stops the program only when our SIGTSTP
// handler gives the terminal back first, else it is a plain key, as Ctrl-\ is
// (a core-dumped program would leave the terminal raw).
int EnterRaw() {
  struct termios raw = g_saved;
  raw.c_iflag &= ~(tcflag_t)(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
  raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO | ECHONL | IEXTEN);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  if (!g_job_signals) raw.c_cc[VSUSP] = _POSIX_VDISABLE;
  raw.c_cc[VQUIT] = _POSIX_VDISABLE;
  g_raw = raw;
  g_modes_changed = 1;
  if (tcsetattr(g_fd, TCSANOW, &raw) != 0) {
    g_modes_changed = 0;
    return -1;
  }
  return 0;
}

// Moves the bytes waiting on the terminal into the decoder.
void ReadAvailable() {
  KeyDecoder* d = Decoder();
  unsigned char tmp[256];
  int room = (int)sizeof d->buf - d->len;
  if (g_fd < 0 || room <= 0) return;
  ssize_t n = read(g_fd, tmp, (size_t)room);
  if (n > 0) KeyDecoderFeed(d, tmp, (int)n, NowMs());
}

// Finds a primary device attributes answer, ESC [ ? class ; attr ; ... c, in
// buf. Returns its end (one past 'c') and its start, or 0 while incomplete.
int FindAttributes(const unsigned char* buf, int len, int* start, bool* sixel) {
  for (int i = 0; i + 2 < len; ++i) {
    if (buf[i] != 0x1b || buf[i + 1] != '[' || buf[i + 2] != '?') continue;
    int j = i + 3, param = 0, value = 0;
    bool has4 = false;
    for (; j < len; ++j) {
      unsigned char c = buf[j];
      if (c >= '0' && c <= '9') {
        value = value * 10 + (c - '0');
        if (value > 100000) value = 100000;
      } else if (c == ';' || c == 'c') {
        // The first number is the terminal's class, not an attribute.
        if (param > 0 && value == 4) has4 = true;
        ++param;
        value = 0;
        if (c == 'c') {
          *start = i;
          *sixel = has4;
          return j + 1;
        }
      } else {
        break;
      }
    }
  }
  return 0;
}

// Takes the other answers out of the bytes before the attributes: the kitty
// graphics reply (ESC _ G ... ESC \) and the pixel size (ESC [ 4 ; h ; w t).
// What is left was typed.
int TakeAnswers(unsigned char* buf, int len, TerminalCaps* caps) {
  int out = 0;
  for (int i = 0; i < len;) {
    if (i + 2 < len && buf[i] == 0x1b && buf[i + 1] == '_' && buf[i + 2] == 'G') {
      int j = i + 3;
      while (j + 1 < len && !(buf[j] == 0x1b && buf[j + 1] == '\\')) ++j;
      std::string body((const char*)buf + i + 3, (size_t)(j - i - 3));
      if (body.find("i=31") != std::string::npos && body.find(";OK") != std::string::npos) caps->kitty = true;
      i = j + 2 > len ? len : j + 2;
      continue;
    }
    if (i + 3 < len && buf[i] == 0x1b && buf[i + 1] == '[' && buf[i + 2] == '4' && buf[i + 3] == ';') {
      int j = i + 4, v[2] = {0, 0}, k = 0;
      for (; j < len && k < 2; ++j) {
        if (buf[j] >= '0' && buf[j] <= '9') {
          if (v[k] < 100000) v[k] = v[k] * 10 + (buf[j] - '0');
        } else if (buf[j] == ';' && k == 0) {
          k = 1;
        } else {
          break;
        }
      }
      if (j < len && buf[j] == 't' && k == 1) {
        caps->height = v[0];
        caps->width = v[1];
        i = j + 1;
        continue;
      }
    }
    buf[out++] = buf[i++];
  }
  return out;
}

TerminalCaps g_caps;
int g_caps_cols = 0, g_caps_rows = 0;   // the cells when the pixel size was reported

}  // namespace

const TerminalCaps& TerminalProbe() {
  static bool probed = false;
  if (probed) return g_caps;
  probed = true;
  if (g_fd < 0) {
    g_fd = OpenOutputTerminal();
    g_fd_owned = g_fd_is_output = g_fd >= 0;
  }
  if (g_fd < 0 || !g_fd_is_output || !InForeground(g_fd) || !SaveModes() || EnterRaw() != 0) return g_caps;
  // The kitty graphics query (a 1 x 1 image that is only checked, never
  // stored), the text area's pixel size, then the device attributes: a
  // terminal that knows none of the first two still answers the last.
  // The Linux console knows no APC strings and would print the kitty query's
  // text; it has no kitty graphics either.
  const char* term = std::getenv("TERM");
  std::string query = term && std::strcmp(term, "linux") == 0 ? "" : "\033_Gi=31,s=1,v=1,a=q,t=d,f=24;AAAA\033\\";
  query += "\033[14t\033[c";
  if (write(g_fd, query.data(), query.size()) != (ssize_t)query.size()) {
    RestoreTerminal();
    return g_caps;
  }
  unsigned char buf[512];
  int len = 0, start = 0, end = 0;
  bool sixel = false;
  long long deadline = NowMs() + 200;
  while (len < (int)sizeof buf) {
    long long left = deadline - NowMs();
    if (left <= 0) break;
    struct pollfd p = {g_fd, POLLIN, 0};
    int r = poll(&p, 1, (int)left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = read(g_fd, buf + len, sizeof buf - (size_t)len);
    if (n <= 0) break;
    len += (int)n;
    end = FindAttributes(buf, len, &start, &sixel);
    if (end) break;
  }
  if (end) {
    g_caps.answered = true;
    g_caps.sixel = sixel;
    // Keys typed around the answers are keys.
    KeyDecoder* d = Decoder();
    KeyDecoderFeed(d, buf, TakeAnswers(buf, start, &g_caps), NowMs());
    KeyDecoderFeed(d, buf + end, len - end, NowMs());
    if (g_caps.width > 0 && g_caps.height > 0) {
      struct winsize ws;
      if (ioctl(g_fd, TIOCGWINSZ, &ws) == 0) {
        g_caps_cols = ws.ws_col;
        g_caps_rows = ws.ws_row;
      }
    }
    RestoreTerminal();
  } else {
    // No answer in time: keep echo off until the program ends so a late answer
    // is neither shown nor handed to the shell; the restore discards it.
    tcflush(g_fd, TCIFLUSH);
    struct termios quiet = g_saved;
    quiet.c_lflag &= ~(tcflag_t)(ECHO | ECHONL);
    g_flush_on_restore = 1;
    tcsetattr(g_fd, TCSANOW, &quiet);
  }
  return g_caps;
}

bool TerminalReportsSixel() { return TerminalProbe().sixel; }

TerminalSize TerminalGetSize() {
  TerminalSize size = {0, 0, 0, 0};
  struct winsize ws;
  int fd = g_fd >= 0 ? g_fd : STDOUT_FILENO;
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return size;
  size.cols = ws.ws_col;
  size.rows = ws.ws_row;
  size.width = ws.ws_xpixel;
  size.height = ws.ws_ypixel;
  if ((size.width == 0 || size.height == 0) && g_caps_cols > 0 && g_caps_rows > 0) {
    // The cells are as large as when the terminal told us its pixels.
    size.width = (int)((long long)g_caps.width * size.cols / g_caps_cols);
    size.height = (int)((long long)g_caps.height * size.rows / g_caps_rows);
  }
  return size;
}

int TerminalOpen() {
  if (g_fd < 0) {
    g_fd = OpenOutputTerminal();
    g_fd_is_output = g_fd >= 0;
    if (g_fd < 0 && isatty(STDIN_FILENO)) g_fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    if (g_fd < 0) g_fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    g_fd_owned = g_fd >= 0;
  }
  // A program in the background would be stopped for changing the modes.
  if (g_fd < 0 || !isatty(g_fd) || !InForeground(g_fd)) return -1;
  // Stops and resizes concern the screen on standard output.
  if (g_fd_is_output) InstallJobSignals();
  if (!SaveModes() || EnterRaw() != 0) return -1;
  g_raw_wanted = 1;
  // Our own opening of the terminal can be non-blocking without touching the
  // shell's standard output.
  if (g_fd_is_output) {
    int flags = fcntl(g_fd, F_GETFL);
    if (flags >= 0 && fcntl(g_fd, F_SETFL, flags | O_NONBLOCK) == 0) g_out_fd = g_fd;
  }
  return 0;
}

void TerminalClose() {
  g_raw_wanted = 0;
  RestoreTerminal();
  RemoveExitHook(RestoreTerminal);
  if (g_fd_owned && g_fd >= 0) close(g_fd);
  g_fd = g_out_fd = -1;
  g_fd_owned = g_fd_is_output = false;
  g_restore_len = 0;
  g_resume_len = 0;
  TerminalDropFrame();
}

void TerminalSetRestoreText(const char* text) {
  size_t n = std::strlen(text);
  if (n >= sizeof g_restore_text) n = sizeof g_restore_text - 1;
  g_restore_len = 0;
  std::memcpy(g_restore_text, text, n);
  g_restore_len = (sig_atomic_t)n;
}

void TerminalSetResumeText(const char* text) {
  size_t n = std::strlen(text);
  if (n >= sizeof g_resume_text) n = sizeof g_resume_text - 1;
  g_resume_len = 0;
  std::memcpy(g_resume_text, text, n);
  g_resume_len = (sig_atomic_t)n;
}

bool TerminalInForeground() { return g_fd >= 0 && InForeground(g_fd); }

bool TerminalTakeRedraw() {
  if (!g_redraw) return false;
  g_redraw = 0;
  return true;
}

int TerminalReadKey() {
  ReadAvailable();
  return KeyDecoderNext(Decoder(), NowMs());
}

void TerminalWaitInput(int ms) {
  KeyDecoder* d = Decoder();
  if (d->len > 0 && d->buf[0] == 0x1b) {
    // A pending Escape becomes a key when its timeout runs out.
    long long left = d->last_ms + kLoneEscapeMs - NowMs();
    if (left < ms) ms = left < 0 ? 0 : (int)left;
  }
  if (g_fd < 0) {
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
    return;
  }
  struct pollfd p = {g_fd, POLLIN, 0};
  poll(&p, 1, ms);
}

int TerminalWrite(const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = WriteHeld(STDOUT_FILENO, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        struct pollfd p = {STDOUT_FILENO, POLLOUT, 0};
        poll(&p, 1, 100);
        continue;
      }
      return -1;
    }
    data += n;
    size -= (std::size_t)n;
  }
  return 0;
}

long TerminalWriteSome(const char* data, std::size_t size) {
  if (g_out_fd < 0) return TerminalWrite(data, size) == 0 ? (long)size : -1;
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = WriteHeld(g_out_fd, data + done, size - done);
    if (n > 0) {
      done += (std::size_t)n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      break;
    } else {
      return -1;
    }
  }
  return (long)done;
}

namespace {
std::string g_frame;
std::size_t g_frame_sent = 0;
sig_atomic_t g_frame_generation = 0;
}  // namespace

void TerminalSendFrame(std::string& bytes) {
  g_frame.swap(bytes);
  g_frame_sent = 0;
  g_frame_generation = g_generation;
}

bool TerminalSending() { return g_frame_sent < g_frame.size(); }

void TerminalDropFrame() {
  g_frame.clear();
  g_frame_sent = 0;
}

void TerminalDrain(bool wait) {
  // Pieces small enough that a stop waits only briefly for one.
  constexpr std::size_t kPiece = 16384;
  while (TerminalSending()) {
    if (g_frame_generation != g_generation) {
      TerminalDropFrame();   // the stop ended it (ST); the backend draws afresh
      return;
    }
    std::size_t left = g_frame.size() - g_frame_sent;
    if (left > kPiece) left = kPiece;
    const char* rest = g_frame.data() + g_frame_sent;
    long n = wait ? (TerminalWrite(rest, left) == 0 ? (long)left : -1) : TerminalWriteSome(rest, left);
    if (n < 0) {
      TerminalDropFrame();   // a lost terminal takes no more
      return;
    }
    g_frame_sent += (std::size_t)n;
    if (!wait && (std::size_t)n < left) return;
  }
}

// ---- keys ----

int ExtendedScanCode(ExtKey key, bool shift, bool ctrl, bool alt) {
  // Plain, shifted, with Ctrl, with Alt.
  static const unsigned char kCodes[][4] = {
      {0x48, 0x48, 0x8D, 0x98}, {0x50, 0x50, 0x91, 0xA0}, {0x4B, 0x4B, 0x73, 0x9B},
      {0x4D, 0x4D, 0x74, 0x9D}, {0x47, 0x47, 0x77, 0x97}, {0x4F, 0x4F, 0x75, 0x9F},
      {0x49, 0x49, 0x84, 0x99}, {0x51, 0x51, 0x76, 0xA1}, {0x52, 0x52, 0x92, 0xA2},
      {0x53, 0x53, 0x93, 0xA3}, {0x3B, 0x54, 0x5E, 0x68}, {0x3C, 0x55, 0x5F, 0x69},
      {0x3D, 0x56, 0x60, 0x6A}, {0x3E, 0x57, 0x61, 0x6B}, {0x3F, 0x58, 0x62, 0x6C},
      {0x40, 0x59, 0x63, 0x6D}, {0x41, 0x5A, 0x64, 0x6E}, {0x42, 0x5B, 0x65, 0x6F},
      {0x43, 0x5C, 0x66, 0x70}, {0x44, 0x5D, 0x67, 0x71}, {0x85, 0x87, 0x89, 0x8B},
      {0x86, 0x88, 0x8A, 0x8C},
  };
  const unsigned char* c = kCodes[(int)key];
  return ctrl ? c[2] : alt ? c[3] : shift ? c[1] : c[0];
}

namespace {

// The key named by the final byte of ESC [ ... X or ESC O X.
bool KeyForFinal(unsigned char final, ExtKey* key) {
  switch (final) {
    case 'A': *key = ExtKey::Up; return true;
    case 'B': *key = ExtKey::Down; return true;
    case 'C': *key = ExtKey::Right; return true;
    case 'D': *key = ExtKey::Left; return true;
    case 'H': *key = ExtKey::Home; return true;
    case 'F': *key = ExtKey::End; return true;
    case 'P': *key = ExtKey::F1; return true;
    case 'Q': *key = ExtKey::F2; return true;
    case 'R': *key = ExtKey::F3; return true;
    case 'S': *key = ExtKey::F4; return true;
    default: return false;
  }
}

// The key named by ESC [ n ~.
bool KeyForTilde(int n, ExtKey* key) {
  switch (n) {
    case 1: case 7: *key = ExtKey::Home; return true;
    case 2: *key = ExtKey::Insert; return true;
    case 3: *key = ExtKey::Delete; return true;
    case 4: case 8: *key = ExtKey::End; return true;
    case 5: *key = ExtKey::PageUp; return true;
    case 6: *key = ExtKey::PageDown; return true;
    case 11: case 12: case 13: case 14: case 15:
      *key = (ExtKey)((int)ExtKey::F1 + n - 11); return true;
    case 17: case 18: case 19: case 20: case 21:
      *key = (ExtKey)((int)ExtKey::F6 + n - 17); return true;
    case 23: *key = ExtKey::F11; return true;
    case 24: *key = ExtKey::F12; return true;
    default: return false;
  }
}

enum class Parse { Incomplete, Key, Code, Ignore };

// Parses the escape sequence at the start of buf (buf[0] is ESC, len >= 2).
// Sets *used to its length; a Key gives the scan code, a Code a plain code.
Parse ParseEscape(const unsigned char* buf, int len, int* used, int* out) {
  unsigned char intro = buf[1];
  if (intro == 'O') {
    // SS3: ESC O [modifier digits] final.
    int i = 2, mod = 1;
    while (i < len && buf[i] >= '0' && buf[i] <= '9') mod = buf[i++] - '0';
    if (i >= len) return Parse::Incomplete;
    *used = i + 1;
    unsigned char final = buf[i];
    if (final == 'M') { *out = 13; return Parse::Code; }   // keypad Enter
    ExtKey key;
    if (!KeyForFinal(final, &key)) return Parse::Ignore;
    int m = mod > 1 ? mod - 1 : 0;
    *out = ExtendedScanCode(key, m & 1, m & 4, m & 2);
    return Parse::Key;
  }
  // CSI. The Linux console's F1..F5 are ESC [ [ A..E.
  if (len >= 3 && buf[2] == '[') {
    if (len < 4) return Parse::Incomplete;
    *used = 4;
    if (buf[3] < 'A' || buf[3] > 'E') return Parse::Ignore;
    *out = ExtendedScanCode((ExtKey)((int)ExtKey::F1 + buf[3] - 'A'), false, false, false);
    return Parse::Key;
  }
  int params[4] = {0, 0, 0, 0};
  int count = 0;
  bool private_marker = false;
  int i = 2;
  for (; i < len; ++i) {
    unsigned char c = buf[i];
    if (c >= '0' && c <= '9') {
      if (count == 0) count = 1;
      if (count <= 4 && params[count - 1] < 10000) params[count - 1] = params[count - 1] * 10 + (c - '0');
    } else if (c == ';') {
      if (count == 0) count = 1;
      ++count;
    } else if (c >= 0x3c && c <= 0x3f) {
      private_marker = true;   // answers and reports, never keys
    } else if (c >= 0x20 && c <= 0x2f) {
      private_marker = true;   // intermediate bytes: not a key either
    } else {
      break;
    }
  }
  if (i >= len) return i >= (int)sizeof(KeyDecoder::buf) ? (*used = len, Parse::Ignore) : Parse::Incomplete;
  unsigned char final = buf[i];
  *used = i + 1;
  if (final < 0x40 || final > 0x7e || private_marker) return Parse::Ignore;
  int mod = count >= 2 ? params[1] : 1;
  int m = mod > 1 ? mod - 1 : 0;
  if (final == 'Z') {   // back tab
    *out = 0x0F;
    return Parse::Key;
  }
  ExtKey key;
  if (final == '~') {
    if (!KeyForTilde(params[0], &key)) return Parse::Ignore;
  } else if (!KeyForFinal(final, &key)) {
    return Parse::Ignore;
  }
  *out = ExtendedScanCode(key, m & 1, m & 4, m & 2);
  return Parse::Key;
}

void Consume(KeyDecoder* d, int n) {
  std::memmove(d->buf, d->buf + n, (size_t)(d->len - n));
  d->len -= n;
}

}  // namespace

void KeyDecoderReset(KeyDecoder* d) {
  d->len = 0;
  d->last_ms = 0;
  d->queued = -1;
}

int KeyDecoderFeed(KeyDecoder* d, const unsigned char* bytes, int n, long long now_ms) {
  int room = (int)sizeof d->buf - d->len;
  if (n > room) n = room;
  if (n <= 0) return 0;
  std::memcpy(d->buf + d->len, bytes, (size_t)n);
  d->len += n;
  d->last_ms = now_ms;
  return n;
}

int KeyDecoderNext(KeyDecoder* d, long long now_ms) {
  if (d->queued >= 0) {
    int code = d->queued;
    d->queued = -1;
    return code;
  }
  while (d->len > 0) {
    unsigned char b = d->buf[0];
    if (b != 0x1b) {
      Consume(d, 1);
      return b == 0x7f ? 8 : b;   // the Backspace key sends DEL; DOS gives 8
    }
    bool quiet = now_ms - d->last_ms >= kLoneEscapeMs;
    if (d->len >= 2 && d->buf[1] == '_') {
      // An application program command string (ESC _ ... ESC \\), such as a
      // kitty graphics reply: a report, never keys.
      int end = 2;
      while (end + 1 < d->len && !(d->buf[end] == 0x1b && d->buf[end + 1] == '\\')) ++end;
      if (end + 1 < d->len) {
        Consume(d, end + 2);
        continue;
      }
      if (!quiet && d->len < (int)sizeof d->buf) return -1;
      Consume(d, 1);   // never ended: the Escape key and then its bytes
      return 27;
    }
    if (d->len == 1 || (d->buf[1] != '[' && d->buf[1] != 'O')) {
      // ESC alone, or before an ordinary byte (Alt+key): the Escape key, once
      // nothing more has come for a moment when it stands alone.
      if (d->len == 1 && !quiet) return -1;
      Consume(d, 1);
      return 27;
    }
    int used = 0, out = 0;
    Parse p = ParseEscape(d->buf, d->len, &used, &out);
    if (p == Parse::Incomplete) {
      if (!quiet) return -1;
      // A sequence that never finished: the Escape key and then its bytes.
      Consume(d, 1);
      return 27;
    }
    Consume(d, used);
    if (p == Parse::Code) return out;
    if (p == Parse::Key) {
      d->queued = out;
      return 0;
    }
    // Unknown sequences and terminal reports are dropped, never taken as Escape.
  }
  return -1;
}
