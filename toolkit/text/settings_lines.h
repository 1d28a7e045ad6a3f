// Settings lines: what `show --format env` prints (settings_export.h), and
// what `apply` and `new --from` read, on the workstation and on the unit
// alike. Each record line is a change of its record (record_edits.h).
//
//   KEY=VALUE            the value of record KEY
//   KEY:TYPE=VALUE       the same; a missing record is added with TYPE
//   %header=HEX          the 8 header bytes
//   %trailer=HEX         the 4 trailer bytes
//   %enable=SENSE:EKEY   the next record's enable sense and enable key
//   %key=HEX             the next record's whole key field, where it holds
//                        more or less than its key and a zero byte
//   %slot=HEX            the next record's whole value slot, where it holds
//                        more than its value (old bytes behind a text)
//   %tail=HEX            the bytes behind the zero byte that ends the list;
//                        no record line may follow it, and a further %tail
//                        line goes on where the one before ended
//   # comment, and empty lines
//
// Keys, enable keys and values are escaped (\\, \xNN); a key and an enable
// key also escape space, '=', ':' and a leading '#' or '%'. A raw control
// character in a line is refused (one CR before the line break is dropped).
// The value on a record line always wins: %slot supplies only the bytes
// behind a text's zero byte and the unused end of a type 6 slot, and a %slot
// that disagrees with a number is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "toolkit/text/text_sink.h"
#include "toolkit/text/value_text.h"

namespace toolkit {

struct ApplyOptions {
  int add_type = 0;        // 1 to 7: missing records of untyped lines are added with it
  bool restoring = false;  // new --from: keys and types of any kind, as an export wrote them
};

// The longest line an export writes is shorter than this.
inline constexpr std::size_t kLongestLine = 4096;

// A key or a value given as a word of its own (nvblock's set and add),
// read as a settings line reads it: \\ and \xNN undone, a raw control
// character refused (it is written \xNN). Into `out` of `capacity` bytes;
// says why not into `why`.
bool read_escaped_word(std::string_view word, std::uint8_t* out, std::size_t capacity, std::size_t& size, Sink why);

// Applies settings line by line to a working copy of a block; the caller
// keeps the copy only when every line and finish() succeeded. Every error
// names its source and line: "SOURCE:LINE: why".
class SettingsApplier {
 public:
  SettingsApplier(Block& work, ByteOrder order, ApplyOptions options, std::string_view source)
      : work_(work), order_(order), options_(options), source_(source) {}

  // One line, without its line break.
  bool line(std::string_view text, Sink why);
  // One setting as its two sides, KEY (without '=') and VALUE, taken as the
  // line KEY=VALUE would be.
  bool setting(std::string_view key, std::string_view value, Sink why);
  // After the last line: a directive must not be left without its record.
  bool finish(Sink why);
  std::size_t line_number() const { return line_; }
  std::string_view source() const { return source_; }

 private:
  // A directive line, %NAME=VALUE, by its kind: the header's or the
  // trailer's bytes, the tail's, or a field held for the next record line.
  bool directive(std::string_view name, std::string_view value, Sink why);
  bool fixed_bytes(std::string_view name, std::string_view value, Sink why);
  bool tail(std::string_view value, Sink why);
  bool held_field(std::string_view name, std::string_view value, Sink why);
  bool record_line(std::string_view left, std::string_view right, Sink why);

  Block& work_;
  ByteOrder order_;
  ApplyOptions options_;
  std::string_view source_;
  std::size_t line_ = 0;
  bool tail_seen_ = false;
  std::size_t tail_size_ = 0;  // bytes the %tail lines have laid so far
  // Directives waiting for their record line.
  std::size_t pending_line_ = 0;
  bool has_enable_ = false, has_key_field_ = false, has_slot_ = false;
  std::uint8_t enable_sense_ = 0;
  std::size_t enable_key_size_ = 0, key_field_size_ = 0, slot_size_ = 0;
  std::uint8_t enable_key_[255];
  std::uint8_t key_field_[255];
  std::uint8_t slot_[kLargestSlot];
};

// Cuts bytes into lines for an applier, in a line buffer the caller owns.
class SettingsReader {
 public:
  SettingsReader(SettingsApplier& applier, char* buffer, std::size_t capacity)
      : applier_(applier), buffer_(buffer), capacity_(capacity) {}
  bool feed(std::string_view bytes, Sink why);
  bool finish(Sink why);

 private:
  bool flush(Sink why);
  SettingsApplier& applier_;
  char* buffer_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

// Applies all of `text` to `block`, or changes nothing.
bool apply_settings(Block& block, ByteOrder order, std::string_view text, ApplyOptions options,
                    std::string_view source, Sink why);

}  // namespace toolkit
