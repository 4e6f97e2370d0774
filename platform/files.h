// DOS-like file naming on Linux: a name that does not exist is matched against
// its directory without regard to ASCII case (a unique match wins).
#pragma once
#include <cstdio>
#include <string>

// The path to open for reading: the name itself when it exists, else the one
// entry of its directory that matches its last component caselessly, else the
// name unchanged (so the open fails as it would have).
std::string ResolveCaseless(const char* path);

int OpenCaseless(const char* path, int flags);        // open(2) through ResolveCaseless
FILE* FopenCaseless(const char* path, const char* mode);

// The executable's real path, as DOS hands a program its own full path.
std::string SelfExePath();

// Index of the last directory separator ('/', '\\' or ':'), or npos.
std::size_t LastSeparator(const std::string& path);
