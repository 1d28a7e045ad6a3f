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

// The value of `record` for display; nothing for types without a value.
std::optional<std::string> format_value(const nvstore::Block& block, const nvstore::Record& record);

// The bytes to give the record code for a value of `type` written as
// `text`, or an error message.
struct ParsedValue {
  std::vector<std::uint8_t> bytes;
  std::string error;
};
ParsedValue parse_value(int type, const std::string& text);

}  // namespace nvblock
