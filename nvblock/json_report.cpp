/*
 * Writes an image's checksum and findings as JSON members through JsonWriter, and prints a
 * finished JSON text as one line.
 */
#include "nvblock/json_report.h"

#include <cstdio>

#include "nvblock/report.h"
#include "toolkit/text/escaping.h"

namespace nvblock {

void put_bytes_member(JsonWriter& json, std::string_view name, std::string_view bytes) {
  // Bytes that are not UTF-8 cannot go into a JSON string. The member then becomes null and a
  // sibling NAME_hex member carries the bytes, so "key" becomes "key": null, "key_hex": "...".
  if (toolkit::is_utf8(bytes)) {
    json.name(name).string(bytes);
    return;
  }
  json.name(name).null();
  json.name(std::string(name) + "_hex")
      .string(hex_of(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void put_checksum_member(JsonWriter& json, const BlockImage& image) {
  const std::uint32_t stored = toolkit::stored_checksum(image.stored, image.order);
  const std::uint32_t computed = nvstore::block_checksum(image.stored);
  json.name("checksum").begin_object();
  // matches is derived here from the stored word read in the image's byte order, not taken from a
  // finding.
  json.name("stored").number(stored).name("computed").number(computed).name("matches").boolean(stored == computed);
  json.end_object();
}

void put_finding(JsonWriter& json, const toolkit::Finding& f, const BlockImage& image) {
  json.begin_object().name("offset");
  // kWholeBlock marks a finding about the whole block; its offset prints as null.
  if (f.offset == toolkit::kWholeBlock)
    json.null();
  else
    json.number(f.offset);
  json.name("damage").boolean(toolkit::is_damage(f.kind));
  json.name("lossy").boolean(toolkit::makes_export_lossy(f.kind));
  // describe's text may hold bytes that are not UTF-8, so it goes through put_bytes_member and
  // yields text or text_hex.
  put_bytes_member(json, "text", describe(f, image));
  json.end_object();
}

void put_findings_members(JsonWriter& json, const BlockImage& image, const std::vector<toolkit::Finding>& findings) {
  put_checksum_member(json, image);
  json.name("findings").begin_array();
  for (const toolkit::Finding& f : findings) put_finding(json, f, image);
  json.end_array();
}

void print_line(std::string json) {
  // The newline ends the single line; json is taken by value, so appending leaves the caller's
  // string as it was.
  json += '\n';
  std::fwrite(json.data(), 1, json.size(), stdout);
}

}  // namespace nvblock
