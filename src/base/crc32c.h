// CRC-32C: the 32-bit cyclic redundancy check with the Castagnoli
// polynomial (0x1EDC6F41, bit-reflected 0x82F63B78), initial value and final
// XOR 0xFFFFFFFF, as iSCSI (RFC 3720, appendix B.4) and ext4 use it.
//
// DESCRIPTION
//   The check value of the file formats: it detects every burst error of up
//   to 32 bits and every odd number of flipped bits.  It is a checksum
//   against damage, not a defence against someone forging a file.
//
// IMPLEMENTATION
//   Byte at a time through one 256-entry table built at compile time.
//   Known values: crc32c("123456789") = 0xE3069283, and of 32 zero bytes
//   0x8A9136AA.
//
// COST
//   One table look-up per byte; no allocation.
//
// Covered by tests/cpp/model_file_test.cpp.
#ifndef KORRIN_BASE_CRC32C_H_
#define KORRIN_BASE_CRC32C_H_

#include <cstdint>
#include <string_view>

namespace korrin {

// The CRC-32C of `bytes`.
uint32_t crc32c(std::string_view bytes);

// Continues a CRC-32C: crc32c_extend(crc32c(a), b) == crc32c(a + b), and
// crc32c_extend(0, b) == crc32c(b).
uint32_t crc32c_extend(uint32_t crc, std::string_view bytes);

}  // namespace korrin

#endif  // KORRIN_BASE_CRC32C_H_
