// PackBits strips (compression 32773): literal runs (control 0..127), repeat
// runs (-127..-1) and the no-op -128, one strip at a time.
//
// Bounds: the count of stored bytes never wraps (a run that claims more bytes
// than are left ends the strip), and the sink keeps at most the strip's rows.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "tiff/decode/short_copy.h"
#include "tiff/decode/strips.h"

namespace {

// Exactly n (2..128) bytes of v.
inline __attribute__((always_inline)) void FillShort(uint8_t* dst, uint8_t v, uint32_t n) {
  if (n <= 16) {
    uint64_t pattern = v * 0x0101010101010101ull;
    if (n >= 8) {
      std::memcpy(dst, &pattern, 8);
      std::memcpy(dst + n - 8, &pattern, 8);
    } else if (n >= 4) {
      std::memcpy(dst, &pattern, 4);
      std::memcpy(dst + n - 4, &pattern, 4);
    } else {
      dst[0] = v;
      dst[1] = v;
      dst[n - 1] = v;
    }
  } else {
    std::memset(dst, v, n);
  }
}

// What a control byte announces: n decoded bytes, from `stored` bytes after
// it (the literal bytes, the repeated byte, or none for the no-op -128).
struct Run {
  uint32_t n;
  uint32_t stored;
  bool literal;
};

inline __attribute__((always_inline)) Run RunOf(int8_t control) {
  if (control >= 0) return {static_cast<uint32_t>(control) + 1, static_cast<uint32_t>(control) + 1, true};
  if (control == -128) return {0, 0, false};
  return {static_cast<uint32_t>(1 - control), 1, false};
}

struct PackBitsDecode {
  StripCodec& s;
  const uint32_t bytes_per_row;
  const uint32_t rows_per_strip;
  uint32_t remaining;   // stored bytes not yet counted
  uint32_t in_row = 0;
  uint32_t rows_done = 0;
  // Runs that fit the sink's block go straight in through local pointers
  // (byte stores could alias the codec); others through the sink.
  uint8_t* op;
  uint8_t* oend;

  PackBitsDecode(StripCodec& codec, uint32_t byte_count)
      : s(codec), bytes_per_row(codec.bytes_per_row), rows_per_strip(codec.rows), remaining(byte_count),
        op(codec.write_ptr), oend(codec.write_end) {}

  // The control byte and the run's stored bytes are counted off the strip's
  // stored size, which never wraps.
  void Consume(const Run& r) {
    const uint32_t k = 1 + r.stored;
    remaining = k >= remaining ? 0 : remaining - k;
  }

  // A run's bytes go into the row count; false once the strip's rows are
  // complete (a run may cover several rows).
  __attribute__((always_inline)) bool Count(uint32_t n) {
    in_row += n;
    if (in_row >= bytes_per_row) {
      uint32_t whole = bytes_per_row ? in_row / bytes_per_row : 0;
      rows_done += whole;
      if (rows_done >= rows_per_strip) return false;
      in_row -= whole * bytes_per_row;
    }
    return true;
  }

  // n bytes in place by store(op) when they fit the block, else handed to
  // the sink by through_sink(), which may move on to its next block.
  template <typename Store, typename ThroughSink>
  __attribute__((always_inline)) void Put(uint32_t n, Store store, ThroughSink through_sink) {
    if (oend - op >= static_cast<ptrdiff_t>(n)) {
      store(op);
      op += n;
      return;
    }
    s.write_ptr = op;
    through_sink();
    op = s.write_ptr;
    oend = s.write_end;
  }

  // Runs whose bytes and the next control byte are all in the buffer, and
  // that fit the sink's block (a run is at most 128 bytes): no call or
  // bound check per run, and no byte taken through the source, so past_end
  // stays as it was. False once the strip's rows are complete.
  bool BufferedRuns(int8_t& control) {
    const uint8_t* rp = s.read_ptr;
    const uint8_t* const rend = s.read_end;
    bool more = true;
    while (remaining != 0 && rend - rp >= 130 && oend - op >= 128) {
      const Run r = RunOf(control);
      Consume(r);
      if (r.literal) CopyShort(op, rp, r.n);
      else if (r.n) FillShort(op, *rp, r.n);
      op += r.n;
      rp += r.stored;
      control = static_cast<int8_t>(*rp++);
      if (!Count(r.n)) {
        more = false;
        break;
      }
    }
    s.read_ptr = rp;
    return more;
  }

  // One run through the source's and the sink's bounds.
  void BoundedRun(const Run& r, int8_t& control) {
    if (r.literal) {
      // The literal bytes straight from the buffer when they are all there.
      if (s.read_end - s.read_ptr > static_cast<ptrdiff_t>(r.n)) {
        const uint8_t* src = s.read_ptr;
        Put(r.n, [&](uint8_t* dst) { std::memcpy(dst, src, r.n); }, [&] { PutBytes(s, src, r.n); });
        s.read_ptr += r.n;
        control = static_cast<int8_t>(*s.read_ptr++);
        return;
      }
      uint8_t b = NextByte(s);
      for (uint32_t i = 0; i < r.n; ++i) {
        Put(1, [&](uint8_t* dst) { *dst = b; }, [&] { PutBytes(s, &b, 1); });
        b = NextByte(s);
      }
      control = static_cast<int8_t>(b);
      return;
    }
    if (r.n) {
      const uint8_t v = NextByte(s);
      Put(r.n, [&](uint8_t* dst) { std::memset(dst, v, r.n); }, [&] { PutRun(s, v, r.n); });
    }
    control = static_cast<int8_t>(NextByte(s));
  }

  void Decode() {
    int8_t control = static_cast<int8_t>(NextByte(s));
    while (remaining != 0) {
      if (!BufferedRuns(control) || remaining == 0) break;
      const Run r = RunOf(control);
      Consume(r);
      BoundedRun(r, control);
      if (!Count(r.n)) break;
      if (s.past_end > 1) break;   // the stored bytes are used up
    }
    s.write_ptr = op;
  }
};

}  // namespace

int16_t DecodePackBits(StripCodec& s, uint32_t byte_count) {
  PackBitsDecode(s, byte_count).Decode();
  return 0;
}
