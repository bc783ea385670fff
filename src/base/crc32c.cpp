// Covered by tests/cpp/model_file_test.cpp (known vectors, CrcTest).
#include "base/crc32c.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <nmmintrin.h>
#define KORRIN_CRC32C_X86 1
#endif

#include "base/cpu_features.h"

namespace korrin {
namespace {

constexpr uint32_t kReflectedPolynomial = 0x82F63B78u;

// kTables[0][b] is the CRC register after shifting the byte b through it;
// kTables[j][b] the register after b followed by j zero bytes.  Eight tables
// let the portable path take eight bytes per step.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables make_tables() {
  Tables t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t r = b;
    for (int bit = 0; bit < 8; ++bit) r = (r & 1u) ? (r >> 1) ^ kReflectedPolynomial : r >> 1;
    t[0][b] = r;
  }
  for (size_t j = 1; j < 8; ++j) {
    for (uint32_t b = 0; b < 256; ++b) t[j][b] = (t[j - 1][b] >> 8) ^ t[0][t[j - 1][b] & 0xFFu];
  }
  return t;
}

constexpr Tables kTables = make_tables();

// Register in, register out (no inversion).
uint32_t extend_portable(uint32_t r, const unsigned char* p, size_t n) {
  while (n >= 8) {
    uint32_t lo;
    uint32_t hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    if constexpr (std::endian::native == std::endian::big) {
      lo = __builtin_bswap32(lo);
      hi = __builtin_bswap32(hi);
    }
    lo ^= r;
    r = kTables[7][lo & 0xFFu] ^ kTables[6][(lo >> 8) & 0xFFu] ^ kTables[5][(lo >> 16) & 0xFFu] ^
        kTables[4][lo >> 24] ^ kTables[3][hi & 0xFFu] ^ kTables[2][(hi >> 8) & 0xFFu] ^
        kTables[1][(hi >> 16) & 0xFFu] ^ kTables[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  for (; n > 0; --n, ++p) r = (r >> 8) ^ kTables[0][(r ^ *p) & 0xFFu];
  return r;
}

#ifdef KORRIN_CRC32C_X86
// The SSE4.2 instruction computes exactly this CRC, eight bytes at a time.
// Newer clang makes the instruction a feature of its own ("crc32"), no longer
// implied by "sse4.2"; GCC accepts both names.
__attribute__((target("sse4.2,crc32"))) uint32_t extend_sse42(uint32_t r, const unsigned char* p,
                                                         size_t n) {
  uint64_t r64 = r;
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    r64 = _mm_crc32_u64(r64, v);
    p += 8;
    n -= 8;
  }
  r = static_cast<uint32_t>(r64);
  for (; n > 0; --n, ++p) r = _mm_crc32_u8(r, *p);
  return r;
}

#endif

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

uint32_t crc32c_extend(uint32_t crc, std::string_view bytes) {
#ifdef KORRIN_CRC32C_X86
  if (cpu_has_sse42()) return ~extend_sse42(~crc, bytes_of(bytes), bytes.size());
#endif
  return ~extend_portable(~crc, bytes_of(bytes), bytes.size());
}

uint32_t crc32c_extend_portable(uint32_t crc, std::string_view bytes) {
  return ~extend_portable(~crc, bytes_of(bytes), bytes.size());
}

uint32_t crc32c(std::string_view bytes) { return crc32c_extend(0, bytes); }

}  // namespace korrin
