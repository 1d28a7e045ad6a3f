/*
 * Applies settings text to a working Block. SettingsApplier takes one line at a time and sorts it
 * into a directive or a record line. %header and %trailer bytes are copied at once, and %tail
 * bytes are laid behind the list's end. %enable, %key and %slot are held until the next record
 * line, which turns them, together with its key and value, into a RecordChange for change_record.
 * finish() refuses input that ends while a directive is still held. SettingsReader cuts a byte
 * stream into lines in a caller's buffer, and apply_settings cuts a whole text and copies the
 * result into the block only after every line succeeded. Messages pass through PrefixedSink, which
 * adds "SOURCE:LINE: ".
 */
#include "toolkit/text/settings_lines.h"

#include <cstring>

#include "toolkit/text/escaping.h"
#include "toolkit/text/record_edits.h"

namespace toolkit {
namespace {

constexpr std::size_t kEnd = nvstore::kRecordAreaEnd;
constexpr char kBadEscape[] = "a backslash starts \\\\ or \\xNN";

// Writes "PREFIX" before the first byte that goes through, so that a message
// is prefixed only when there is one.
class PrefixedSink {
 public:
  PrefixedSink(Sink target, std::string_view source, std::size_t line) : target_(target), source_(source), line_(line) {}
  Sink sink() { return {&PrefixedSink::pass, this}; }

 private:
  static void pass(void* context, const char* bytes, std::size_t size) {
    auto* self = static_cast<PrefixedSink*>(context);
    if (!self->started_) {
      self->started_ = true;
      self->target_.put(self->source_);
      if (self->line_ > 0) {
        self->target_.put(':');
        put_decimal(self->target_, self->line_);
      }
      self->target_.put(": ");
    }
    self->target_.write(self->target_.context, bytes, size);
  }
  Sink target_;
  std::string_view source_;
  std::size_t line_;
  bool started_ = false;
};

// Accepts 1 to 3 decimal digits with a value up to 255; "256", "0255" and "+5" are refused.
bool parse_sense(std::string_view text, std::uint8_t& sense) {
  std::uint32_t value;
  if (text.empty() || text.size() > 3) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  if (!parse_number(text, value) || value > 255) return false;
  sense = static_cast<std::uint8_t>(value);
  return true;
}

bool parse_type(std::string_view text, int& type) {
  std::uint8_t value;
  // 0 is refused because a type of 0 stands for "not given".
  if (!parse_sense(text, value) || value == 0) return false;
  type = value;
  return true;
}

// An export escapes every control character; a raw one is a mistake, such
// as the carriage returns of a file with CR line ends, which would join its
// lines into one text value. Says so, if `text` holds one.
bool refused_control_character(std::string_view text, Sink why) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Tab counts as a control character too; only the first one found is reported.
    if (byte < 0x20 || byte == 0x7F) {
      why.put("a control character in the line; write it as ");
      put_escaped(why, std::string_view(&c, 1));
      return true;
    }
  }
  return false;
}

}  // namespace

bool read_escaped_word(std::string_view word, std::uint8_t* out, std::size_t capacity, std::size_t& size, Sink why) {
  if (refused_control_character(word, why)) return false;
  // When unescaping fails, is_well_escaped separates an overflow from a malformed escape, so the
  // message names the right cause.
  if (unescape(word, out, capacity, size)) return true;
  if (is_well_escaped(word)) {
    why.put("more than ");
    put_decimal(why, capacity);
    why.put(" bytes");
  } else {
    why.put(kBadEscape);
  }
  return false;
}

bool SettingsApplier::line(std::string_view text, Sink why) {
  // The line is counted before comments and empty lines are skipped, so error numbers match the
  // lines of the source.
  ++line_;
  // Only one CR at the end is dropped; any other CR is refused by the check below.
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (text.empty() || text[0] == '#') return true;
  PrefixedSink named(why, source_, line_);
  if (refused_control_character(text, named.sink())) return false;
  // The split is at the first '=', so a value may hold '=' while a key must escape it.
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    named.sink().put("not a KEY=VALUE line");
    // "KEY VALUE", as other tools' scripts of settings have it.
    const std::size_t blank = text.find(' ');
    // With no blank, find_first_not_of starts at npos and yields npos, so no hint is given. A
    // leading blank means there is no key. For example, "speed 9600" gets "(as one:
    // 'speed=9600')".
    const std::size_t value = text.find_first_not_of(' ', blank);
    if (blank != 0 && value != std::string_view::npos) {
      named.sink().put(" (as one: '");
      put_escaped(named.sink(), slice(text, 0, blank));
      named.sink().put('=');
      put_escaped(named.sink(), slice(text, value));
      named.sink().put("')");
    }
    return false;
  }
  const std::string_view left = slice(text, 0, equals), right = slice(text, equals + 1);
  if (!left.empty() && left[0] == '%') return directive(left, right, named.sink());
  return record_line(left, right, named.sink());
}

