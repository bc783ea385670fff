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
//   On x86-64 processors with SSE4.2 (checked once at run time), the crc32
//   instruction, eight bytes per step; elsewhere eight bytes per step through
//   eight 256-entry tables built at compile time ("slicing by 8").  Both give
//   the same value.  Known values: crc32c("123456789") = 0xE3069283, and of
//   32 zero bytes 0x8A9136AA.
//
// COST
//   No allocation.  About 8 GB/s with the instruction (one step per three
//   cycles), about 2 GB/s with the tables.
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

// crc32c_extend through the tables, whatever the processor: the path of
// machines without the instruction, kept callable so tests compare the two.
uint32_t crc32c_extend_portable(uint32_t crc, std::string_view bytes);

}  // namespace korrin

#endif  // KORRIN_BASE_CRC32C_H_
