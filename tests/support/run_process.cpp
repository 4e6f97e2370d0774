/*
 * Starts a program with fork and exec, feeds its input and collects both outputs through three
 * pipes, then reduces the wait status to one number. BuildEnv prepares the variables before the
 * fork, and one poll loop serves both outputs, so a child that fills one is not stuck while the
 * parent waits on the other. RunKaruvis adds its defaults and goes through RunProcess. A status
 * still at -1 means no exit was recorded, for instance because fork failed.
 */
#include "run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

std::vector<std::string> BuildEnv(const ProcessOptions& o) {
  std::vector<std::string> env;
  if (o.clean_env) {
    if (const char* p = std::getenv("PATH")) env.push_back(std::string("PATH=") + p);
  } else {
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
  }
  // Matches the name together with its '=', so that dropping PATH leaves a variable such as
  // PATHEXT alone.
  auto drop = [&env](const std::string& name) {
    env.erase(std::remove_if(env.begin(), env.end(),
                             [&](const std::string& s) {
                               return s.size() > name.size() && s.compare(0, name.size(), name) == 0 &&
                                      s[name.size()] == '=';
                             }),
              env.end());
  };
  // Removals come first, so a name in both lists ends up set, and a name repeated in env keeps its
  // last value.
  for (const auto& n : o.unset) drop(n);
  for (const auto& [n, v] : o.env) {
    drop(n);
    env.push_back(n + "=" + v);
  }
  return env;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& o) {
  ProcessResult r;
  if (argv.empty()) return r;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec removes the child's spare pipe ends, while the dup2 copies on 0 to 2 stay open.
  // Otherwise the program would hold the write end of its own input and never see end of file.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return r;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return r;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return r;

  std::vector<std::string> env = BuildEnv(o);
  // These arrays only point into argv and env, so neither may change before the exec.
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(126);
    if (argv[0].find('/') == std::string::npos) {
      // execvp takes no environment argument, so environ is replaced; the search then uses the
      // child's PATH.
      environ = cenv.data();
      execvp(cargv[0], cargv.data());
    } else {
      execve(cargv[0], cargv.data(), cenv.data());
    }
    // Reached only when exec fails. _exit leaves the stdio buffers copied from the parent
    // unflushed.
    _exit(127);
  }
  // If the parent kept the write ends open, its reads would never reach end of file and the loop
  // would not end.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);

  // A child that closes its input early then makes write fail, which ends the feeding, instead of
  // killing the test process.
  signal(SIGPIPE, SIG_IGN);
  size_t in_done = 0;
  int in_fd = in_pipe[1];
  if (o.stdin_data.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  int fds[2] = {out_pipe[0], err_pipe[0]};
  std::string* sinks[2] = {&r.out, &r.err};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout_seconds);
  bool killed = false;
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[3];
    int n = 0;
    // Closed pipes leave no gap in p, so map[k] records what p[k] is: 0 output, 1 errors, 2 input.
    int map[3];
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) {
        p[n] = {fds[i], POLLIN, 0};
        map[n++] = i;
      }
    if (in_fd >= 0) {
      p[n] = {in_fd, POLLOUT, 0};
      map[n++] = 2;
    }
    // The 200 ms limit lets the deadline check run even when the child is silent.
    int rc = poll(p, n, 200);
    if (rc < 0 && errno != EINTR) break;
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      killed = true;
    }
    for (int k = 0; k < n && rc > 0; ++k) {
      if (!p[k].revents) continue;
      if (map[k] == 2) {
        ssize_t w = write(in_fd, o.stdin_data.data() + in_done, o.stdin_data.size() - in_done);
        if (w > 0) in_done += static_cast<size_t>(w);
        if (w < 0 || in_done == o.stdin_data.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t got = read(p[k].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[map[k]]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[map[k]]);
        fds[map[k]] = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st)) {
    r.status = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    r.signaled = true;
    // The shell's convention: SIGKILL, number 9, gives 137.
    r.status = 128 + WTERMSIG(st);
  }
  return r;
}

std::string KaruvisExe() {
  if (const char* e = std::getenv("KARUVIS_TEST_EXE")) return e;
  return KARUVIS_EXE;
}

ProcessResult RunKaruvis(const std::vector<std::string>& args, const ProcessOptions& options) {
  ProcessOptions o = options;
  auto has = [&o](const char* name) {
    for (const auto& [n, v] : o.env)
      if (n == name) return true;
    // A name in unset counts as decided by the caller, so no default is added for it.
    for (const auto& n : o.unset)
      if (n == name) return true;
    return false;
  };
  if (!has("KARUVIS_VIDEO")) o.env.emplace_back("KARUVIS_VIDEO", "none");
  if (!has("KARUVIS_CHARSET")) o.env.emplace_back("KARUVIS_CHARSET", "utf-8");
  std::vector<std::string> argv;
  argv.push_back(KaruvisExe());
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, o);
}

std::string AfterBanner(const std::string& out) {
  const size_t nl = out.find('\n');
  return nl == std::string::npos ? std::string() : out.substr(nl + 1);
}