bool SettingsApplier::setting(std::string_view key, std::string_view value, Sink why) {
  // Counts as one line, but CR stripping and comment skipping do not apply; each side is checked
  // for control characters on its own.
  ++line_;
  PrefixedSink named(why, source_, line_);
  if (refused_control_character(key, named.sink()) || refused_control_character(value, named.sink())) return false;
  return record_line(key, value, named.sink());
}

bool SettingsApplier::directive(std::string_view name, std::string_view value, Sink why) {
  if (name == "%header" || name == "%trailer") return fixed_bytes(name, value, why);
  if (name == "%tail") return tail(value, why);
  return held_field(name, value, why);
}

bool SettingsApplier::fixed_bytes(std::string_view name, std::string_view value, Sink why) {
  const bool header = name == "%header";
  std::uint8_t bytes[8];
  std::size_t size;
  // The header's 8 bytes go to the block's start, and the trailer's 4 bytes go at kEnd.
  if (!parse_hex(value, bytes, sizeof bytes, size) || size != (header ? 8u : 4u)) {
    why.put(name);
    why.put(header ? " takes 8 bytes in hex" : " takes 4 bytes in hex");
    return false;
  }
  std::memcpy(header ? work_ : work_ + kEnd, bytes, size);
  return true;
}

bool SettingsApplier::tail(std::string_view value, Sink why) {
  // A held directive can never reach a record line once %tail is seen, so it is refused here.
  if (has_enable_ || has_key_field_ || has_slot_) {
    why.put("%tail follows a directive that waits for its record line");
    return false;
  }
  // A long tail takes several lines, each going on where the one before
  // ended; no record line between them can move the list's end.
  const std::size_t end = nvstore::list_end(work_);
  // The room runs from the byte after the list's end up to kEnd. For example, with the end at 100
  // and kEnd at 200, the room is 99 bytes; left is what earlier %tail lines have not used.
  const std::size_t room = end + 1 < kEnd ? kEnd - (end + 1) : 0;
  const std::size_t left = room - tail_size_;
  // Two hex characters make one byte, so an odd length is refused.
  if (value.size() % 2 != 0 || value.size() / 2 > left) {
    why.put("%tail takes at most ");
    put_decimal(why, left);
    why.put(" bytes in hex, the room left behind the list");
    return false;
  }
  // Checked whole before a byte is laid, since it is laid in place.
  std::uint8_t probe[1];
  std::size_t size;
  // Each pair is parsed into a 1-byte probe, so a bad character is caught before anything is
  // written into the block.
  for (std::size_t i = 0; i < value.size(); i += 2) {
    if (!parse_hex(slice(value, i, i + 2), probe, 1, size)) {
      why.put("%tail takes bytes in hex");
      return false;
    }
  }
  // Behind a list that reaches past the area there is no tail to point at.
  if (room > 0) {
    std::uint8_t* bytes = work_ + end + 1;
    // The first %tail zeroes the whole room, so bytes no line covers end up zero, just as an
    // export leaves off trailing zeros.
    if (!tail_seen_) std::memset(bytes, 0, room);
    parse_hex(value, bytes + tail_size_, left, size);
  } else {
    // Nothing is laid here, but tail_seen_ is still set below, so record lines stay refused.
    size = 0;
  }
  tail_size_ += size;
  tail_seen_ = true;
  return true;
}

// %enable, %key and %slot: held until the record line they go with.
bool SettingsApplier::held_field(std::string_view name, std::string_view value, Sink why) {
  bool* has;
  if (name == "%enable") {
    has = &has_enable_;
  } else if (name == "%key") {
    has = &has_key_field_;
  } else if (name == "%slot") {
    has = &has_slot_;
  } else {
    why.put("unknown line '");
    put_escaped(why, name);
    why.put("'");
    return false;
  }
  // Only one of each held directive is allowed per record line.
  if (*has) {
    why.put("a second ");
    why.put(name);
    why.put(" line before one record line");
    return false;
  }
  if (name == "%enable") {
    const std::size_t colon = value.find(':');
    if (colon == std::string_view::npos || !parse_sense(slice(value, 0, colon), enable_sense_) ||
        !unescape(slice(value, colon + 1), enable_key_, sizeof enable_key_, enable_key_size_)) {
      why.put("%enable takes SENSE:ENABLE_KEY, a sense from 0 to 255 and at most 255 bytes");
      return false;
    }
  } else if (name == "%key") {
    if (!parse_hex(value, key_field_, sizeof key_field_, key_field_size_)) {
      why.put("%key takes the key field's bytes in hex, at most 255");
      return false;
    }
  } else if (!parse_hex(value, slot_, sizeof slot_, slot_size_)) {
    why.put("%slot takes the slot's bytes in hex, at most 512");
    return false;
  }
  *has = true;
  // The line of the first held directive is kept, for finish() to name.
  if (pending_line_ == 0) pending_line_ = line_;
  return true;
}

