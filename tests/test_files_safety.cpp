// How the program treats the user's files, signals and terminal: screen files
// replaced atomically and never redirected, temporaries that no signal leaves
// behind, ignored signals kept ignored, text from files shown safely, special
// files never waited on, and work refused before it starts when the display
// would refuse its result.
#include <gtest/gtest.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/backend_tiff.h"
#include "platform/pc.h"
#include "support/decode_support.h"
#include "support/run_process.h"
#include "support/tiff_builder.h"
#include "tiff/messages.h"

// While set, a temporary file name is swapped for a symbolic link to this
// file the moment it has been created, as another user in a shared,
// non-sticky directory can do.
static const char* g_swap_to = nullptr;

namespace {
// The wrappers below call this once the real function has returned a descriptor. That descriptor
// still refers to the file just created, while its name now leads to g_swap_to. Code that goes on
// through the descriptor misses the victim; code that opens or chmods the name again follows the
// link and hits it.
void SwapForLink(const char* name) {
  if (!g_swap_to) return;
  ::unlink(name);
  ::symlink(g_swap_to, name);
}
}  // namespace

// Defined in the program itself, this takes the place of the C library's mkstemp for calls from
// the tested code, and RTLD_NEXT finds the library's own behind it. The static keeps the lookup to
// the first call. A failed creation returns -1 unchanged and swaps nothing.
extern "C" int mkstemp(char* templ) {
  static auto real = reinterpret_cast<int (*)(char*)>(dlsym(RTLD_NEXT, "mkstemp"));
  const int fd = real(templ);
  if (fd >= 0) SwapForLink(templ);
  return fd;
}

// The same wrapper for the variant with open flags, so the swap happens whichever of the two
// functions a writer uses.
extern "C" int mkostemp(char* templ, int flags) {
  static auto real = reinterpret_cast<int (*)(char*, int)>(dlsym(RTLD_NEXT, "mkostemp"));
  const int fd = real(templ, flags);
  if (fd >= 0) SwapForLink(templ);
  return fd;
}

