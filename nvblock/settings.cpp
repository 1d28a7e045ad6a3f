/*
 * Reads, writes and applies settings files of KEY[:TYPE]=VALUE lines. %header and %trailer lines
 * give the bytes around the record area, and %enable and %slot lines give a record's extra fields.
 * parse_settings fills Settings line by line and holds %enable and %slot in a pending
 * RecordSetting until the next record line claims them. export_settings walks the records and
 * writes the same form, adding %enable or %slot only where a plain record line would lose bytes.
 * apply_settings writes the header and trailer first and then changes or adds each record in file
 * order, stopping at the first failure with that line's location.
 */
#include "settings.h"

#include <charconv>
#include <cstring>

#include "escaped_text.h"
#include "record_changes.h"
#include "record_values.h"

namespace nvblock {
namespace {

std::optional<std::string> from_hex(const std::string& digits) {
  // An odd digit count is refused; each pair becomes one byte, so "0aff" gives 0x0a and 0xff.
  if (digits.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    std::uint8_t byte;
    const auto [end, error] = std::from_chars(digits.data() + i, digits.data() + i + 2, byte, 16);
    if (error != std::errc() || end != digits.data() + i + 2) return std::nullopt;
    bytes += static_cast<char>(byte);
  }
  return bytes;
}

std::optional<int> parse_byte(const std::string& text, int lowest) {
  int value;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a decimal number from lowest to 255; callers pass 0 for an enable sense
  // and 1 for a record type.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < lowest || value > 255)
    return std::nullopt;
  return value;
}

// One line; `pending` carries %enable and %slot to the record line after them.
std::optional<std::string> parse_line(const std::string& line, const std::string& where, RecordSetting& pending,
                                      bool& has_pending, Settings& settings) {
  const std::size_t equals = line.find('=');
  if (equals == std::string::npos) return "not a KEY=VALUE line";
  const std::string left = line.substr(0, equals);
  const std::string right = line.substr(equals + 1);

  if (left == "%header" || left == "%trailer") {
    const std::size_t size = left == "%header" ? 8 : 4;
    const auto bytes = from_hex(right);
    // %header must give exactly 8 bytes and %trailer 4, that is, 16 and 8 hex digits.
    if (!bytes || bytes->size() != size) return left + " takes " + std::to_string(size) + " bytes in hex";
    (left == "%header" ? settings.header : settings.trailer) = *bytes;
    return std::nullopt;
  }
  if (left == "%enable") {
    const std::size_t colon = right.find(':');
    const auto sense = parse_byte(right.substr(0, colon), 0);
    // A line without a colon is refused; the enable key after the colon is unescaped and may be
    // empty.
    const auto key = colon == std::string::npos ? std::nullopt : unescaped(right.substr(colon + 1));
    if (!sense || !key) return "%enable takes SENSE:ENABLE_KEY";
    pending.enable_sense = static_cast<std::uint8_t>(*sense);
    pending.enable_key = *key;
    has_pending = true;
    return std::nullopt;
  }
  if (left == "%slot") {
    // A later %slot before the same record replaces an earlier one.
    pending.slot = from_hex(right);
    if (!pending.slot) return "%slot takes the slot's bytes in hex";
    has_pending = true;
    return std::nullopt;
  }
  if (!left.empty() && left[0] == '%') return "unknown line '" + escaped(left) + "'";

  // A record line takes any pending extras and clears them, so they belong to this record only.
  RecordSetting record = has_pending ? pending : RecordSetting{};
  pending = RecordSetting{};
  has_pending = false;
  // The key ends at the first colon; without a colon, the record has no type of its own.
  const std::size_t colon = left.find(':');
  const auto key = unescaped(left.substr(0, colon));
  const auto value = unescaped(right);
  if (!key || !value) return "a backslash starts \\\\ or \\xNN";
  record.key = *key;
  record.value = *value;
  record.where = where;
  if (colon != std::string::npos) {
    record.type = parse_byte(left.substr(colon + 1), 1);
    if (!record.type) return "'" + escaped(left.substr(colon + 1)) + "' is not a record type";
  }
  settings.records.push_back(record);
  return std::nullopt;
}

std::string hex_of(const nvstore::Block& block, std::size_t offset, std::size_t size) {
  return hex_digits(std::string_view(reinterpret_cast<const char*>(block) + offset, size));
}

// Whether a slot holds exactly its value on zero bytes, as a new record would.
bool slot_is_plain(const nvstore::Block& block, const nvstore::Record& r) {
  const std::uint8_t* slot = block + r.value();
  std::size_t used = r.value_size();
  // For text, the used part ends at the first zero, and type 6 uses six bytes; numbers and other
  // types use the whole slot, so they count as plain.
  if (holds_text(r.type)) {
    const void* zero = std::memchr(slot, 0, r.value_size());
    used = zero ? static_cast<const std::uint8_t*>(zero) - slot : r.value_size();
  } else if (r.type == 6) {
    used = 6;
  }
  for (std::size_t i = used; i < r.value_size(); ++i)
    if (slot[i] != 0) return false;
  return true;
}

}  // namespace

std::optional<std::string> parse_settings(std::istream& in, const std::string& source, Settings& settings) {
  RecordSetting pending;
  bool has_pending = false;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // A trailing carriage return is dropped, so files with CRLF line ends parse the same way.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // number counts every line, including blank and comment lines, so where names the file's real
    // line.
    const std::string where = source + ":" + std::to_string(number);
    if (auto error = parse_line(line, where, pending, has_pending, settings)) return where + ": " + *error;
  }
  // Extras left at the end have no record to attach to.
  if (has_pending) return source + ": a %enable or %slot line comes right before its record";
  return std::nullopt;
}

