// Values a line each, as both tools' get and nvconfig's print list them:
// the value as stored where every byte is displayable, else control
// characters and bytes that are not UTF-8 as \xNN (or the stored bytes
// when they are wanted raw). A key that has no record is named to the
// caller and passed over, so that the values found still come out in the
// order asked.
#pragma once

#include <cstddef>
#include <string_view>

#include "toolkit/text/text_sink.h"
#include "toolkit/text/value_text.h"

namespace toolkit {

struct ValueListing {
  NumberStyle style = NumberStyle::Decimal;
  bool raw = false;        // the stored bytes as they are
  bool with_keys = false;  // KEY=VALUE, the key escaped as a settings line escapes it
};

struct ValueNotes {
  void (*missing)(void* context, std::string_view key);  // no record has this key
  void (*escaped)(void* context, std::string_view key);  // its value was shown with \xNN
  void* context;
};

// A line for each of `keys` that has a record in `records`, in the order of
// `keys`. `records` is a block whose bytes behind a cut are cleared
// (clear_behind_cut), so that nothing behind one is read as a record.
// Returns how many keys were missing.
std::size_t put_values(Sink out, const Block& records, ByteOrder order, const char* const* keys, std::size_t count,
                       ValueListing how, ValueNotes notes);

// A line for every record that has a value, in the order of the block.
void put_all_values(Sink out, const Block& records, ByteOrder order, ValueListing how, ValueNotes notes);

}  // namespace toolkit