namespace {

using Strings = std::vector<std::string>;

// A missing or unreadable file gives an empty string, the same as an empty file. Tests that
// compare two results therefore need one side known not to be empty.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An existing file is truncated and keeps its mode, which the set-id test relies on when it writes
// "old" again. The temporary stream closes at the end of the statement, so the bytes are there for
// the next line.
void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Sorted because directory_iterator gives names in no fixed order. Names starting with a dot are
// included, which the hidden temporaries ".s.tif." and ".s.png." need; "." and ".." are not.
Strings Entries(const std::string& dir) {
  Strings names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// rfind with position 0 can match only at the start of the name, so this is a prefix test that
// does not search the rest.
bool AnyStartingWith(const std::string& dir, const std::string& prefix) {
  for (const std::string& n : Entries(dir))
    if (n.rfind(prefix, 0) == 0) return true;
  return false;
}

std::string WriteTiff(const ScratchDir& dir, const TiffBuilder& b, const std::string& name) {
  const Bytes bytes = b.Build();
  const std::string path = dir.File(name);
  WriteAll(path, std::string(bytes.begin(), bytes.end()));
  return path;
}

// One RGB pixel of 8 bits per sample, for tests where the image merely has to load and be shown.
TiffBuilder WhitePixel() {
  TiffBuilder b;
  b.Short(256, 1).Short(257, 1).Shorts(258, {8, 8, 8}).Short(259, 1).Short(262, 2).Short(277, 3)
      .Strips({Bytes{255, 255, 255}});
  return b;
}

// Decoded strips of 4 rows x 20000 bytes: the load goes through the strip
// temp file (and the display takes it: 20000 x 40 shrinks to 640 x 1).
TiffBuilder TempFileImage() {
  Bytes strip;
  // PackBits pairs: 0x81 is -127, which repeats the next byte 128 times. 80000 / 128 = 625 pairs,
  // so a strip takes 1250 bytes in the file and grows to 80000. The repeated value wraps at 256;
  // the last pair holds 624 mod 256 = 112.
  for (uint32_t n = 0; n < 80000; n += 128) strip.insert(strip.end(), {0x81, static_cast<uint8_t>(n / 128)});
  TiffBuilder b;
  b.Short(256, 20000).Short(257, 40).Short(258, 8).Short(259, 32773).Short(262, 1).Long(278, 4);
  // 40 rows at 4 rows per strip need 10 strips; they may all have the same content.
  b.Strips(std::vector<Bytes>(10, strip));
  return b;
}

// A 640 x 480 screen with a few colours on it, for the in-process writers.
void PaintScreen() {
  PcReset();
  PcBiosSetMode(0x12);
  // The factor p + 3 gives the planes different bytes at the same offset, for example 21, 28, 35
  // and 42 at i = 7, so the pixels there mix plane bits into several colours.
  for (int p = 0; p < 4; ++p)
    for (int i = 0; i < kPlaneBytes; i += 7) g_pc.planes[p][i] = static_cast<uint8_t>(i * (p + 3));
}

// A kind other than "png" goes to the TIFF writer. Both writers return 0 on success and -1 on
// failure, as the tests below expect.
int WriteScreen(const std::string& kind, const std::string& path) {
  return kind == "png" ? WriteScreenPng(path.c_str()) : WriteScreenTiff(path.c_str(), 0);
}

// ---- Screen files --------------------------------------------------------

TEST(ScreenFiles, ASwappedTemporaryNameNeverRedirectsTheWrite) {
  for (const std::string kind : {"png", "tiff"}) {
    SCOPED_TRACE(kind);
    ScratchDir dir;
    const std::string victim = dir.File("victim");
    WriteAll(victim, "precious");
    ::chmod(victim.c_str(), 0640);
    PaintScreen();
    // Set just around the write, so temporaries created later in this process are left alone.
    g_swap_to = victim.c_str();
    // The result is not checked: the writer may fail or succeed when its name is taken away, as
    // long as the victim stays as it was.
    WriteScreen(kind, dir.File("out." + kind));
    g_swap_to = nullptr;
    EXPECT_EQ(ReadAll(victim), "precious");
    struct stat st;
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    // The mode is compared as well as the content, because a chmod by name would follow the link
    // and change the victim without touching its bytes.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
}

TEST(ScreenFiles, ReplacementKeepsNoSetIdBitAndAFailureKeepsTheOldFile) {
  for (const std::string kind : {"png", "tiff"}) {
    SCOPED_TRACE(kind);
    ScratchDir dir;
    const std::string path = dir.File("shot." + kind);
    PaintScreen();
    // Set-user-id, set-group-id and both together, each with different permission bits, so a
    // writer that used one fixed mode would fail too.
    for (mode_t mode : {04755, 02750, 06775}) {
      WriteAll(path, "old");
      ::chmod(path.c_str(), mode);
      ASSERT_EQ(WriteScreen(kind, path), 0);
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      // The nine permission bits carry over and the special bits go: 04755 becomes 0755, 02750
      // becomes 0750.
      EXPECT_EQ(st.st_mode & 07777, mode & 0777) << std::oct << mode;
    }
    // The disk fills up part-way: the previous file stays, no temporary does.
    WriteAll(path, "old");
    rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    // Writing past the size limit raises SIGXFSZ, which by default kills the process. Ignored, it
    // lets the write fail with an error instead, much as on a full disk.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // 200 bytes are too few for the screen file. Only the soft limit is lowered: an unprivileged
    // process may raise that again up to the hard limit, but could not restore a lowered hard
    // limit.
    small.rlim_cur = 200;
    setrlimit(RLIMIT_FSIZE, &small);
    // The result is kept and checked after the limit and the handler are back, so that the test's
    // own output is not cut by the limit.
    const int result = WriteScreen(kind, path);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(ReadAll(path), "old");
    // Comparing the whole listing catches a leftover temporary whatever its name.
    EXPECT_EQ(Entries(dir.path()), Strings{"shot." + kind});
  }
}

// Every "YYYY:MM:DD HH:MM:SS" blanked.
std::string WithoutDateTime(std::string bytes) {
  // 'd' stands for a digit and the other characters for themselves, 19 in all.
  const char shape[] = "dddd:dd:dd dd:dd:dd";
  // Written as i + 19 <= size, because size - 19 would wrap to a huge number for shorter input.
  // Such input comes back unchanged.
  for (std::size_t i = 0; i + 19 <= bytes.size(); ++i) {
    std::size_t k = 0;
    while (k < 19 && (shape[k] == 'd' ? bytes[i + k] >= '0' && bytes[i + k] <= '9' : bytes[i + k] == shape[k])) ++k;
    // 19 bytes are replaced by 19, so later bytes keep their offsets and the comparison still
    // notices a difference in length.
    if (k == 19) bytes.replace(i, 19, 19, '#');
  }
  return bytes;
}

TEST(ScreenFiles, StandardOutputCarriesTheSameFrameAsAFile) {
  ScratchDir dir;
  const std::string image = WriteTiff(dir, WhitePixel(), "w.tif");
  struct Case {
    const char* kind;
    // A std::string rather than a pointer, because the TIFF mark contains a zero byte; the
    // explicit length 4 keeps it.
    std::string magic;
  } cases[] = {{"png", "\x89PNG"}, {"tiff", std::string("II*\0", 4)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string file = dir.File(std::string("frame.") + c.kind);
    ProcessOptions to_file;
    to_file.env = {{"KARUVIS_VIDEO", std::string(c.kind) + ":" + file}};
    ASSERT_EQ(RunKaruvis({image}, to_file).status, 0);
    ProcessOptions to_stdout;
    to_stdout.env = {{"KARUVIS_VIDEO", std::string(c.kind) + ":-"}};
    const ProcessResult r = RunKaruvis({image}, to_stdout);   // standard output is a pipe here
    EXPECT_EQ(r.status, 0) << r.err;
    // Text printed ahead of the frame, such as a banner, is skipped. From the mark to the end the
    // output must equal the file, so text after the frame would fail the test.
    const std::size_t at = r.out.find(c.magic);
    ASSERT_NE(at, std::string::npos);
    // The two runs may fall in different seconds of the TIFF's DateTime.
    EXPECT_TRUE(WithoutDateTime(r.out.substr(at)) == WithoutDateTime(ReadAll(file)));
    EXPECT_FALSE(std::filesystem::exists(dir.File("-")));
  }
}

TEST(ScreenFiles, TheDefaultFileNeverReplacesOneThatExists) {
  ScratchDir dir;
  const std::string image = WriteTiff(dir, WhitePixel(), "Photo.tif");
  WriteAll(dir.File("Photo.png"), "mine");
  // A planted link under the next name leads nowhere the program will write.
  ASSERT_EQ(::symlink(dir.File("victim").c_str(), dir.File("Photo-1.png").c_str()), 0);
  ProcessOptions o;
  // Without a chosen video output or a display, the program falls back to a PNG named after the
  // image in the working directory.
  o.unset = {"KARUVIS_VIDEO", "DISPLAY", "WAYLAND_DISPLAY", "KARUVIS_KEYS"};
  o.cwd = dir.path();
  o.env = {{"KARUVIS_CHARSET", "utf-8"}};
  const ProcessResult r = RunProcess({KaruvisExe(), image}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  // Photo.png is a real file and Photo-1.png a dangling link. Both names count as taken, so the
  // next number is used and reported.
  EXPECT_NE(r.err.find("Photo-2.png"), std::string::npos) << r.err;
  EXPECT_EQ(ReadAll(dir.File("Photo.png")), "mine");
  // Had the program opened Photo-1.png for writing, the link would have created this file.
  EXPECT_FALSE(std::filesystem::exists(dir.File("victim")));
  EXPECT_EQ(ReadAll(dir.File("Photo-2.png")).substr(0, 4), "\x89PNG");
}

TEST(ScreenFiles, AnUnwritableTiffPathIsRefusedBeforeTheImageIsRead) {
  ScratchDir dir;
  Strings bad = {dir.File("no/such/dir/s.tif")};
  // Permission bits do not stop root, so the read-only case would wrongly succeed there.
  if (::geteuid() != 0) {   // root may write anything
    WriteAll(dir.File("locked.tif"), "old");
    ::chmod(dir.File("locked.tif").c_str(), 0444);
    bad.push_back(dir.File("locked.tif"));
  }
  for (const std::string& path : bad) {
    ProcessOptions o;
    o.env = {{"KARUVIS_VIDEO", "tiff:" + path}};
    // The image is missing as well. Which of the two errors appears shows which check came first:
    // the screen's message must, the image's must not.
    const ProcessResult r = RunKaruvis({dir.File("missing.tif")}, o);
    EXPECT_EQ(r.status, 255) << path;
    EXPECT_NE(r.err.find("cannot write the screen"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kMsgFileNotFound), std::string::npos) << r.err;
  }
}

// ---- Signals and temporary files -----------------------------------------

struct Spawned {
  pid_t pid = -1;
  // The raw value from waitpid, to be taken apart with the WIF macros, and meaningful only after
  // Reap.
  int status = 0;
};

// Starts karuvis on image with the creation shim; sighup_ignored starts it
// the way nohup does.
Spawned Spawn(const std::string& image, const std::vector<std::string>& env, bool sighup_ignored) {
  Spawned s;
  s.pid = fork();
  if (s.pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    sigset_t none;
    sigemptyset(&none);
    // A signal mask survives exec. If the test runner had blocked a signal, the child would
    // inherit that and the kill sent later would never arrive.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // exec resets handlers to the default but keeps ignored signals ignored, so the program starts
    // with SIGHUP already off.
    if (sighup_ignored) std::signal(SIGHUP, SIG_IGN);
    setenv("LD_PRELOAD", KARUVIS_SLOW_CREATE, 1);
    // The shim comes before the sanitizer runtime in the library list.
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=1:halt_on_error=1", 1);
    setenv("KARUVIS_CHARSET", "utf-8", 1);
    // putenv stores the pointer and not a copy. The strings in env live until exec replaces the
    // process, which is long enough.
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    execl(KARUVIS_EXE, KARUVIS_EXE, image.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec failed. _exit skips the exit handlers and the stdio buffers copied
    // from the parent, which would otherwise run or be printed twice.
    _exit(127);
  }
  return s;
}

// Waits (at most ~10 s) for a name with prefix to appear in dir.
bool AwaitFile(const std::string& dir, const std::string& prefix) {
  // 2000 looks, 5 ms apart, make up the ten seconds.
  for (int i = 0; i < 2000; ++i) {
    if (AnyStartingWith(dir, prefix)) return true;
    timespec t = {0, 5000000};
    nanosleep(&t, nullptr);
  }
  return false;
}

// Polls for about ten seconds (1000 times 10 ms) and then kills the child. A hung program thus
// ends as killed by SIGKILL, which the callers' status checks reject, and does not hang the test
// run.
void Reap(Spawned* s) {
  for (int i = 0; i < 1000; ++i) {
    if (waitpid(s->pid, &s->status, WNOHANG) == s->pid) return;
    timespec t = {0, 10000000};
    nanosleep(&t, nullptr);
  }
  kill(s->pid, SIGKILL);
  waitpid(s->pid, &s->status, 0);
}

TEST(Signals, NoTemporaryIsLeftByASignalWhileItIsCreated) {
  ScratchDir dir;
  const std::string big = WriteTiff(dir, TempFileImage(), "big.tif");
  const std::string small = WriteTiff(dir, WhitePixel(), "small.tif");
  struct Case {
    const char* what;
    std::string image;
    std::string video;
    // Used twice: handed to the shim as the names to slow down, and watched for in the directory
    // to time the signal.
    std::string prefix;   // of the file being created
    int sig;
    std::string slow;   // what takes its time
    std::string kept;   // a file there before, which stays
  } cases[] = {
      {"strip temp file", big, "none", "STRIPIMG.", SIGTERM, "KARUVIS_SHIM_MS=400", ""},
      {"tiff: temporary", small, "tiff:" + dir.File("s.tif"), ".s.tif.", SIGINT, "KARUVIS_SHIM_MS=400",
       dir.File("s.tif")},
      {"png: temporary", small, "png:" + dir.File("s.png"), ".s.png.", SIGHUP, "KARUVIS_SHIM_MS=400", ""},
      {"png: while written", small, "png:" + dir.File("s.png"), ".s.png.", SIGTERM, "KARUVIS_SHIM_ROW_MS=2",
       dir.File("s.png")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.kept.empty()) WriteAll(c.kept, "old");
    const std::string video = "KARUVIS_VIDEO=" + c.video;
    const std::string temp = "TIFF_TEMP=" + dir.path() + "/";
    const std::string prefix = "KARUVIS_SHIM_PREFIX=" + c.prefix;
    Spawned s = Spawn(c.image, {video, temp, prefix, c.slow}, false);
    ASSERT_GT(s.pid, 0);
    // The signal may go out only once the name exists. The delay from the shim then keeps the file
    // in the making while the signal lands.
    ASSERT_TRUE(AwaitFile(dir.path(), c.prefix));
    kill(s.pid, c.sig);
    Reap(&s);
    // The program must die of the signal itself, not exit with a code after cleaning up, so that
    // its parent can see what ended it.
    ASSERT_TRUE(WIFSIGNALED(s.status)) << "exit " << WEXITSTATUS(s.status);
    EXPECT_EQ(WTERMSIG(s.status), c.sig);
    EXPECT_FALSE(AnyStartingWith(dir.path(), c.prefix));
    if (!c.kept.empty()) {
      EXPECT_EQ(ReadAll(c.kept), "old");
    }
  }
}

TEST(Signals, AHangupIgnoredAtStartStaysIgnored) {
  ScratchDir dir;
  const std::string big = WriteTiff(dir, TempFileImage(), "big.tif");
  const std::string temp = "TIFF_TEMP=" + dir.path() + "/";
  // The same delay during creation as in the test above, but SIGHUP is ignored from the start: the
  // load has to run to its end, exit with 0 and remove its temporary in the normal way.
  Spawned s = Spawn(big, {"KARUVIS_VIDEO=none", temp, "KARUVIS_SHIM_PREFIX=STRIPIMG.", "KARUVIS_SHIM_MS=400"}, true);
  ASSERT_GT(s.pid, 0);
  ASSERT_TRUE(AwaitFile(dir.path(), "STRIPIMG."));
  kill(s.pid, SIGHUP);
  Reap(&s);
  ASSERT_TRUE(WIFEXITED(s.status)) << "killed by signal " << WTERMSIG(s.status);
  EXPECT_EQ(WEXITSTATUS(s.status), 0);
  EXPECT_FALSE(AnyStartingWith(dir.path(), "STRIPIMG."));
}

TEST(StripTempFile, NamesPlantedInASharedDirectoryDoNotStopALoad) {
  ScratchDir dir;
  const std::string big = WriteTiff(dir, TempFileImage(), "big.tif");
  // Every name a run could be given from its process id.
  for (int seq = 0; seq < 100; ++seq)
    WriteAll(dir.File("STRIPIMG." + std::to_string(getpid()) + "." + std::to_string(seq)), "x");
  // Copied into a string before setenv, which may invalidate the pointer from getenv. Unset and
  // empty both become "" and are restored as unset.
  const std::string before_tiff_temp = std::getenv("TIFF_TEMP") ? std::getenv("TIFF_TEMP") : "";
  setenv("TIFF_TEMP", (dir.path() + "/").c_str(), 1);
  const DecodedImage d = DecodeOurs(big);
  if (before_tiff_temp.empty()) unsetenv("TIFF_TEMP");
  else setenv("TIFF_TEMP", before_tiff_temp.c_str(), 1);
  EXPECT_EQ(d.result, 0);
  EXPECT_EQ(d.rgb.size(), 40u);
  // 100 planted files plus big.tif: the load neither removed a planted name nor left its own file.
  EXPECT_EQ(Entries(dir.path()).size(), 101u);   // the planted names and the image, nothing else
}

// ---- Text from outside ---------------------------------------------------

TEST(ReportText, ControlCharactersFromTheFileAndItsNameAreShownAsQuestionMarks) {
  ScratchDir dir;
  TiffBuilder b = WhitePixel();
  b.Ascii(270, "\x1b]0;owned\x07\x1b[2J\r\nMORAVEX Ver: forged\x7f");
  b.Ascii(305, "caf\xc3\xa9 \x83\x65\x83\x4c");   // UTF-8 and Shift-JIS bytes stay as they are
  const std::string image = WriteTiff(dir, b, "a\x1b[31mred.tif");
  const ProcessResult r = RunKaruvis({"-i1", image});
  EXPECT_EQ(r.status, 0) << r.err;
  // The line feed is not in this list, because the report's own lines end with it.
  EXPECT_EQ(r.out.find_first_of("\x1b\x07\r\x7f"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("a?[31mred.tif\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("?]0;owned??[2J??MORAVEX Ver: forged?\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("caf\xc3\xa9 \x83\x65\x83\x4c\n"), std::string::npos) << r.out;
}

// ---- Special files -------------------------------------------------------

TEST(SpecialFiles, NothingWaitsOnAFifoOrReadsADeviceForever) {
  ScratchDir dir;
  const std::string fifo = dir.File("pipe.tif");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string image = WriteTiff(dir, WhitePixel(), "img.tif");
  const std::string cfg_fifo = dir.File("img.CFG");
  struct Case {
    const char* what;
    Strings args;
    std::string config;   // "fifo", "zero", "huge" or ""
    int status;
    std::string says;
  } cases[] = {
      {"image FIFO shown", {fifo}, "", 255, kMsgFileNotFound},
      {"image FIFO reported", {"-i", fifo}, "", 255, ""},
      {"configuration FIFO", {"-m2", image}, "fifo", 2, "is not a regular file"},
      {"configuration linked to /dev/zero", {"-m2", image}, "zero", 2, "is not a regular file"},
      {"configuration beyond 1 MiB", {"-m2", image}, "huge", 2, "larger than 1 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one configuration name, so what the last one left is removed first. remove
    // takes away a link itself and not its target, and a missing file is no error.
    std::filesystem::remove(cfg_fifo);
    if (c.config == "fifo") {
      ASSERT_EQ(::mkfifo(cfg_fifo.c_str(), 0600), 0);
    } else if (c.config == "zero") {
      ASSERT_EQ(::symlink("/dev/zero", cfg_fifo.c_str()), 0);
    }
    // 1048576 semicolons and a newline: one byte more than 1 MiB.
    if (c.config == "huge") WriteAll(cfg_fifo, std::string(1 << 20, ';') + "\n");
    ProcessOptions o;
    o.timeout_seconds = 20;   // a run that waits forever is killed and fails
    const ProcessResult r = RunKaruvis(c.args, o);
    EXPECT_FALSE(r.signaled);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (!c.says.empty()) {
      // Both streams are searched, since the cases differ in where their message goes.
      EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    }
  }
}

// ---- Work refused before it starts ---------------------------------------

TEST(Prescan, AnImageTheDisplayRefusesIsNotScannedFirst) {
  ScratchDir dir;
  struct Case {
    uint16_t width, height;
  } cases[] = {{1, 30000}, {30000, 1}, {65535, 65535}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    TiffBuilder b;   // strips cut short: the rows read as zero
    b.Short(256, c.width).Short(257, c.height).Shorts(258, {8, 8, 8}).Short(259, 1).Short(262, 2)
        .Short(277, 3).Strips({Bytes(768, 0)});
    // The file stays small whatever size it claims: 768 bytes are 256 pixels, while 65535 x 65535
    // RGB would need about 12.9 GB.
    const std::string image = WriteTiff(dir, b, "huge.tif");
    const ProcessResult r = RunKaruvis({"-m2", image});
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(r.out.find("pre-scan"), std::string::npos) << r.out;
    // The refusal has to quote the size from the tags, which ties it to the dimensions and not to
    // the short strip.
    EXPECT_NE(r.err.find("(画像ｻｲｽﾞ=" + std::to_string(c.width) + " x " + std::to_string(c.height) + ")"),
              std::string::npos)
        << r.err;
  }
}

}  // namespace