std::string export_settings(const nvstore::Block& block) {
  // The header is every byte before the record area, and the trailer is the 4 bytes from
  // kRecordAreaEnd.
  std::string out = "%header=" + hex_of(block, 0, nvstore::kRecordAreaStart) + "\n";
  out += "%trailer=" + hex_of(block, nvstore::kRecordAreaEnd, 4) + "\n";
  for (nvstore::RecordWalk walk(block); !walk.done(); walk.next()) {
    const nvstore::Record& r = walk.record();
    // %enable is written only when a field is nonzero, since an added record otherwise gets sense
    // 0 and an empty enable key.
    if (r.enable_sense != 0 || r.enable_key_length != 0)
      out += "%enable=" + std::to_string(r.enable_sense) + ":" + escaped_field(enable_key_text(block, r)) + "\n";
    // %slot is written only for a slot lying wholly in the block whose bytes a parsed value would
    // not reproduce, such as text with nonzero bytes behind its terminator.
    if (r.value_size() > 0 && r.value_bytes_in_block() == r.value_size() && !slot_is_plain(block, r))
      out += "%slot=" + hex_of(block, r.value(), r.value_size()) + "\n";
    out += escaped_field(key_text(block, r)) + ":" + std::to_string(r.type) + "=" +
           escaped(format_value(block, r).value_or("")) + "\n";
  }
  return out;
}

std::optional<std::string> apply_settings(nvstore::Block& block, const Settings& settings,
                                          const ApplyOptions& options) {
  if (settings.header) std::memcpy(block, settings.header->data(), 8);
  if (settings.trailer) std::memcpy(block + nvstore::kRecordAreaEnd, settings.trailer->data(), 4);
  for (const RecordSetting& s : settings.records) {
    std::optional<std::string> error;
    nvstore::Record record;
    // A line with %enable or %slot needs append_record when adding, since that call writes those
    // fields.
    const bool extras = s.enable_key || s.slot;
    if (nvstore::find_record(block, s.key.c_str(), record)) {
      // An existing record is changed only in its value; a different type or different enable
      // fields are refused.
      if (s.type && *s.type != record.type) {
        error = "record '" + escaped(s.key) + "' has type " + std::to_string(record.type) + ", not " +
                std::to_string(*s.type);
      } else if (s.enable_key && (*s.enable_sense != record.enable_sense || *s.enable_key != enable_key_text(block, record))) {
        error = "record '" + escaped(s.key) + "' has other enable fields; apply changes values only";
      } else if (s.slot) {
        // A slot is copied only when its size matches and the record lies wholly inside the record
        // area.
        if (s.slot->size() != record.value_size() || record.end() > nvstore::kRecordAreaEnd)
          error = escaped(s.key) + ": the %slot line does not fit its slot";
        else
          std::memcpy(block + record.value(), s.slot->data(), s.slot->size());
      } else if (record.value_size() > 0) {
        error = set_record(block, s.key, s.value);
      }
    } else if (!s.type && !options.add_type) {
      error = "no record '" + escaped(s.key) + "' (KEY:TYPE=VALUE or --add TYPE adds it)";
    } else if (options.restoring || extras) {
      // Restoring skips key_problem, so keys read from an image are kept as they are.
      if (!options.restoring)
        if (auto problem = key_problem(s.key)) error = "'" + escaped(s.key) + "': " + *problem;
      if (!error)
        error = append_record(block, s.key,
                              {s.type.value_or(*options.add_type), s.enable_sense.value_or(0),
                               s.enable_key.value_or(""), s.slot},
                              s.value);
    } else {
      const int type = s.type.value_or(options.add_type.value_or(0));
      // Types above 7 are added only through append_record, which is reached when restoring or
      // when the line carries extras.
      error = type <= 7 ? add_record(block, s.key, type, s.value)
                        : "'" + escaped(s.key) + "': only new --from adds records of types outside 1 to 7";
    }
    // The first failing line stops the run, and records changed before it stay changed in block.
    if (error) return s.where + ": " + *error;
  }
  return std::nullopt;
}

}  // namespace nvblock
