// Record fields and values as people read and type them: numbers in decimal
// (typed in decimal or 0x hexadecimal), texts as they are, type 6 as six hex
// bytes. The block is always the block as stored; its numbers are read and
// written in the byte order given, never in this processor's by accident.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "nvstore/core/record_block.h"
#include "toolkit/text/text_sink.h"

namespace toolkit {

using nvstore::Block;
using nvstore::is_number_type;
using nvstore::is_text_type;
using nvstore::Record;

enum class ByteOrder : std::uint8_t { Big, Little };
inline ByteOrder other(ByteOrder order) { return order == ByteOrder::Big ? ByteOrder::Little : ByteOrder::Big; }
inline std::string_view order_name(ByteOrder order) { return order == ByteOrder::Big ? "big" : "little"; }

std::uint32_t load_word(const std::uint8_t* bytes, ByteOrder order);
void store_word(std::uint8_t* bytes, std::uint32_t value, ByteOrder order);

inline constexpr int kSixBytes = 6;          // type 6: six bytes, two unused
inline constexpr std::size_t kLargestSlot = 512;

// The parts of a record's fields that lie in the block (a damaged record's
// lengths may reach past it).
std::string_view key_field(const Block& block, const Record& record);
std::string_view key_text(const Block& block, const Record& record);  // up to its zero byte
std::string_view enable_key(const Block& block, const Record& record);
std::string_view slot(const Block& block, const Record& record);
// A text value up to its zero byte, or the whole slot when it has none.
std::string_view text_value(const Block& block, const Record& record);

// The first record whose key text is `key`, as the library finds it.
bool find_key(const Block& block, std::string_view key, Record& found);

enum class NumberStyle : std::uint8_t { Decimal, Hex };

// Writes the value of `record` as text, unescaped (a text's own bytes).
// False, writing nothing, for a record without a value or whose number lies
// partly outside the block.
bool put_value(Sink out, const Block& block, const Record& record, ByteOrder order,
               NumberStyle style = NumberStyle::Decimal);

// A record type as typed for a new record: 1 to 7.
bool parse_record_type(std::string_view text, int& type);

// A number as typed: decimal or 0x hexadecimal, 0 to 4294967295.
bool parse_number(std::string_view text, std::uint32_t& number);

// Whether `key` may name a new record: 1 to 254 bytes of printable ASCII
// without spaces and '=', so that a settings line can always name it. Says
// why not into `why`.
bool check_new_key(std::string_view key, Sink why);

// The bytes a value occupies at the start of its slot.
struct ValueBytes {
  std::uint8_t bytes[kLargestSlot];
  std::size_t size = 0;
};

// Parses the unescaped `text` as a value of `type`: 4 bytes in `order` for a
// number, the text and its zero byte, six bytes for type 6. A text without
// room for its zero byte is taken only where `whole_slot` allows it (a slot
// rebuilt byte for byte). Says why not into `why`.
bool parse_value(int type, std::string_view text, ByteOrder order, ValueBytes& value, Sink why,
                 bool whole_slot = false);

}  // namespace toolkit
