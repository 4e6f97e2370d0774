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

}  // namespace

int16_t DecodePackBits(StripCodec& s, uint32_t byte_count) {
  const uint32_t bytes_per_row = s.bytes_per_row;
  const uint32_t rows_per_strip = s.rows;
  uint32_t remaining = byte_count;
  uint32_t in_row = 0;
  uint32_t rows_done = 0;

  auto consume = [&remaining](uint32_t n) { remaining = n >= remaining ? 0 : remaining - n; };

  // Runs that fit the sink's block go straight in through local pointers
  // (byte stores could alias the library state); others through the sink.
  uint8_t* op = s.write_ptr;
  uint8_t* oend = s.write_end;
  // store(op) writes the n bytes in place; through_sink() hands them to the
  // sink, which may move on to its next block.
  auto put = [&](uint32_t n, auto store, auto through_sink) __attribute__((always_inline)) {
    if (oend - op >= static_cast<ptrdiff_t>(n)) {
      store(op);
      op += n;
      return;
    }
    s.write_ptr = op;
    through_sink();
    op = s.write_ptr;
    oend = s.write_end;
  };
  auto put_bytes = [&](const uint8_t* src, uint32_t n) {
    put(n, [&](uint8_t* dst) { std::memcpy(dst, src, n); }, [&] { PutBytes(s, src, n); });
  };
  auto put_run = [&](uint8_t v, uint32_t n) {
    put(n, [&](uint8_t* dst) { std::memset(dst, v, n); }, [&] { PutRun(s, v, n); });
  };

  // A run's bytes go into the row count; false once the strip's rows are
  // complete.
  auto count = [&](uint32_t n) __attribute__((always_inline)) {
    in_row += n;
    if (in_row >= bytes_per_row) {
      // A run may cover several rows.
      uint32_t whole = bytes_per_row ? in_row / bytes_per_row : 0;
      rows_done += whole;
      if (rows_done >= rows_per_strip) return false;
      in_row -= whole * bytes_per_row;
    }
    return true;
  };

  int8_t control = static_cast<int8_t>(NextByte(s));
  while (remaining != 0) {
    // Runs whose bytes and the next control byte are all in the buffer, and
    // that fit the sink's block (a run is at most 128 bytes): the same steps
    // without a call or a bound check per run. No byte is taken from the
    // source here, so past_end stays as it was.
    {
      const uint8_t* rp = s.read_ptr;
      const uint8_t* const rend = s.read_end;
      while (rend - rp >= 130 && oend - op >= 128) {
        uint32_t n;
        if (control >= 0) {
          n = static_cast<uint32_t>(control) + 1;
          consume(1 + n);
          CopyShort(op, rp, n);
          op += n;
          rp += n;
          control = static_cast<int8_t>(*rp++);
        } else if (control == -128) {
          control = static_cast<int8_t>(*rp++);
          consume(1);
          n = 0;
        } else {
          n = static_cast<uint32_t>(1 - control);
          FillShort(op, *rp++, n);
          op += n;
          control = static_cast<int8_t>(*rp++);
          consume(2);
        }
        if (!count(n)) {
          s.read_ptr = rp;
          goto done;
        }
        if (remaining == 0) break;
      }
      s.read_ptr = rp;
      if (remaining == 0) break;
    }
    uint32_t n;
    if (control >= 0) {
      n = static_cast<uint32_t>(control) + 1;
      consume(1 + n);
      // The literal bytes straight from the buffer when they are all there.
      if (s.read_end - s.read_ptr > static_cast<ptrdiff_t>(n)) {
        put_bytes(s.read_ptr, n);
        s.read_ptr += n;
        control = static_cast<int8_t>(*s.read_ptr++);
      } else {
        uint8_t b = NextByte(s);
        for (uint32_t i = 0; i < n; ++i) {
          put_bytes(&b, 1);
          b = NextByte(s);
        }
        control = static_cast<int8_t>(b);
      }
    } else if (control == -128) {
      control = static_cast<int8_t>(NextByte(s));
      consume(1);
      n = 0;
    } else {
      n = static_cast<uint32_t>(1 - control);
      put_run(NextByte(s), n);
      control = static_cast<int8_t>(NextByte(s));
      consume(2);
    }
    if (!count(n)) break;
    if (s.past_end > 1) break;   // the stored bytes are used up
  }
done:
  s.write_ptr = op;
  return 0;
}
