// Whether the processor has AVX2, asked once: the decoders that have a
// path in 32-byte lanes choose it at run time, so one build serves every
// x86-64 machine.
#pragma once

#if defined(__x86_64__)
inline bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif
