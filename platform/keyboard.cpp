/*
 * Answers the DOS key functions from one of two sources, chosen at each call: the active backend
 * if it has read_key, otherwise the script parsed from KARUVIS_KEYS. DosKeyWaiting counts a poll,
 * lets the backend redraw and, for an interactive backend, holds at most one key in g_pending,
 * which DosReadKey takes before asking the backend itself. With a script, DosKeyWaiting only looks
 * at the next item and DosReadKey consumes it.
 */
#include "platform/keyboard.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "os/console.h"
#include "platform/pc.h"

namespace {

struct ScriptedKey {
  uint8_t code;
  uint64_t not_before;   // poll number, counted from 1; 0 = at once
};

bool g_loaded = false;
std::vector<ScriptedKey> g_script;
size_t g_next = 0;
uint64_t g_polls = 0;

// Interactive backends: keys already taken from the backend, and the idle rule.
std::deque<uint8_t> g_pending;
unsigned g_empty_polls = 0;
uint64_t g_writes_seen = 0;
constexpr unsigned kPollsBeforeIdle = 64;
constexpr uint8_t kHeadlessKey = 13;

// strtoul takes a sign and negates: "27@-1" would wait for poll 2^64 - 1,
// so both numbers must start with a digit.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Accepts an item only if nothing follows the last number: "27@100" gives code 27 held until poll
// 100, while "256", "27@" and "27x" are refused.
bool ParseItem(const std::string& item, ScriptedKey* out) {
  const char* s = item.c_str();
  if (!IsDigit(*s)) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long code = std::strtoul(s, &end, 10);
  if (end == s || errno || code > 255) return false;
  out->code = static_cast<uint8_t>(code);
  out->not_before = 0;
  if (*end == '@') {
    const char* n = end + 1;
    if (!IsDigit(*n)) return false;
    errno = 0;
    const unsigned long long at = std::strtoull(n, &end, 10);
    if (end == n || errno) return false;
    out->not_before = at;
  }
  return *end == '\0';
}

void LoadScript() {
  if (g_loaded) return;
  g_loaded = true;
  g_script.clear();
  g_next = 0;
  const char* env = std::getenv("KARUVIS_KEYS");
  if (!env || !*env) return;
  std::string text(env);
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(start, comma - start);
    while (!item.empty() && item.front() == ' ') item.erase(item.begin());
    while (!item.empty() && item.back() == ' ') item.pop_back();
    ScriptedKey key;
    if (!item.empty()) {
      if (ParseItem(item, &key))
        g_script.push_back(key);
      else
        ConPrintf(stderr, "karuvis: KARUVIS_KEYS: ignoring item \"%s\" (use CODE or CODE@N)\n",
                  item.c_str());
    }
    start = comma + 1;
  }
}

bool Interactive(const BackendOps* b) { return b && b->read_key; }

}  // namespace

void KeyboardReset() {
  g_loaded = false;
  g_polls = 0;
  g_pending.clear();
  g_empty_polls = 0;
  LoadScript();
}

uint64_t KeyPollCount() { return g_polls; }

bool DosKeyWaiting() {
  ++g_polls;
  const BackendOps* b = ActiveBackend();
  if (b && b->update) b->update();
  if (!Interactive(b)) {
    LoadScript();
    if (g_next >= g_script.size()) return true;   // spent or unset: Enter is always there
    // With "27@3" next, polls 1 and 2 say no and poll 3 says yes. N counts from the last reset,
    // not from the previous key.
    return g_polls >= g_script[g_next].not_before;
  }
  // Ask the backend only when nothing is held, so a key reported as waiting stays until it is
  // read, however many polls come first.
  if (g_pending.empty()) {
    const int k = b->read_key();
    if (k >= 0) g_pending.push_back(static_cast<uint8_t>(k));
  }
  if (!g_pending.empty()) {
    g_empty_polls = 0;
    return true;
  }
  // A loop that keeps asking while nothing is drawn is waiting for a person.
  if (g_pc.writes != g_writes_seen) {
    g_writes_seen = g_pc.writes;
    g_empty_polls = 0;
  } else if (++g_empty_polls >= kPollsBeforeIdle && b->idle) {
    // The count is not cleared here: after the 64th empty poll each further one idles too, until a
    // key or a write to the screen resets it.
    b->idle();
  }
  return false;
}

uint8_t DosReadKey() {
  const BackendOps* b = ActiveBackend();
  if (!Interactive(b)) {
    LoadScript();
    if (g_next >= g_script.size()) return kHeadlessKey;
    return g_script[g_next++].code;
  }
  while (g_pending.empty()) {
    const int k = b->read_key();
    if (k >= 0) {
      g_pending.push_back(static_cast<uint8_t>(k));
      break;
    }
    if (b->idle) b->idle();
  }
  // One code leaves per call, so an extended key from the window, 0 and then its scan code, takes
  // two.
  const uint8_t k = g_pending.front();
  g_pending.pop_front();
  return k;
}
