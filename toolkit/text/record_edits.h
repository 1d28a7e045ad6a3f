// Changes of one record at a time, from values as typed (unescaped): what
// both tools' set, add and remove do, and what a settings line asks of its
// record (settings_lines.h). Each changes the block or, saying why into
// `why`, leaves it as it was. A text set or added clears the rest of its
// slot, so that no old value stays behind a shorter one.
#pragma once

#include <cstdint>
#include <string_view>

#include "toolkit/text/text_sink.h"
#include "toolkit/text/value_text.h"

namespace toolkit {

// The value of the record `key`, which must exist.
bool set_record(Block& block, ByteOrder order, std::string_view key, std::string_view value, Sink why);
// A new record of type 1 to 7 behind the last one; keys as check_new_key says.
bool add_record(Block& block, ByteOrder order, std::string_view key, int type, std::string_view value, Sink why);
// Takes out every record named exactly `key` (the library's own remove
// takes the first key that starts with a prefix); on failure the block may
// have lost some of them, so callers work on a copy.
bool remove_record(Block& block, std::string_view key, Sink why);

// Everything one record line says, with the directives before it: the
// value of the record `key`, which is added when it is missing and a type
// is given.
struct RecordChange {
  std::string_view key;
  int type = 0;  // 0: not given
  std::string_view value;
  int add_type = 0;
  bool restoring = false;
  bool has_enable = false;
  std::uint8_t enable_sense = 0;
  std::string_view enable_key;
  bool has_key_field = false;
  std::string_view key_field;
  bool has_slot = false;
  std::string_view slot;
};

// Sets the record `change` names, or adds it; all or nothing.
bool change_record(Block& block, ByteOrder order, const RecordChange& change, Sink why);

// "N bytes are free": the room behind the record list, for a record that
// does not fit.
void put_free_room(Sink out, const Block& block);

}  // namespace toolkit
