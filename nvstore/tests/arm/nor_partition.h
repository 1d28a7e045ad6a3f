#ifndef NOR_PARTITION_H
#define NOR_PARTITION_H

#include <stddef.h>

#define NOR_SIZE 0x40000

/* The flash: in memory, or the file NOR_FLASH_FILE names (see nor_partition.c). */
extern unsigned char *nor_flash;
extern size_t nor_end;            /* where reads find the end of the data; NOR_SIZE normally */
extern size_t nor_read_limit;     /* most bytes one read delivers; 0: no limit */
extern int nor_fail_erase;        /* erase requests fail with EIO */
extern int nor_erase_does_nothing; /* erase requests succeed and change nothing */

#endif
