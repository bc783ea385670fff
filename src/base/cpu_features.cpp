// Covered by tests/cpp/blocked_sweep_test.cpp and the CRC-32C tests.
#include "base/cpu_features.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace korrin {

#if defined(__x86_64__)
namespace {

// Leaf 1, ECX bit 20.
bool read_sse42() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_SSE4_2) != 0;
}

// Leaf 7 EBX bit 5, with AVX and OSXSAVE in leaf 1 and the XMM and YMM state
// enabled in XCR0 (bits 1 and 2): without the last, the registers are not
// saved across a context switch and the instructions fault.
bool read_avx2() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  if ((ecx & bit_OSXSAVE) == 0 || (ecx & bit_AVX) == 0) return false;
  unsigned xcr0_low = 0, xcr0_high = 0;
  __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  if ((xcr0_low & 0x6) != 0x6) return false;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ebx & bit_AVX2) != 0;
}

}  // namespace

bool cpu_has_sse42() {
  static const bool supported = read_sse42();
  return supported;
}

bool cpu_has_avx2() {
  static const bool supported = read_avx2();
  return supported;
}
#else
bool cpu_has_sse42() { return false; }
bool cpu_has_avx2() { return false; }
#endif

}  // namespace korrin
