// Covered by tests/cpp/model_file_test.cpp (known vectors, CrcTest).
#include "base/crc32c.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korrin {
namespace {

constexpr uint32_t kReflectedPolynomial = 0x82F63B78u;

// table[b] is the CRC register after shifting the byte b through it.
constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t r = b;
    for (int bit = 0; bit < 8; ++bit) r = (r & 1u) ? (r >> 1) ^ kReflectedPolynomial : r >> 1;
    table[b] = r;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = make_table();

}  // namespace

uint32_t crc32c_extend(uint32_t crc, std::string_view bytes) {
  uint32_t r = ~crc;
  for (const char c : bytes) {
    r = (r >> 8) ^ kTable[(r ^ static_cast<uint8_t>(c)) & 0xFFu];
  }
  return ~r;
}

uint32_t crc32c(std::string_view bytes) { return crc32c_extend(0, bytes); }

}  // namespace korrin
