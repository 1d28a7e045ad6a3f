/* A device program in C99: the header must compile and link as C. */
#include <string.h>

#include "nvstore.h"

/* Loads, stores the lock words and a text, saves and reloads. 0 on success. */
int c_program_round_trip(void) {
  const uint32_t words[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint32_t read_words[8];
  int32_t length = 0;
  char hostname[128];

  if (config_init() != 0) return 1;
  if (config_set_swlock(words, 42) != 0) return 2;
  if (config_type("hostname") < 0 && config_add("hostname", 3, "unit-7") != 0) return 3;
  if (config_write() != 0) return 4;
  if (config_init() != 0) return 5;
  if (config_get_swlock(read_words, &length) != 0 || length != 42) return 6;
  if (memcmp(words, read_words, sizeof words) != 0) return 7;
  if (config_get("hostname", hostname) != 0 || strcmp(hostname, "unit-7") != 0) return 8;
  return 0;
}
