/*
 * Reverses the byte order of 16- and 32-bit values, exported with C linkage.
 */
#include <cstdint>

#include "nvstore.h"

extern "C" std::uint16_t swab16(std::uint16_t x) {
  return static_cast<std::uint16_t>(((x & 0xFFu) << 8) | ((x & 0xFF00u) >> 8));
}

extern "C" std::uint32_t swab32(std::uint32_t x) {
  // For example, 0x11223344 becomes 0x44332211.
  return ((x & 0xFFu) << 24) | ((x & 0xFF00u) << 8) | ((x & 0xFF0000u) >> 8) |
         ((x & 0xFF000000u) >> 24);
}
