#include "toolkit/text/settings_export.h"

#include "toolkit/text/escaping.h"

namespace toolkit {
namespace {

constexpr std::size_t kEnd = nvstore::kRecordAreaEnd;
constexpr std::size_t kTailLineBytes = 64;  // a %tail line of 134 characters

// Whether a slot holds more than its value on zero bytes, so that the export
// must carry it whole.
bool slot_holds_more(const Block& block, const Record& r) {
  const std::string_view bytes = slot(block, r);
  std::size_t used = bytes.size();
  if (is_text_type(r.type)) {
    used = text_value(block, r).size();
    if (used == bytes.size()) return true;  // no zero byte: the line alone cannot say so
  } else if (r.type == kSixBytes) {
    used = 6;
  }
  for (std::size_t i = used; i < bytes.size(); ++i)
    if (bytes[i] != 0) return true;
  return false;
}

void put_line(Sink out, std::string_view name, const std::uint8_t* bytes, std::size_t size) {
  out.put(name);
  out.put('=');
  put_hex_bytes(out, bytes, size);
  out.put('\n');
}

}  // namespace

void export_settings(Sink out, const Block& stored, ByteOrder order) {
  put_line(out, "%header", stored, nvstore::kRecordAreaStart);
  put_line(out, "%trailer", stored + kEnd, 4);
  for (nvstore::RecordWalk walk(stored); !walk.done(); walk.next()) {
    const Record& r = walk.record();
    const std::string_view key = key_text(stored, r);
    if (r.enable_sense != 0 || r.enable_key_length != 0) {
      out.put("%enable=");
      put_decimal(out, r.enable_sense);
      out.put(':');
      put_escaped_field(out, enable_key(stored, r));
      out.put('\n');
    }
    const std::string_view field = key_field(stored, r);
    if (r.key_length != key.size() + 1 && field.size() == r.key_length)
      put_line(out, "%key", stored + r.key(), field.size());
    if (r.value_size() > 0 && slot(stored, r).size() == r.value_size() && slot_holds_more(stored, r))
      put_line(out, "%slot", stored + r.value(), r.value_size());
    put_escaped_field(out, key);
    out.put(':');
    put_decimal(out, r.type);
    out.put('=');
    EscapingSink escaped(out);
    put_value(escaped.sink(), stored, r, order);
    out.put('\n');
  }
  const std::size_t end = nvstore::list_end(stored);
  if (end + 1 < kEnd) {
    std::size_t last = kEnd;
    while (last > end + 1 && stored[last - 1] == 0) --last;
    // In lines of a size that every reader's line buffer holds.
    for (std::size_t at = end + 1; at < last; at += kTailLineBytes)
      put_line(out, "%tail", stored + at, last - at < kTailLineBytes ? last - at : kTailLineBytes);
  }
}

}  // namespace toolkit