bool SettingsApplier::record_line(std::string_view left, std::string_view right, Sink why) {
  // Any record line after %tail is refused, since the tail bytes were laid behind the list's end,
  // where an added record would be laid.
  if (tail_seen_) {
    why.put("a record line cannot follow %tail");
    return false;
  }
  RecordChange change;
  const std::size_t colon = left.find(':');
  if (colon != std::string_view::npos && !parse_type(slice(left, colon + 1), change.type)) {
    why.put("'");
    put_escaped(why, slice(left, colon + 1));
    why.put("' is not a record type");
    return false;
  }
  // change keeps views into these local buffers, which is why change_record runs before this
  // function returns.
  char key[256];
  std::size_t key_size;
  if (!unescape(slice(left, 0, colon), reinterpret_cast<std::uint8_t*>(key), sizeof key, key_size)) {
    why.put(is_well_escaped(slice(left, 0, colon)) ? "a key has at most 254 bytes" : kBadEscape);
    return false;
  }
  change.key = std::string_view(key, key_size);
  // A zero byte inside a key is refused.
  if (change.key.find('\0') != std::string_view::npos) {
    why.put("a key cannot hold a zero byte (\\x00)");
    return false;
  }
  char value[1024];
  std::size_t value_size;
  if (!unescape(right, reinterpret_cast<std::uint8_t*>(value), sizeof value, value_size)) {
    why.put(is_well_escaped(right) ? "a value has at most 1024 bytes" : kBadEscape);
    return false;
  }
  change.value = std::string_view(value, value_size);
  // The held fields are copied into change and then cleared before change_record runs, so even a
  // failed record line consumes them. The sizes are not reset, but a cleared flag makes them read
  // as empty.
  change.add_type = options_.add_type;
  change.restoring = options_.restoring;
  change.has_enable = has_enable_;
  change.enable_sense = enable_sense_;
  change.enable_key = as_text(enable_key_, has_enable_ ? enable_key_size_ : 0);
  change.has_key_field = has_key_field_;
  change.key_field = as_text(key_field_, has_key_field_ ? key_field_size_ : 0);
  change.has_slot = has_slot_;
  change.slot = as_text(slot_, has_slot_ ? slot_size_ : 0);
  has_enable_ = has_key_field_ = has_slot_ = false;
  enable_sense_ = 0;
  pending_line_ = 0;
  return change_record(work_, order_, change, why);
}

bool SettingsApplier::finish(Sink why) {
  if (pending_line_ == 0) return true;
  PrefixedSink named(why, source_, pending_line_);
  named.sink().put("a %enable, %key or %slot line has no record line after it");
  return false;
}

bool SettingsReader::flush(Sink why) {
  // The buffer is emptied even when the line fails.
  const bool ok = applier_.line(std::string_view(buffer_, size_), why);
  size_ = 0;
  return ok;
}

bool SettingsReader::feed(std::string_view bytes, Sink why) {
  for (char c : bytes) {
    if (c == '\n') {
      if (!flush(why)) return false;
    } else if (size_ == capacity_) {
      why.put(applier_.source());
      why.put(':');
      put_decimal(why, applier_.line_number() + 1);
      why.put(": a line longer than ");
      put_decimal(why, capacity_);
      why.put(" bytes");
      return false;
    } else {
      buffer_[size_++] = c;
    }
  }
  return true;
}

bool SettingsReader::finish(Sink why) {
  // A last line without a line break is still applied.
  if (size_ > 0 && !flush(why)) return false;
  return applier_.finish(why);
}

bool apply_settings(Block& block, ByteOrder order, std::string_view text, ApplyOptions options,
                    std::string_view source, Sink why) {
  Block work;
  std::memcpy(work, block, sizeof work);
  SettingsApplier applier(work, order, options, source);
  // A trailing '\n' adds no empty line, because start reaches text.size() and the loop stops.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (!applier.line(slice(text, start, end), why)) return false;
    start = end + 1;
  }
  if (!applier.finish(why)) return false;
  // The block is changed only here, after every line and finish() succeeded.
  std::memcpy(block, work, sizeof work);
  return true;
}

}  // namespace toolkit
