// Parameters and correction tables of the two-pass colour reduction, and the
// reader of its configuration file.
#pragma once
#include <cstdint>
#include <cstdio>

// One global record. Widths are behaviour: a value read from the configuration
// file is converted to the parameter's width (two's complement wrap). The scan
// window (x, y, l, r, u, d) is held wider because the pre-scan stores the real
// image size there; the file's values for it are still read and range-tested
// as 16-bit and are replaced before any use.
struct ReductionParams {
  int32_t x, y, l, r, u, d;   // scan window (16-bit in the file)
  int32_t fa, fb, fc;         // histogram weights: outside, one band, centre
  int16_t cr, cg, cb;         // tone selectors
  int16_t s;                  // accepted, unused
  int16_t error_limit;        // "E": error limit of the error diffusion
  int16_t error_divisor;      // "O": divisor of the diffused error
  int16_t m;                  // palette entries to fill (8..16)
  int16_t z;                  // accepted, unused
  int32_t v;                  // target divisor
  int32_t j;                  // main-colour divisor
  int16_t p;                  // candidate ordering and report switch
  int16_t q;                  // skin-tone and red colours when non-zero
  int16_t report_level;       // the parameter "I"; the front end overwrites it
  int16_t chroma_weight;      // "@": chroma weight of the colour distance
};

extern ReductionParams g_reduction;

// Sixteen optional tables of 256 levels (0..255), allocated by a "table" line.
struct CorrectionTable {
  uint16_t* level;   // null while the table is absent
};

extern CorrectionTable g_correction[16];

// The program ends from inside the configuration reader (status 2) and the
// pre-scan (status 0) through this pointer, std::exit by default. A
// replacement that returns makes the caller give up its work and return.
extern void (*g_reduction_exit)(int status);

// Reads the first configuration file found: the image's configuration name,
// then the program's own name with "cfg" in the current directory, then in the
// program's directory. Any fault ends the program with status 2.
void ReadConfigFile(const char* program_path, const char* config_name);

// One assignment ("M12", "CR50"...): 0 when stored, -1 when rejected.
int16_t ParseParameter(const char* text);

// The next significant line of the file into buf (size >= 256), starting at its
// first non-blank character; null at end of file. Lines longer than 255
// characters come in pieces.
char* ReadConfigLine(FILE* file, char* buf);

// Built-in defaults, all correction tables released (start of a run, tests).
void ResetReductionParams();
