/*
 * nvstore: the device's persistent configuration block.
 *
 * The block is the first 8192 bytes of the flash partition /dev/mtd5: an
 * 8-byte header, a packed list of typed key/value records, a trailer word and
 * a CRC-32 word. Load it once with config_init(), read and change records in
 * memory, then save with config_write(). Calls must not overlap: a program
 * that uses the library from several threads serialises the calls itself.
 *
 * The lock. config_init() and config_write() take flock() on a descriptor
 * of /dev/mtd5 of their own, shared while a load reads and exclusive from
 * before a save's journal record until its read-back and confirmation,
 * waiting up to 10 s for another program (nvconfig, another device
 * program) to let go of it; nvconfig and nvblock take the same lock. With
 * flash=image, a call that finds the image renamed over while it waited
 * locks the new file in its turn. So saves never
 * interleave, and a load never reads a block another program is half-way
 * through writing. Where the kernel or the device has no flock() (ENOSYS,
 * EOPNOTSUPP, ENOLCK) the calls go on unlocked. What the lock does not
 * cover: it is held within each call only, so a program that loads, waits
 * and saves replaces whatever others saved in between; and a program must
 * not hold a lock of its own on /dev/mtd5 while it calls the library, or
 * the library would wait on that program itself.
 *
 * The journal. When /etc/nvstore.conf names one ("journal=DIR", a line of
 * its own; "#" at the start of a line or after a blank starts a comment;
 * lines the library cannot read and names it does not know are skipped),
 * every save is protected against a power cut: see config_write(). A known
 * name with a value it cannot take (DIR no full path or longer than 255
 * bytes), or a file longer than 4096 bytes, makes config_write() refuse.
 * 'nvconfig init-journal' makes DIR, and 'nvconfig recover', run early at
 * boot, finishes or undoes a save that a cut left. Without the file or the
 * key, the calls print and return what they did before the journal.
 *
 * Record types and the bytes a value takes:
 *   1, 2, 5  a 4-byte word, copied raw (processor byte order)
 *   3, 7     text of at most 127 characters plus its zero byte
 *   4        text of at most 511 characters plus its zero byte
 *   6        6 raw bytes
 *   other    no value
 *
 * Every status is 0 on success and negative on failure.
 *
 * A damaged block (a record whose lengths reach past the record area, which
 * ends at offset 8184) is handled without reading past the block or writing
 * past the record area: such a record is still found by its key; a number
 * or 6-byte value that does not lie wholly in the block, or a text whose
 * slot lies wholly past it, is not read (-1); a text is read up to the end
 * of the block and then given a zero byte; a value that would reach past the
 * record area is not written (-1); nothing is added behind it; and no record
 * in front of it is removed, since it could not be moved whole.
 */
#ifndef NVSTORE_H
#define NVSTORE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the block from /dev/mtd5, resuming after short reads, under the
 * shared lock. Returns 0, or -1 with a message on standard output: "Read
 * configuration fail [0], len=N" when the partition ends after N bytes,
 * short of 8192, "[errno], len=-1" when a read fails, "Open node
 * [/dev/mtd5] fail [errno] !" when it cannot be opened and "Lock node
 * [/dev/mtd5] fail [errno] !" when another program held the lock for 10 s.
 * On failure the block in memory is left as it was. With a journal, when
 * it holds a save that a power cut left unfinished and the flash holds an
 * erased, cut-off or damaged block, the block loaded is that save's new
 * block, which recover would write back. It never writes to the flash or
 * to the journal, and never fails because of the journal. */
int config_init(void);

