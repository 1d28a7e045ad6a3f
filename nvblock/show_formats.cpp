/*
 * Prints one block for show in three forms: a fixed-width table, a single JSON object, and the
 * device's dump. Each form reads the records of `readable.block` in list order with RecordWalk,
 * and reads numbers in the image's byte order. The table and the JSON also report the cut, if any,
 * the lock-word group and the checksum state; the two share the helpers in the anonymous
 * namespace. The dump works on a copy whose number values are first turned into this machine's
 * byte order.
 */
#include "nvblock/show_formats.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <utility>

#include "nvblock/json_report.h"
#include "nvblock/json_writer.h"
#include "nvblock/text_output.h"
#include "toolkit/text/dump_text.h"
#include "toolkit/text/escaping.h"

namespace nvblock {
namespace {

using nvstore::Record;
using nvstore::RecordWalk;
using toolkit::Sink;

// Maps the machine's endianness onto ByteOrder, so that to_native_numbers can return at once when
// the image already has the machine's byte order.
constexpr ByteOrder kNative = std::endian::native == std::endian::big ? ByteOrder::Big : ByteOrder::Little;

std::string enable_column(const nvstore::Block& block, const Record& r) {
  // A record with sense 0 and no enable key shows "-". Otherwise, sense 1 with key "x" gives
  // "1:x", with the key escaped as in settings lines.
  if (r.enable_sense == 0 && r.enable_key_length == 0) return "-";
  return std::to_string(r.enable_sense) + ":" +
         text_of([&](Sink out) { toolkit::put_escaped_field(out, toolkit::enable_key(block, r)); });
}

std::string lock_words_line(const nvstore::Block& block, ByteOrder order) {
  const toolkit::LockGroup group = toolkit::read_lock_group(block, order);
  return text_of([&](Sink out) {
    out.put("lock words: ");
    // There are four cases, chosen by how much of the group was read: no record, some records
    // missing, all present but some not numbers, or complete. Only a complete group prints values:
    // values[0] in decimal as the length, and the rest as hex words.
    if (group.present == 0) {
      out.put("none");
    } else if (group.present < toolkit::kLockRecords) {
      toolkit::put_decimal(out, static_cast<std::uint64_t>(group.present));
      out.put(" of the 9 records ('nvblock check' says which are missing)");
    } else if (!group.complete()) {
      out.put("the 9 records, not all of them numbers ('nvblock check' says which)");
    } else {
      out.put("length ");
      toolkit::put_decimal(out, group.values[0]);
      out.put(';');
      for (int i = 1; i < toolkit::kLockRecords; ++i) {
        out.put(' ');
        toolkit::put_hex_word(out, group.values[i]);
      }
    }
  });
}

// null, or the length and the words, each null where it is no number.
void put_lock_words(JsonWriter& json, const nvstore::Block& block, ByteOrder order) {
  const toolkit::LockGroup group = toolkit::read_lock_group(block, order);
  // With no lock record the member is null, not an object. Otherwise each number is null where
  // readable[i] is false, so every word keeps its position in the array even in a partial group.
  if (group.present == 0) {
    json.null();
    return;
  }
  const auto number = [&](int i) {
    if (group.readable[i])
      json.number(group.values[i]);
    else
      json.null();
  };
  json.begin_object().name("length");
  number(0);
  json.name("words").begin_array();
  for (int i = 1; i < toolkit::kLockRecords; ++i) number(i);
  json.end_array().name("complete").boolean(group.complete()).end_object();
}

void put_record(JsonWriter& json, const nvstore::Block& b, const Record& r, ByteOrder order) {
  bool has_value;
  // value_text reports through has_value whether the record has a value; without one, "value" is
  // null. A number type writes the word loaded from the value bytes in the image's order, and
  // other types write the text.
  const std::string value = value_text(b, r, order, has_value);
  json.begin_object().name("offset").number(r.start).name("type").number(r.type);
  put_bytes_member(json, "key", toolkit::key_text(b, r));
  json.name("enable_sense").number(r.enable_sense);
  put_bytes_member(json, "enable_key", toolkit::enable_key(b, r));
  json.name("enable_key_length").number(r.enable_key_length);
  if (!has_value)
    json.name("value").null();
  else if (nvstore::is_number_type(r.type))
    json.name("value").number(toolkit::load_word(b + r.value(), order));
  else
    put_bytes_member(json, "value", value);
  json.end_object();
}

// The library's dump reads numbers in this machine's byte order.
void to_native_numbers(nvstore::Block& block, ByteOrder order) {
  // Only number records with at least 4 value bytes inside the block are reversed. A number value
  // cut short by the block's end is left as it is, so the reverse stays within the block.
  if (order == kNative) return;
  for (RecordWalk walk(block); !walk.done(); walk.next()) {
    const Record& r = walk.record();
    if (nvstore::is_number_type(r.type) && r.value_bytes_in_block() >= 4)
      std::reverse(block + r.value(), block + r.value() + 4);
  }
}

}  // namespace

void show_table(const BlockImage& image, const ReadableRecords& readable) {
  const nvstore::Block& b = readable.block;
  // The header is every byte in front of kRecordAreaStart, and the trailer is the 4 bytes at
  // kRecordAreaEnd.
  std::printf("header %s  trailer %s\n", hex_of(b, nvstore::kRecordAreaStart).c_str(),
              hex_of(b + nvstore::kRecordAreaEnd, 4).c_str());
  std::printf("%6s %4s  %-24s %-8s  %s\n", "offset", "type", "key", "enable", "value");
  for (RecordWalk walk(b); !walk.done(); walk.next()) {
    const Record& r = walk.record();
    bool has_value;
    const std::string value = value_text(b, r, image.order, has_value);
    std::printf("%6zu %4d  %-24s %-8s  %s\n", r.start, r.type, escaped(toolkit::key_text(b, r)).c_str(),
                enable_column(b, r).c_str(), has_value ? escaped(value).c_str() : "-");
  }
  // The cut's line comes after the last record read, where the list would have gone on.
  if (readable.cut) std::printf("%s\n", describe(*readable.cut, image).c_str());
  std::printf("%s\n%s\n", lock_words_line(b, image.order).c_str(), checksum_state(image).c_str());
}

void show_json(const BlockImage& image, const ReadableRecords& readable) {
  const nvstore::Block& b = readable.block;
  std::string out;
  JsonWriter json(out);
  json.begin_object();
  json.name("byte_order").string(toolkit::order_name(image.order));
  json.name("header").string(hex_of(b, nvstore::kRecordAreaStart));
  json.name("trailer").string(hex_of(b + nvstore::kRecordAreaEnd, 4));
  json.name("records").begin_array();
  for (RecordWalk walk(b); !walk.done(); walk.next()) put_record(json, b, walk.record(), image.order);
  json.end_array();
  json.name("lock_words");
  put_lock_words(json, b, image.order);
  put_checksum_member(json, image);
  json.name("cut_off");
  // Without a cut the member is null, so that cut_off is present in every object.
  if (readable.cut)
    put_finding(json, *readable.cut, image);
  else
    json.null();
  json.end_object();
  print_line(std::move(out));
}

void show_dump(const BlockImage& image, const ReadableRecords& readable, bool raw) {
  nvstore::Block native;
  // The copy keeps the caller's block in the image's byte order; only the copy has its numbers
  // turned to native order for the dump.
  std::memcpy(native, readable.block, sizeof native);
  to_native_numbers(native, image.order);
  toolkit::put_dump(to_stream(stdout), native, raw ? toolkit::DumpBytes::Raw : toolkit::DumpBytes::Displayable);
}

}  // namespace nvblock
