// Record values as people read and type them: numbers in decimal (typed in
// decimal or 0x hexadecimal), texts as they are, type 6 as six hex bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "record_block.h"

namespace nvblock {

bool holds_number(int type);
bool holds_text(int type);

// A record type as typed: 1 to 7.
std::optional<int> parse_record_type(const std::string& text);

// A record's key up to its zero byte, and its enable key, as far as they lie
// in the block.
std::string key_text(const nvstore::Block& block, const nvstore::Record& record);
std::string enable_key_text(const nvstore::Block& block, const nvstore::Record& record);

// Why `key` cannot be the key of a new record, or nothing: keys are
// printable ASCII without spaces and '=', so that a settings line can
// always name them.
std::optional<std::string> key_problem(const std::string& key);

// The value of `record` as text, unescaped; nothing for types without a
// value.
std::optional<std::string> format_value(const nvstore::Block& block, const nvstore::Record& record);

// The bytes to give the record code for a value of `type` written as
// `text`, or an error message.
struct ParsedValue {
  std::vector<std::uint8_t> bytes;
  std::string error;
};
ParsedValue parse_value(int type, const std::string& text);

}  // namespace nvblock
