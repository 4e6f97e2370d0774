// Runs a program (by default the built karuvis) and captures what it says.
#pragma once
#include <string>
#include <utility>
#include <vector>

struct ProcessResult {
  std::string out;    // standard output, bytes as written
  std::string err;    // standard error
  int status = -1;    // exit status 0..255, or 128 + signal number when killed
  bool signaled = false;
};

struct ProcessOptions {
  // Variables to set ("NAME", "value") or, with unset = true, to remove.
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> unset;
  std::string stdin_data;
  std::string cwd;           // empty: the caller's
  bool clean_env = false;    // start from an empty environment (PATH kept)
  int timeout_seconds = 60;  // killed with SIGKILL after this
};

// argv[0] is the program; its path is used as given (no PATH search unless
// it has no '/').
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// karuvis with the given arguments (argv[0] = the built executable). By
// default KARUVIS_VIDEO=none and KARUVIS_CHARSET=utf-8 unless options set them.
ProcessResult RunKaruvis(const std::vector<std::string>& args, const ProcessOptions& options = {});

std::string KaruvisExe();

// karuvis's standard output after its banner line.
std::string AfterBanner(const std::string& out);
