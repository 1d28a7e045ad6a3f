/* A device program for the VM's runs that cut or race saves: it loads the
 * block, sets KEY (a type 2 record, added when missing) to VALUE, and saves
 * it with config_write, as any program that links the library does, with
 * the journal /etc/nvstore.conf names; then again with VALUE+1 and so on,
 * COUNT times in all (1 unless given). Each save either lands or is refused
 * with the library's own line; a line of its own says which, and the last
 * one counts them. Exits 0 when every save landed, 1 when one was refused,
 * 2 on a usage error.
 *
 *   device_saver KEY VALUE [COUNT]
 */
#include <stdio.h>
#include <stdlib.h>

#include "nvstore.h"

/* Loads the block, sets `key` to `value` and saves it; 0 or -1. */
static int save(const char *key, uint32_t value) {
  if (config_init() != 0) return -1;
  if (config_set(key, &value) != 0 && config_add(key, 2, &value) != 0) {
    printf("saver: no room for %s in the block\n", key);
    return -1;
  }
  return config_write();
}

int main(int argc, char **argv) {
  if (argc < 3 || argc > 4) {
    fprintf(stderr, "usage: device_saver KEY VALUE [COUNT]\n");
    return 2;
  }
  const char *key = argv[1];
  const unsigned long first = strtoul(argv[2], NULL, 0);
  const unsigned long count = argc == 4 ? strtoul(argv[3], NULL, 0) : 1;
  unsigned long saved = 0, refused = 0;
  for (unsigned long i = 0; i < count; ++i) {
    const uint32_t value = (uint32_t)(first + i);
    const int result = save(key, value);
    printf("saver %s %s=%lu\n", result == 0 ? "saved" : "refused", key, (unsigned long)value);
    fflush(stdout);
    if (result == 0)
      ++saved;
    else
      ++refused;
  }
  printf("saver: %lu saved, %lu refused\n", saved, refused);
  return refused == 0 ? 0 : 1;
}