/* Unlocks and erases the first 128 KiB of /dev/mtd5, then stores a fresh
 * checksum in the block, writes the whole block there and reads it back.
 * Flash without block locking, whose driver refuses the unlock as not
 * supported, is erased and written all the same. Returns 0, or -1 with a
 * message on standard output; a read-back that fails or differs from the
 * block (an erase that did nothing, bits that did not stick) prints "Verify
 * configuration fail !". When the unlock or the erase fails, the block in
 * memory is unchanged. Call config_init() first: an unloaded block is empty
 * and would replace the stored configuration.
 *
 * It holds the exclusive lock throughout; "Lock node [/dev/mtd5] fail
 * [errno] !" and -1 when another program held it for 10 s.
 *
 * With a journal (journal=DIR in /etc/nvstore.conf), it first writes a
 * record of the save to DIR, holding the flash's block as it is then and
 * the new one, synced and in place, and only then erases; after the
 * read-back the new block becomes the journal's confirmed copy and the
 * record goes. The files are nvconfig's own, so that 'nvconfig recover' at
 * boot brings a save cut off by a power cut back to the old block or the
 * new one, and no save that returned 0 is lost. When the record cannot be
 * written (DIR missing, not writable, a full disk) the save is refused:
 * -1 and "Journal [DIR] fail [errno] !", the flash untouched. DIR itself
 * (not the directories above it) must belong to root or to the caller and
 * must not be writable by group or others, sticky or not: else the save is
 * refused with "Journal [DIR] fail [1] !" (EPERM) before anything is
 * written or erased, and config_init() loads the flash as without a
 * journal. The same line names /etc/nvstore.conf when that file cannot be
 * read, holds a value a known name does not take or is longer than 4096
 * bytes. When only
 * the confirmation fails after a good read-back, it returns 0 and leaves
 * the record, from which recover finds the new block on the flash. It
 * replaces a record a cut left, and never makes DIR. A journaled save
 * costs a few file syncs: milliseconds. */
int config_write(void);

/* Returns the type (1 to 255) of the record whose key is `name`, or -1 when
 * there is none or `name` is NULL. */
int config_type(const char *name);

/* Copies the value of record `name` into `value`, which must hold what the
 * record's type delivers (see above: 4, 6, 128 or 512 bytes). Returns 0, or
 * -1 when either pointer is NULL or there is no such record. A record of a
 * type without a value (8 to 255) copies nothing and returns 0. */
int config_get(const char *name, void *value);

/* Returns the size in bytes of the value slot of a record of `type`. */
int config_length(int type);

/* Overwrites the value of record `name` from `value`, read as the record's
 * stored type. Returns 0, or -1 when either pointer is NULL, there is no such
 * record, or a text does not fit the slot. A record of a type without a
 * value (8 to 255) is left as it is and the call returns 0. */
int config_set(const char *name, const void *value);

/* Appends a record of `type` (1 to 7) with key `name` (at most 254
 * characters) and value `value`. Returns 0, or -1 when a pointer is NULL, the
 * type is out of range, the key exists already, a text does not fit its slot
 * or the record does not fit in the block. */
int config_add(const char *name, int type, const void *value);

/* Removes the first record whose key begins with `name`; the records behind
 * it move up. Returns 0, or -1 when `name` is NULL or nothing matches. */
int config_remove(const char *name);

/* Reads "sw_lock_len" into `length` and "sw_lock0".."sw_lock7" into
 * `words[0..7]`, in that order. Only records of types 1, 2 and 5 (4-byte
 * numbers) hold them. Returns 0 when all nine were read, else -1: it stops
 * at the first one that is missing or of another type, with the earlier
 * destinations filled and the later ones untouched. */
int config_get_swlock(uint32_t *words, int32_t *length);

/* Stores the eight lock words and a length of 0 to 255: overwrites the nine
 * records when config_get_swlock() would read them all, appends them
 * otherwise; an append stops at once when "sw_lock_len" exists, so a group
 * that is partly present or held in records of other types is left as it
 * is. Returns 0; -1 for NULL words, a length out of range or a failed append
 * of "sw_lock_len"; -2 when appending a lock word failed; -3 when overwriting
 * "sw_lock_len" failed; -4 when overwriting a lock word failed. Nothing is
 * rolled back. */
int config_set_swlock(const uint32_t *words, int32_t length);

/* Prints every record, field by field, on standard output. */
void config_dumpall(void);

/* Return `x` with its byte order reversed. */
uint16_t swab16(uint16_t x);
uint32_t swab32(uint32_t x);

/* CRC-32 (reflected polynomial 0xEDB88320, initial value 0, no final XOR)
 * of `len` bytes of `data`, continuing from `crc`. A `len` of 0 or less
 * returns `crc`. */
uint32_t cyg_crc32_accumulate(uint32_t crc, const void *data, int len);

/* cyg_crc32_accumulate(0, data, len). */
uint32_t cyg_crc32(const void *data, int len);

#ifdef __cplusplus
}
#endif

#endif /* NVSTORE_H */
