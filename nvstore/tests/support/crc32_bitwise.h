/* The block's checksum computed bit by bit, independent of the library's
 * table, for tests that check what reached the flash; and the common CRC-32
 * that the journal's records carry. C and C++. */
#ifndef NVSTORE_TESTS_CRC32_BITWISE_H
#define NVSTORE_TESTS_CRC32_BITWISE_H

#include <stddef.h>
#include <stdint.h>

static inline uint32_t crc32_bitwise_from(uint32_t crc, const unsigned char *data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0);
  }
  return crc;
}

static inline uint32_t crc32_bitwise(const unsigned char *data, size_t size) {
  return crc32_bitwise_from(0, data, size);
}

/* Starts from all ones and is complemented at the end. */
static inline uint32_t crc32_common(const unsigned char *data, size_t size) {
  return ~crc32_bitwise_from(0xFFFFFFFFu, data, size);
}

#endif
