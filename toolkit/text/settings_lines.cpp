#include "toolkit/text/settings_lines.h"

#include <cstring>

#include "toolkit/text/escaping.h"

namespace toolkit {
namespace {

constexpr std::size_t kEnd = nvstore::kRecordAreaEnd;
constexpr char kBadEscape[] = "a backslash starts \\\\ or \\xNN";
constexpr std::size_t kTailLineBytes = 64;  // a %tail line of 134 characters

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

void put_quoted_key(Sink out, std::string_view key) {
  out.put('\'');
  put_escaped(out, key);
  out.put('\'');
}

void put_free_room(Sink out, const Block& block) {
  const std::size_t end = nvstore::list_end(block);
  put_decimal(out, end < kEnd ? kEnd - end : 0);
  out.put(" bytes are free");
}

// Everything one record line says, with the directives before it.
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

// The value of `change` into the slot of `r`; all or nothing. With `commit`
// false it only checks, so that a new record can be checked before it is laid.
bool write_value(Block& block, ByteOrder order, const Record& r, const RecordChange& change, Sink why,
                 bool commit = true) {
  const std::size_t slot_size = r.value_size();
  if (slot_size == 0) {
    if (change.value.empty() && (!change.has_slot || change.slot.empty())) return true;  // nothing to write
    put_escaped(why, change.key);
    why.put(": a record of type ");
    put_decimal(why, r.type);
    why.put(" holds no value");
    return false;
  }
  if (r.end() > kEnd) {
    put_escaped(why, change.key);
    why.put(": its value slot reaches past the record area");
    return false;
  }
  if (change.has_slot && change.slot.size() != slot_size) {
    put_escaped(why, change.key);
    why.put(": a type ");
    put_decimal(why, r.type);
    why.put(" slot has ");
    put_decimal(why, slot_size);
    why.put(" bytes, not ");
    put_decimal(why, change.slot.size());
    return false;
  }
  ValueBytes value;
  if (!parse_value(r.type, change.value, order, value, discard(), change.has_slot)) {
    put_escaped(why, change.key);
    why.put(": ");
    parse_value(r.type, change.value, order, value, why, change.has_slot);  // now saying why
    return false;
  }
  if (change.has_slot && is_number_type(r.type) && std::memcmp(change.slot.data(), value.bytes, 4) != 0) {
    put_escaped(why, change.key);
    why.put(": the %slot line holds another number than the value ");
    put_escaped(why, change.value);
    return false;
  }
  if (!commit) return true;
  std::uint8_t* target = block + r.value();
  if (change.has_slot)
    std::memcpy(target, change.slot.data(), slot_size);
  else if (is_text_type(r.type))
    std::memset(target, 0, slot_size);  // no old text stays behind a shorter one
  std::memcpy(target, value.bytes, value.size);
  return true;
}

bool change_record(Block& block, ByteOrder order, const RecordChange& change, Sink why) {
  Record r;
  if (find_key(block, change.key, r)) {
    if (change.type != 0 && change.type != r.type) {
      why.put("record ");
      put_quoted_key(why, change.key);
      why.put(" has type ");
      put_decimal(why, r.type);
      why.put(", not ");
      put_decimal(why, static_cast<std::uint64_t>(change.type));
      return false;
    }
    const bool other_enable = change.has_enable && (change.enable_sense != r.enable_sense ||
                                                    change.enable_key != enable_key(block, r));
    const bool other_key_field = change.has_key_field && change.key_field != key_field(block, r);
    if (other_enable || other_key_field) {
      why.put("record ");
      put_quoted_key(why, change.key);
      why.put(other_enable ? " has other enable fields" : " has another key field");
      why.put("; apply changes values only");
      return false;
    }
    return write_value(block, order, r, change, why);
  }

  const int type = change.type != 0 ? change.type : change.add_type;
  if (type == 0) {
    // What adds it, with the types to choose from.
    why.put("no record ");
    put_quoted_key(why, change.key);
    why.put("; ");
    put_escaped_field(why, change.key);
    why.put(":TYPE=");
    put_escaped(why, change.value);
    why.put(" adds it, TYPE 1, 2 or 5 for a 4-byte number, 3 or 7 for a text of up to 127 bytes, 4 for one of up "
            "to 511, 6 for six bytes (or --add TYPE)");
    return false;
  }
  if (!change.restoring) {
    char message[64];
    BufferSink reason(message, sizeof message);
    if (!check_new_key(change.key, reason.sink())) {
      put_quoted_key(why, change.key);
      why.put(": ");
      why.put(reason.text());
      return false;
    }
    if (type > 7) {
      put_quoted_key(why, change.key);
      why.put(": only new --from adds records of types outside 1 to 7");
      return false;
    }
  }
  const std::size_t key_length = change.has_key_field ? change.key_field.size() : change.key.size() + 1;
  if (key_length > 255 || (change.has_key_field && slice(change.key_field, 0, change.key_field.find('\0')) != change.key)) {
    put_quoted_key(why, change.key);
    why.put(change.has_key_field ? ": the %key line holds another key" : ": a key has at most 254 bytes");
    return false;
  }

  // Lay the record out where the list ends, then write its value as into an
  // existing record.
  const std::size_t start = nvstore::list_end(block);
  const Record fresh{start, static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(key_length),
                 change.enable_sense, static_cast<std::uint8_t>(change.enable_key.size())};
  if (fresh.end() > kEnd) {
    why.put("no room for ");
    put_quoted_key(why, change.key);
    why.put(": ");
    put_free_room(why, block);
    return false;
  }
  // Checked before it is laid, since it is laid in place; then neither can fail.
  if (!write_value(block, order, fresh, change, why, false)) return false;
  const std::string_view key = change.has_key_field ? change.key_field : change.key;  // the zero byte is laid
  nvstore::lay_record(block, fresh, key.data(), key.size(), change.enable_key.data());
  return write_value(block, order, fresh, change, why);
}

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
    if (byte < 0x20 || byte == 0x7F) {
      why.put("a control character in the line; write it as ");
      put_escaped(why, std::string_view(&c, 1));
      return true;
    }
  }
  return false;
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

bool set_record(Block& block, ByteOrder order, std::string_view key, std::string_view value, Sink why) {
  Record r;
  if (!find_key(block, key, r)) {
    why.put("no record ");
    put_quoted_key(why, key);
    return false;
  }
  RecordChange change;
  change.key = key;
  change.value = value;
  return change_record(block, order, change, why);
}

bool add_record(Block& block, ByteOrder order, std::string_view key, int type, std::string_view value, Sink why) {
  Record r;
  if (find_key(block, key, r)) {
    why.put("a record ");
    put_quoted_key(why, key);
    why.put(" exists already");
    return false;
  }
  if (type < 1 || type > 7) {
    why.put("a new record has a type from 1 to 7");
    return false;
  }
  RecordChange change;
  change.key = key;
  change.type = type;
  change.value = value;
  return change_record(block, order, change, why);
}

bool remove_record(Block& block, std::string_view key, Sink why) {
  Record r;
  if (!find_key(block, key, r)) {
    why.put("no record ");
    put_quoted_key(why, key);
    return false;
  }
  do {
    if (nvstore::remove_record_at(block, r) != 0) {
      why.put("cannot remove ");
      put_quoted_key(why, key);
      why.put(": a record behind it reaches past the record area");
      return false;
    }
  } while (find_key(block, key, r));
  return true;
}

bool SettingsApplier::line(std::string_view text, Sink why) {
  ++line_;
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (text.empty() || text[0] == '#') return true;
  PrefixedSink named(why, source_, line_);
  if (refused_control_character(text, named.sink())) return false;
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    named.sink().put("not a KEY=VALUE line");
    // "KEY VALUE", as other tools' scripts of settings have it.
    const std::size_t blank = text.find(' ');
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
  ++line_;
  PrefixedSink named(why, source_, line_);
  if (refused_control_character(key, named.sink()) || refused_control_character(value, named.sink())) return false;
  return record_line(key, value, named.sink());
}

bool SettingsApplier::directive(std::string_view name, std::string_view value, Sink why) {
  std::size_t size;
  if (name == "%header" || name == "%trailer") {
    const bool header = name == "%header";
    std::uint8_t bytes[8];
    if (!parse_hex(value, bytes, sizeof bytes, size) || size != (header ? 8u : 4u)) {
      why.put(name);
      why.put(header ? " takes 8 bytes in hex" : " takes 4 bytes in hex");
      return false;
    }
    std::memcpy(header ? work_ : work_ + kEnd, bytes, size);
    return true;
  }
  if (name == "%tail") {
    if (has_enable_ || has_key_field_ || has_slot_) {
      why.put("%tail follows a directive that waits for its record line");
      return false;
    }
    // A long tail takes several lines, each going on where the one before
    // ended; no record line between them can move the list's end.
    const std::size_t end = nvstore::list_end(work_);
    const std::size_t room = end + 1 < kEnd ? kEnd - (end + 1) : 0;
    const std::size_t left = room - tail_size_;
    if (value.size() % 2 != 0 || value.size() / 2 > left) {
      why.put("%tail takes at most ");
      put_decimal(why, left);
      why.put(" bytes in hex, the room left behind the list");
      return false;
    }
    // Checked whole before a byte is laid, since it is laid in place.
    std::uint8_t probe[1];
    for (std::size_t i = 0; i < value.size(); i += 2) {
      if (!parse_hex(slice(value, i, i + 2), probe, 1, size)) {
        why.put("%tail takes bytes in hex");
        return false;
      }
    }
    // Behind a list that reaches past the area there is no tail to point at.
    if (room > 0) {
      std::uint8_t* tail = work_ + end + 1;
      if (!tail_seen_) std::memset(tail, 0, room);
      parse_hex(value, tail + tail_size_, left, size);
    } else {
      size = 0;
    }
    tail_size_ += size;
    tail_seen_ = true;
    return true;
  }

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
  if (pending_line_ == 0) pending_line_ = line_;
  return true;
}

bool SettingsApplier::record_line(std::string_view left, std::string_view right, Sink why) {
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
  char key[256];
  std::size_t key_size;
  if (!unescape(slice(left, 0, colon), reinterpret_cast<std::uint8_t*>(key), sizeof key, key_size)) {
    why.put(is_well_escaped(slice(left, 0, colon)) ? "a key has at most 254 bytes" : kBadEscape);
    return false;
  }
  change.key = std::string_view(key, key_size);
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
  if (size_ > 0 && !flush(why)) return false;
  return applier_.finish(why);
}

bool apply_settings(Block& block, ByteOrder order, std::string_view text, ApplyOptions options,
                    std::string_view source, Sink why) {
  Block work;
  std::memcpy(work, block, sizeof work);
  SettingsApplier applier(work, order, options, source);
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (!applier.line(slice(text, start, end), why)) return false;
    start = end + 1;
  }
  if (!applier.finish(why)) return false;
  std::memcpy(block, work, sizeof work);
  return true;
}

}  // namespace toolkit
