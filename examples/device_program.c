#include <nvstore.h>

int main(void) {
    uint32_t boots = 0;
    if (config_init() != 0) return 1;                /* load the block from flash */
    if (config_get("boot_count", &boots) != 0 &&     /* a type 2 record: 4 bytes */
        config_add("boot_count", 2, &boots) != 0)
        return 1;                                    /* no room: leave the flash alone */
    boots++;
    if (config_set("boot_count", &boots) != 0) return 1;  /* change it in memory */
    return config_write() == 0 ? 0 : 1;              /* unlock, erase, checksum, write, verify */
}
