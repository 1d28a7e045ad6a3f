#include "toolkit/text/value_lines.h"

#include "toolkit/text/escaping.h"

namespace toolkit {
namespace {

// One line for `record`; false, writing nothing, when it holds no value
// (a record without a value gives an empty line only where it was asked for).
bool put_value_line(Sink out, const Block& records, ByteOrder order, const Record& record, ValueListing how,
                    ValueNotes notes, bool valueless_too) {
  char text[kLargestSlot];
  BufferSink value(text, sizeof text);
  if (!put_value(value.sink(), records, record, order, how.style) && !valueless_too) return false;
  const std::string_view key = key_text(records, record);
  if (how.with_keys) {
    put_escaped_field(out, key);
    out.put('=');
  }
  if (how.raw)
    out.put(value.text());
  else if (!put_displayable(out, value.text()))
    notes.escaped(notes.context, key);
  out.put('\n');
  return true;
}

}  // namespace

std::size_t put_values(Sink out, const Block& records, ByteOrder order, const char* const* keys, std::size_t count,
                       ValueListing how, ValueNotes notes) {
  std::size_t missing = 0;
  for (std::size_t i = 0; i < count; ++i) {
    Record record;
    if (find_key(records, keys[i], record)) {
      put_value_line(out, records, order, record, how, notes, true);
    } else {
      notes.missing(notes.context, keys[i]);
      ++missing;
    }
  }
  return missing;
}

void put_all_values(Sink out, const Block& records, ByteOrder order, ValueListing how, ValueNotes notes) {
  for (nvstore::RecordWalk walk(records); !walk.done(); walk.next())
    put_value_line(out, records, order, walk.record(), how, notes, false);
}

}  // namespace toolkit
