/*
 * Computes a table-driven reflected CRC byte by byte, with the table built at compile time, and
 * the block checksum over the bytes that precede the checksum field.
 */
#include <array>
#include <cstdint>

#include "nvstore.h"
#include "nvstore/core/record_block.h"

namespace {

// Reflected CRC-32 table, polynomial 0xEDB88320, built by the compiler.
constexpr std::array<std::uint32_t, 256> make_crc32_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> crc32_tab = make_crc32_table();
// These two entries of the well-known table catch a wrong shift or polynomial in the generator at
// compile time.
static_assert(crc32_tab[1] == 0x77073096u && crc32_tab[255] == 0x2D02EF8Du);

}  // namespace

extern "C" std::uint32_t cyg_crc32_accumulate(std::uint32_t crc, const void* data, int len) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // Passing the returned value back in as crc continues one run over data split into chunks;
  // cyg_crc32 starts that run from zero.
  for (int i = 0; i < len; ++i) crc = crc32_tab[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

extern "C" std::uint32_t cyg_crc32(const void* data, int len) {
  return cyg_crc32_accumulate(0, data, len);
}

namespace nvstore {

std::uint32_t block_checksum(const Block& block) {
  return cyg_crc32(block, static_cast<int>(kChecksumOffset));
}

}  // namespace nvstore
