// The exported C interface: thin wrappers over the one block of this process.
#include "nvstore.h"

#include "flash_partition.h"
#include "lock_words.h"
#include "record_block.h"

namespace {

// All zero until the first load, which reads as an empty record list.
nvstore::Block config;

}  // namespace

extern "C" {

int config_init(void) { return nvstore::load_block(config); }

int config_write(void) { return nvstore::save_block(config); }

int config_type(const char* name) { return nvstore::record_type(config, name); }

int config_get(const char* name, void* value) { return nvstore::get_value(config, name, value); }

int config_length(int type) { return nvstore::value_slot_size(type); }

int config_set(const char* name, const void* value) {
  return nvstore::set_value(config, name, value);
}

int config_add(const char* name, int type, const void* value) {
  return nvstore::add_record(config, name, type, value);
}

int config_remove(const char* name) { return nvstore::remove_record(config, name); }

int config_get_swlock(uint32_t* words, int32_t* length) {
  return nvstore::get_lock_words(config, words, length);
}

int config_set_swlock(const uint32_t* words, int32_t length) {
  return nvstore::set_lock_words(config, words, length);
}

void config_dumpall(void) { nvstore::dump_records(config); }

}  // extern "C"
