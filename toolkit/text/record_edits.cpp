/*
 * Changes one record of a Block at a time, saying why into `why` when it refuses. change_record
 * either rewrites the value of the record its key finds, or lays a new record where the list ends
 * and then writes that record's value. write_value does all of its checks before it writes a byte,
 * so a refused value leaves the block as it was. With commit false, write_value only checks, which
 * lets a record be checked before it is laid. set_record, add_record and remove_record build on
 * find_key and change_record for single edits, and remove_record repeats until no record of its
 * key is left.
 */
#include "toolkit/text/record_edits.h"

#include <cstring>

#include "toolkit/text/escaping.h"

namespace toolkit {
namespace {

// Any record or slot whose end lies past this offset does not fit, and put_free_room counts the
// free room up to it.
constexpr std::size_t kEnd = nvstore::kRecordAreaEnd;

void put_quoted_key(Sink out, std::string_view key) {
  out.put('\'');
  put_escaped(out, key);
  out.put('\'');
}

// The value of `change` into the slot of `r`; all or nothing. With `commit`
// false it only checks, so that a new record can be checked before it is laid.
bool write_value(Block& block, ByteOrder order, const Record& r, const RecordChange& change, Sink why,
                 bool commit = true) {
  const std::size_t slot_size = r.value_size();
  // A type with no value slot accepts only an empty change: an empty value, and no %slot or an
  // empty one.
  if (slot_size == 0) {
    if (change.value.empty() && (!change.has_slot || change.slot.empty())) return true;  // nothing to write
    put_escaped(why, change.key);
    why.put(": a record of type ");
    put_decimal(why, r.type);
    why.put(" holds no value");
    return false;
  }
  // This is checked before any parsing, so a slot cut off by the area's end is never written, not
  // even in part.
  if (r.end() > kEnd) {
    put_escaped(why, change.key);
    why.put(": its value slot reaches past the record area");
    return false;
  }
  // A %slot must cover the slot exactly; for example, 6 bytes given for a 4-byte slot are refused
  // with "slot has 4 bytes, not 6".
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
  // The first parse goes to discard(), so `why` receives nothing on success; the second call
  // repeats the same parse only to print its reason after the key.
  if (!parse_value(r.type, change.value, order, value, discard(), change.has_slot)) {
    put_escaped(why, change.key);
    why.put(": ");
    parse_value(r.type, change.value, order, value, why, change.has_slot);  // now saying why
    return false;
  }
  // For a number, the first 4 slot bytes must equal the parsed value. A contradicting %slot is
  // refused rather than quietly overwritten by the value.
  if (change.has_slot && is_number_type(r.type) && std::memcmp(change.slot.data(), value.bytes, 4) != 0) {
    put_escaped(why, change.key);
    why.put(": the %slot line holds another number than the value ");
    put_escaped(why, change.value);
    return false;
  }
  // Every check has passed at this point; a dry run returns before touching the block.
  if (!commit) return true;
  // The whole slot comes first, from %slot or as zeros for a text, and then the value's bytes
  // overwrite its start. This way %slot supplies only the bytes behind the value.
  std::uint8_t* target = block + r.value();
  if (change.has_slot)
    std::memcpy(target, change.slot.data(), slot_size);
  else if (is_text_type(r.type))
    std::memset(target, 0, slot_size);  // no old text stays behind a shorter one
  std::memcpy(target, value.bytes, value.size);
  return true;
}

// Strips spaces only; tabs and other blanks stay.
std::string_view without_outer_blanks(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

}  // namespace

void put_free_room(Sink out, const Block& block) {
  const std::size_t end = nvstore::list_end(block);
  // When the list ends at or past the area's end, 0 is printed instead of a wrapped-around
  // difference.
  put_decimal(out, end < kEnd ? kEnd - end : 0);
  out.put(" bytes are free");
}

// For an existing record, only the value may change: a given type must match it, and so must any
// given enable fields or key field. For a missing record, a type from the line or from add_type
// adds it.
bool change_record(Block& block, ByteOrder order, const RecordChange& change, Sink why) {
  Record r;
  if (find_key(block, change.key, r)) {
    // A type of 0 means "not given", so an untyped line never conflicts with the stored type.
    if (change.type != 0 && change.type != r.type) {
      why.put("record ");
      put_quoted_key(why, change.key);
      why.put(" has type ");
      put_decimal(why, r.type);
      why.put(", not ");
      put_decimal(why, static_cast<std::uint64_t>(change.type));
      return false;
    }
    // Without has_enable, the stored enable fields are kept whatever they hold; with it, both the
    // sense and the enable key must match.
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

  // A type given on the line takes precedence over add_type.
  const int type = change.type != 0 ? change.type : change.add_type;
  if (type == 0) {
    why.put("no record ");
    put_quoted_key(why, change.key);
    why.put("; ");
    char message[64];
    BufferSink reason(message, sizeof message);
    // When restoring, the key check is skipped and the TYPE hint follows. Otherwise a bad key is
    // reported, together with a suggestion when trimming spaces would give a valid key. For
    // example, "name = x" yields the key "name " and the value " x", and the hint "(write
    // name=x)".
    if (!change.restoring && !check_new_key(change.key, reason.sink())) {
      // No type adds it. Blanks typed around '=' belong to the key and the
      // value: the setting without them, when that key could be added.
      why.put(reason.text());
      const std::string_view key = without_outer_blanks(change.key);
      reason.clear();
      if (key.size() < change.key.size() && check_new_key(key, reason.sink())) {
        why.put(" (write ");
        put_escaped_field(why, key);
        why.put("=");
        put_escaped(why, without_outer_blanks(change.value));
        why.put(")");
      }
      return false;
    }
    // What adds it, with the types to choose from.
    put_escaped_field(why, change.key);
    why.put(":TYPE=");
    put_escaped(why, change.value);
    why.put(" adds it, TYPE 1, 2 or 5 for a 4-byte number, 3 or 7 for a text of up to 127 bytes, 4 for one of up "
            "to 511, 6 for six bytes (or --add TYPE)");
    return false;
  }
  // Restoring (new --from) accepts any key and any type, as an export wrote them.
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
  // The key field's length counts its zero byte, so a 254-byte key gives 255, the most one byte
  // can hold. With %key, the field's bytes before its first zero byte must spell the key.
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
  // The room is checked before laying, so a record that does not fit leaves nothing behind.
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

bool set_record(Block& block, ByteOrder order, std::string_view key, std::string_view value, Sink why) {
  Record r;
  // Refusing a missing key here keeps change_record off the add path, because change.type stays 0.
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
  // Setting change.type sends change_record down its add path, since the key was just found
  // missing. Types above 7 never come through here, not even when restoring.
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
  // Each pass removes the record find_key found, until none of that key is left. A failure midway
  // keeps the removals already made.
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

}  // namespace toolkit
