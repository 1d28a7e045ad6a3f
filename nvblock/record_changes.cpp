/*
 * Turns typed values into changes of a block's record list and returns a message when a check or a
 * library call fails, or nothing on success. set_record and add_record parse the text with
 * parse_value and then call the nvstore library's own set_value and add_record. append_record
 * validates the key, type and enable key itself. It then writes the header, key, enable key and
 * slot bytes at the list end, so it can restore fields the library's append does not take.
 * room_left supplies the free-space part of the no-room messages.
 */
#include "record_changes.h"

#include <cstring>

#include "escaped_text.h"
#include "record_values.h"

namespace nvblock {

std::string room_left(const nvstore::Block& block) {
  const std::size_t end = nvstore::list_end(block);
  // Clamps at zero when the list reaches or passes the end of the record area, so the unsigned
  // subtraction cannot wrap; for example, a list ending 60 bytes before kRecordAreaEnd gives "60
  // bytes are free".
  return std::to_string(end < nvstore::kRecordAreaEnd ? nvstore::kRecordAreaEnd - end : 0) + " bytes are free";
}

std::optional<std::string> set_record(nvstore::Block& block, const std::string& key, const std::string& text) {
  nvstore::Record record;
  // Only an existing record is set, and its stored type decides how the text is parsed.
  if (!nvstore::find_record(block, key.c_str(), record)) return "no record '" + escaped(key) + "'";
  const ParsedValue value = parse_value(record.type, text);
  if (!value.error.empty()) return escaped(key) + ": " + value.error;
  // Any nonzero result from set_value is reported as the value not fitting.
  if (nvstore::set_value(block, key.c_str(), value.bytes.data(), value.bytes.size()) != 0)
    return escaped(key) + ": the value does not fit";
  return std::nullopt;
}

std::optional<std::string> add_record(nvstore::Block& block, const std::string& key, int type,
                                      const std::string& text) {
  // Any non-negative type from record_type means the key is already taken.
  if (nvstore::record_type(block, key.c_str()) >= 0) return "a record '" + escaped(key) + "' exists already";
  // A new key must pass key_problem's printable-ASCII rule, which append_record does not demand.
  if (auto problem = key_problem(key)) return "'" + escaped(key) + "': " + *problem;
  const ParsedValue value = parse_value(type, text);
  if (!value.error.empty()) return escaped(key) + ": " + value.error;
  if (nvstore::add_record(block, key.c_str(), type, value.bytes.data()) != 0)
    return "no room for '" + escaped(key) + "': " + room_left(block);
  return std::nullopt;
}

std::optional<std::string> append_record(nvstore::Block& block, const std::string& key, const RecordExtras& extras,
                                         const std::string& text) {
  if (nvstore::record_type(block, key.c_str()) >= 0) return "a record '" + escaped(key) + "' exists already";
  // Unlike add_record, any byte except zero is accepted, so a record restored from an image keeps
  // a key that key_problem would refuse.
  if (key.empty() || key.size() > nvstore::kMaxKeyLength || key.find('\0') != std::string::npos)
    return "'" + escaped(key) + "' cannot be a key: 1 to 254 bytes, none of them zero";
  // The type and the enable key length each go into one header byte, which bounds both to 255.
  if (extras.type < 1 || extras.type > 255 || extras.enable_key.size() > 255)
    return escaped(key) + ": a type is 1 to 255 and an enable key at most 255 bytes";
  const std::size_t slot_size = static_cast<std::size_t>(nvstore::value_slot_size(extras.type));
  std::string slot;
  if (extras.slot) {
    // A given slot replaces the typed value and must match the type's slot length exactly.
    if (extras.slot->size() != slot_size)
      return escaped(key) + ": a type " + std::to_string(extras.type) + " slot has " + std::to_string(slot_size) +
             " bytes, not " + std::to_string(extras.slot->size());
    slot = *extras.slot;
  } else if (slot_size > 0) {
    const ParsedValue value = parse_value(extras.type, text);
    if (!value.error.empty()) return escaped(key) + ": " + value.error;
    slot.assign(value.bytes.begin(), value.bytes.end());
    // The parsed bytes are padded with zeros to the slot length, so a short text leaves zeros
    // behind its terminator.
    slot.resize(slot_size, '\0');
  } else if (!text.empty()) {
    return escaped(key) + ": a record of type " + std::to_string(extras.type) + " holds no value";
  }

  const std::size_t start = nvstore::list_end(block);
  // Header, key with its zero byte, enable key, slot; for example, key "ab", no enable key and a
  // 4-byte slot take kRecordHeaderSize + 3 + 0 + 4 bytes.
  const std::size_t size = nvstore::kRecordHeaderSize + key.size() + 1 + extras.enable_key.size() + slot.size();
  // The whole record is checked against the area before any byte is written, so a refused append
  // leaves the block as it was.
  if (start + size > nvstore::kRecordAreaEnd) return "no room for '" + escaped(key) + "': " + room_left(block);
  std::uint8_t* p = block + start;
  // Header bytes in order: type, key length counting its zero byte, enable sense, enable key
  // length.
  p[0] = static_cast<std::uint8_t>(extras.type);
  p[1] = static_cast<std::uint8_t>(key.size() + 1);
  p[2] = extras.enable_sense;
  p[3] = static_cast<std::uint8_t>(extras.enable_key.size());
  std::memcpy(p + 4, key.c_str(), key.size() + 1);
  std::memcpy(p + 4 + key.size() + 1, extras.enable_key.data(), extras.enable_key.size());
  std::memcpy(p + 4 + key.size() + 1 + extras.enable_key.size(), slot.data(), slot.size());
  // A zero type byte behind the new record ends the list, unless the record ends exactly at the
  // end of the area.
  if (start + size < nvstore::kRecordAreaEnd) block[start + size] = 0;
  return std::nullopt;
}

}  // namespace nvblock
