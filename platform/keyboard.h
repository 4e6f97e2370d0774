// The DOS keyboard functions on top of the active backend: 0Bh (is a key
// waiting?) and 08h (read one without echo). Interactive backends supply keys
// through read_key; headless runs (and runs with no backend) take them from
// KARUVIS_KEYS: "CODE" or "CODE@N" items, comma-separated, an item with @N
// not before the N-th poll; once the script is spent every poll sees 13.
#pragma once
#include <cstdint>

bool DosKeyWaiting();       // function 0Bh; counts as one poll
uint8_t DosReadKey();       // function 08h; waits for a person on interactive backends

// Re-reads KARUVIS_KEYS and restarts the poll count (tests; start-up reads it lazily).
void KeyboardReset();
uint64_t KeyPollCount();    // polls so far in this run
