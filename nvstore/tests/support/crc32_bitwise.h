/* The block's checksum computed bit by bit, independent of the library's
 * table, for tests that check what reached the flash. C and C++. */
#ifndef NVSTORE_TESTS_CRC32_BITWISE_H
#define NVSTORE_TESTS_CRC32_BITWISE_H

#include <stddef.h>
#include <stdint.h>

static inline uint32_t crc32_bitwise(const unsigned char *data, size_t size) {
  uint32_t crc = 0;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0);
  }
  return crc;
}

#endif
