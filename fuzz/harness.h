// Entry points shared by the libFuzzer targets and the regression replay test.
// Each runs one input through a whole path of the program in-process and
// checks what no input may break: no block left allocated, no strip temp file
// left behind, heap and temp-file traffic bounded. 0 when all held; otherwise
// a description of the violation is on standard error and the result is 1.
#pragma once
#include <cstddef>
#include <cstdint>

// Private working directory, environment, headless backend, error hook.
// Idempotent; every entry calls it.
void FuzzSetUp();

// The report at level 2 on the input as a TIFF file.
int FuzzReport(const uint8_t* data, size_t size);
// The whole display path, headless. Byte 0 chooses the mode and the options,
// byte 1 is their argument, the rest is the TIFF file (see harness_display.cpp).
int FuzzDisplay(const uint8_t* data, size_t size);
// The configuration file reader on the input as the image's configuration file.
int FuzzConfig(const uint8_t* data, size_t size);
// The writer driven by a program of setter calls read from the input.
int FuzzWriter(const uint8_t* data, size_t size);

// Runs the entry that belongs to a target name ("report", "display",
// "config", "writer"); -1 for an unknown name.
int FuzzByName(const char* target, const uint8_t* data, size_t size);
