/*
 * Converts record values between a block's bytes and the text people read and type. Record types
 * are grouped by what they hold: types 1, 2 and 5 hold a 32-bit number, types 3, 4 and 7 hold
 * zero-terminated text, and type 6 holds six bytes shown as colon-separated hex. format_value
 * reads a slot only as far as it lies in the block. parse_value builds the bytes that the record
 * changes write and puts any failure into the error field. key_text and enable_key_text read key
 * fields bounded by the block, so a damaged record cannot run past its end.
 */
#include "record_values.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "escaped_text.h"

namespace nvblock {

bool holds_number(int type) { return type == 1 || type == 2 || type == 5; }
bool holds_text(int type) { return type == 3 || type == 4 || type == 7; }

std::optional<int> parse_record_type(const std::string& text) {
  // Only a single digit from 1 to 7 is accepted; "07" or "8" give nothing.
  if (text.size() == 1 && text[0] >= '1' && text[0] <= '7') return text[0] - '0';
  return std::nullopt;
}

std::string key_text(const nvstore::Block& block, const nvstore::Record& record) {
  const char* key = reinterpret_cast<const char*>(block + record.key());
  // strnlen stops at the key's zero byte or at the end of the part of the key inside the block,
  // whichever comes first.
  return std::string(key, strnlen(key, record.key_bytes_in_block()));
}

std::string enable_key_text(const nvstore::Block& block, const nvstore::Record& record) {
  // bytes_before cuts the enable key length to what lies before kBlockSize; with nothing left, the
  // start falls back to offset 0, keeping the pointer within the block.
  const std::size_t length = nvstore::bytes_before(nvstore::kBlockSize, record.enable_key(), record.enable_key_length);
  return std::string(reinterpret_cast<const char*>(block) + (length > 0 ? record.enable_key() : 0), length);
}

std::optional<std::string> key_problem(const std::string& key) {
  if (key.empty()) return "a key cannot be empty";
  if (key.size() > nvstore::kMaxKeyLength) return "a key has at most 254 bytes, not " + std::to_string(key.size());
  for (unsigned char c : key) {
    // Bytes at or below space, DEL and above, and '=' are refused; for example, "a b" fails on its
    // space.
    if (c <= ' ' || c >= 0x7F || c == '=')
      return "a key is printable ASCII without spaces and '='";
  }
  return std::nullopt;
}

std::optional<std::string> format_value(const nvstore::Block& block, const nvstore::Record& record) {
  // A damaged record's slot may be cut short by the end of the block.
  const std::size_t readable = record.value_bytes_in_block();
  const std::uint8_t* slot = block + (readable > 0 ? record.value() : 0);
  // A number is copied in host byte order and needs all four bytes readable; a shorter slot falls
  // through every branch and gives nothing.
  if (holds_number(record.type) && readable >= 4) {
    std::uint32_t number;
    std::memcpy(&number, slot, sizeof number);
    return std::to_string(number);
  }
  if (holds_text(record.type)) {
    // Text ends at its first zero byte, or at the readable end when there is none.
    const void* zero = readable > 0 ? std::memchr(slot, 0, readable) : nullptr;
    const std::size_t length = zero ? static_cast<const std::uint8_t*>(zero) - slot : readable;
    return std::string(reinterpret_cast<const char*>(slot), length);
  }
  if (record.type == 6 && readable >= 6) {
    // Seventeen characters of six lowercase hex pairs and five colons, plus the terminator, fill
    // the 18 bytes.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", slot[0], slot[1], slot[2], slot[3],
                  slot[4], slot[5]);
    return std::string(text);
  }
  return std::nullopt;
}

namespace {

std::optional<std::uint32_t> parse_number(const std::string& text) {
  // The 0x prefix counts only with at least one digit after it, so "0x" alone is read as decimal
  // and fails.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* first = text.data() + (hex ? 2 : 0);
  const char* last = text.data() + text.size();
  std::uint32_t number;
  const auto [end, error] = std::from_chars(first, last, number, hex ? 16 : 10);
  // from_chars refuses values above 4294967295 and a leading minus, and trailing characters such
  // as those in "12a" leave end short of last.
  if (first == last || error != std::errc() || end != last) return std::nullopt;
  return number;
}

std::optional<std::vector<std::uint8_t>> parse_six_bytes(const std::string& text) {
  if (text.size() != 17) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < 17; i += 3) {
    // Positions 2, 5, 8, 11 and 14 must be colons; the last pair, at 15, has none after it.
    if (i + 2 < 17 && text[i + 2] != ':') return std::nullopt;
    std::uint8_t byte;
    const auto [end, error] = std::from_chars(text.data() + i, text.data() + i + 2, byte, 16);
    // Each pair must be two hex digits; a pair such as "a:" ends the parse one character early and
    // is refused.
    if (error != std::errc() || end != text.data() + i + 2) return std::nullopt;
    bytes.push_back(byte);
  }
  return bytes;
}

}  // namespace

ParsedValue parse_value(int type, const std::string& text) {
  if (holds_number(type)) {
    const std::optional<std::uint32_t> number = parse_number(text);
    if (!number) return {{}, "'" + escaped(text) + "' is not a number from 0 to 4294967295 (decimal or 0x hexadecimal)"};
    std::vector<std::uint8_t> bytes(4);
    // Stored in host byte order, matching how format_value reads it back.
    std::memcpy(bytes.data(), &*number, 4);
    return {bytes, ""};
  }
  if (holds_text(type)) {
    // One byte of the slot is kept for the zero terminator, so the text limit is the slot size
    // minus one.
    const std::size_t limit = static_cast<std::size_t>(nvstore::value_slot_size(type)) - 1;
    if (text.size() > limit)
      return {{}, "a type " + std::to_string(type) + " text holds at most " + std::to_string(limit) +
                      " bytes, not " + std::to_string(text.size())};
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return {bytes, ""};
  }
  if (type == 6) {
    const auto bytes = parse_six_bytes(text);
    if (!bytes) return {{}, "'" + escaped(text) + "' is not six hex bytes such as 00:11:22:aa:bb:cc"};
    return {*bytes, ""};
  }
  // Any other type, for example 8, has no value to type.
  return {{}, "a record of type " + std::to_string(type) + " holds no value"};
}

}  // namespace nvblock
