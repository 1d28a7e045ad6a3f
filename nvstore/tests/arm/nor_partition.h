#ifndef NOR_PARTITION_H
#define NOR_PARTITION_H

#include <sys/types.h>

#define NOR_SIZE 0x40000

extern unsigned char nor_flash[NOR_SIZE];
extern int nor_fail_erase; /* the next erase requests fail with EIO */

#endif
