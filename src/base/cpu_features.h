// What the processor we run on offers, for the few loops with a vector path
// chosen at run time (the CRC-32C of saved files, the blocked sampler's word
// scan).  Each answer is read once from CPUID (and, for AVX2, XGETBV: the
// operating system must save the 256-bit registers too) and cached.
//
// CPUID is asked directly rather than through __builtin_cpu_supports, whose
// table lives in the compiler's runtime library: not every toolchain links
// that into a shared object.  On other architectures every answer is false.
//
// Covered by tests/cpp/blocked_sweep_test.cpp and the CRC-32C tests, which run
// the vector and the scalar paths against each other where both exist.
#ifndef KORRIN_BASE_CPU_FEATURES_H_
#define KORRIN_BASE_CPU_FEATURES_H_

namespace korrin {

// SSE4.2 (the CRC32 instruction).
bool cpu_has_sse42();

// AVX2, with the operating system saving the YMM registers.
bool cpu_has_avx2();

}  // namespace korrin

#endif  // KORRIN_BASE_CPU_FEATURES_H_
