// Changes of records in a block, from values as people type them. Each one
// changes the block or returns why not.
#pragma once

#include <optional>
#include <string>

#include "record_block.h"

namespace nvblock {

// Sets the value of the record `key`, read as the record's type.
std::optional<std::string> set_record(nvstore::Block& block, const std::string& key, const std::string& text);

// Appends a record of `type` (1 to 7) with the library's own append.
std::optional<std::string> add_record(nvstore::Block& block, const std::string& key, int type,
                                      const std::string& text);

// What a record holds beyond a key and a value, for restoring one as it was.
struct RecordExtras {
  int type;                      // any type from 1 to 255
  std::uint8_t enable_sense = 0;
  std::string enable_key;
  std::optional<std::string> slot;  // the whole slot, instead of the value
};

// Appends a record with everything `extras` says, which the library's own
// append does not write.
std::optional<std::string> append_record(nvstore::Block& block, const std::string& key, const RecordExtras& extras,
                                         const std::string& text);

// Where the record list ends, and how many bytes are left behind it.
std::string room_left(const nvstore::Block& block);

}  // namespace nvblock
