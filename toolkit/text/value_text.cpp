/*
 * Converts record fields and values between a stored block and the text people read and type.
 * Field views are limited to the block's bytes, so damaged lengths give short or empty views, and
 * keys and text values are cut at their first zero byte. put_value turns a slot into text by
 * record type, and parse_value turns typed text back into slot bytes using parse_number and
 * parse_six_bytes. Numbers pass through load_word and store_word in whatever order the caller
 * gives.
 */
#include "toolkit/text/value_text.h"

#include "toolkit/text/escaping.h"

namespace toolkit {
namespace {

std::string_view field(const Block& block, std::size_t offset, std::size_t size) {
  const std::size_t length = nvstore::bytes_before(nvstore::kBlockSize, offset, size);
  // A zero length returns an empty view without forming block + offset at all.
  return length == 0 ? std::string_view() : as_text(block + offset, length);
}

std::string_view up_to_zero(std::string_view bytes) {
  const std::size_t zero = bytes.find('\0');
  return zero == std::string_view::npos ? bytes : slice(bytes, 0, zero);
}

bool parse_six_bytes(std::string_view text, std::uint8_t* bytes) {
  // Exactly 17 characters: six hex pairs and five colons; the i + 2 < 17 test skips the separator
  // check after the last pair, so "00:11:22:33:44:55" yields bytes 0x00 through 0x55.
  if (text.size() != 17) return false;
  for (std::size_t i = 0, n = 0; i < 17; i += 3, ++n) {
    const int high = hex_value(text[i]), low = hex_value(text[i + 1]);
    if (high < 0 || low < 0 || (i + 2 < 17 && text[i + 2] != ':')) return false;
    bytes[n] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return true;
}

}  // namespace

std::uint32_t load_word(const std::uint8_t* p, ByteOrder order) {
  // Bytes 01 02 03 04 give 0x01020304 in Big order and 0x04030201 in Little.
  return order == ByteOrder::Big
             ? std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3]
             : std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

void store_word(std::uint8_t* p, std::uint32_t value, ByteOrder order) {
  for (int i = 0; i < 4; ++i) {
    const int shift = order == ByteOrder::Big ? 24 - 8 * i : 8 * i;
    p[i] = static_cast<std::uint8_t>(value >> shift);
  }
}

std::string_view key_field(const Block& block, const Record& r) { return field(block, r.key(), r.key_length); }
std::string_view key_text(const Block& block, const Record& r) { return up_to_zero(key_field(block, r)); }
std::string_view enable_key(const Block& block, const Record& r) {
  return field(block, r.enable_key(), r.enable_key_length);
}
std::string_view slot(const Block& block, const Record& r) { return field(block, r.value(), r.value_size()); }
std::string_view text_value(const Block& block, const Record& r) { return up_to_zero(slot(block, r)); }

bool find_key(const Block& block, std::string_view key, Record& found) {
  for (nvstore::RecordWalk walk(block); !walk.done(); walk.next()) {
    // Keys compare only up to their zero byte, and the first match in walk order wins, so a later
    // record with the same key is never found.
    if (key_text(block, walk.record()) == key) {
      found = walk.record();
      return true;
    }
  }
  return false;
}

bool put_value(Sink out, const Block& block, const Record& r, ByteOrder order, NumberStyle style) {
  const std::string_view bytes = slot(block, r);
  // load_word reads the block directly, so a number is shown only when all four slot bytes lie
  // inside the block.
  if (is_number_type(r.type) && bytes.size() == 4) {
    const std::uint32_t number = load_word(block + r.value(), order);
    if (style == NumberStyle::Hex)
      put_hex_word(out, number);
    else
      put_decimal(out, number);
    return true;
  }
  if (is_text_type(r.type)) {
    out.put(text_value(block, r));
    return true;
  }
  // Each byte is written as two hex digits joined by colons, 17 characters in all; a slot cut
  // short by the block end writes nothing.
  if (r.type == kSixBytes && bytes.size() >= 6) {
    for (std::size_t i = 0; i < 6; ++i) {
      if (i > 0) out.put(':');
      put_hex_bytes(out, block + r.value() + i, 1);
    }
    return true;
  }
  return false;
}

bool parse_record_type(std::string_view text, int& type) {
  if (text.size() != 1 || text[0] < '1' || text[0] > '7') return false;
  type = text[0] - '0';
  return true;
}

bool parse_number(std::string_view text, std::uint32_t& number) {
  // The prefix counts only with a digit after it, so "0x" alone is parsed as decimal and fails on
  // the 'x'.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (hex) text.remove_prefix(2);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = hex ? hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (digit < 0) return false;
    value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit);
    // Checking after each digit keeps the 64-bit accumulator far from overflow and rejects
    // 4294967296 as soon as it exceeds 32 bits.
    if (value > 0xFFFFFFFFu) return false;
  }
  number = static_cast<std::uint32_t>(value);
  return true;
}

bool check_new_key(std::string_view key, Sink why) {
  if (key.empty()) {
    why.put("a key cannot be empty");
    return false;
  }
  if (key.size() > nvstore::kMaxKeyLength) {
    why.put("a key has at most 254 bytes, not ");
    put_decimal(why, key.size());
    return false;
  }
  for (char c : key) {
    const auto byte = static_cast<unsigned char>(c);
    // Rejects control bytes, space, DEL, bytes above ASCII and '='.
    if (byte <= ' ' || byte >= 0x7F || byte == '=') {
      why.put("a key is printable ASCII without spaces and '='");
      return false;
    }
  }
  return true;
}

bool parse_value(int type, std::string_view text, ByteOrder order, ValueBytes& value, Sink why, bool whole_slot) {
  // Cleared first, so a failed parse leaves an empty value.
  value.size = 0;
  if (is_number_type(type)) {
    std::uint32_t number;
    if (!parse_number(text, number)) {
      why.put("'");
      put_escaped(why, text);
      why.put("' is not a number from 0 to 4294967295 (decimal or 0x hexadecimal)");
      return false;
    }
    store_word(value.bytes, number, order);
    value.size = 4;
    return true;
  }
  if (is_text_type(type)) {
    const std::size_t slot_size = static_cast<std::size_t>(nvstore::value_slot_size(type));
    if (text.find('\0') != std::string_view::npos) {
      why.put("a text cannot hold a zero byte (\\x00)");
      return false;
    }
    // A text needs slot_size - 1 bytes plus its zero byte: for a 128-byte slot, 127 characters
    // pass, and 128 pass only with whole_slot, in which case no zero byte is appended below.
    if (text.size() > slot_size - 1 && !(whole_slot && text.size() == slot_size)) {
      why.put("a type ");
      put_decimal(why, static_cast<std::uint64_t>(type));
      why.put(" text holds at most ");
      put_decimal(why, slot_size - 1);
      why.put(" bytes, not ");
      put_decimal(why, text.size());
      return false;
    }
    for (char c : text) value.bytes[value.size++] = static_cast<std::uint8_t>(c);
    if (value.size < slot_size) value.bytes[value.size++] = 0;
    return true;
  }
  if (type == kSixBytes) {
    if (!parse_six_bytes(text, value.bytes)) {
      why.put("'");
      put_escaped(why, text);
      why.put("' is not six hex bytes such as 00:11:22:aa:bb:cc");
      return false;
    }
    value.size = 6;
    return true;
  }
  // Any other type takes only empty text, which gives a value of size zero.
  if (text.empty()) return true;  // nothing to hold, nothing given
  why.put("a record of type ");
  put_decimal(why, static_cast<std::uint64_t>(type));
  why.put(" holds no value");
  return false;
}

}  // namespace toolkit
