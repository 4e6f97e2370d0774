// The program's entry: command line, choice of action, exit status.
#pragma once
#include <cstdint>
#include <string>

enum class FrontAction { Display, Report };

// The option state of one run, with the command line's defaults.
struct FrontOptions {
  std::string file_name;          // last argument not beginning with '-'
  FrontAction action = FrontAction::Display;
  int16_t info_level = 1;         // -i
  int16_t display_mode = 1;       // -m
  double gamma = 0.0;             // -g; 0.0 = not given
  int16_t error_threshold = 0;    // -E; 0 = not given
  uint16_t centering = 1;         // -nc / -nc-
  uint16_t page = 1;              // --page=N: the N-th image of the file
  bool decode_all = false;        // --decode=all: also the TIFF forms of today
};

enum class ParseResult { Ok, Error, Version, Help, LongVersion };

// Reads argv[1..argc-1] from left to right. Error: the message of the first
// rejected option has been printed. Version: -V was met, Help: --help,
// LongVersion: --version (nothing printed yet for these three).
ParseResult ParseCommandLine(int argc, char** argv, FrontOptions* options);

// IMAGE -> IMAGE.TIF; ..\PICT -> ..\PICT.TIF; A.TIF stays.
std::string WithDefaultExtension(const std::string& name);
// The two-pass configuration file of an image: PIC.TIF -> PIC.CFG.
std::string ConfigFileName(const std::string& name);

int KaruvisMain(int argc, char** argv);
