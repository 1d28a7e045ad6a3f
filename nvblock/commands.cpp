#include "commands.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "record_values.h"

namespace nvblock {
namespace {

int fail(const std::string& message) {
  std::cerr << "nvblock: " << message << '\n';
  return kFailed;
}

std::string key_text(const nvstore::Block& block, const nvstore::Record& r) {
  const char* key = reinterpret_cast<const char*>(block + r.key());
  return std::string(key, strnlen(key, r.key_bytes_in_block()));
}

std::string hex(std::uint32_t value) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {  // bytes, not necessarily UTF-8
      char escaped[7];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::optional<std::string> load(const Options& options, BlockImage& image) {
  return read_image(options.args.at(0), options.offset, options.order, image);
}

// Runs a change on the image and saves it; nothing is written on failure.
template <typename Change>
int change_and_save(const Options& options, Change change) {
  BlockImage image;
  if (auto error = load(options, image)) return fail(*error);
  if (auto error = change(image.block)) return fail(*error);
  if (auto error = write_image(image)) return fail(*error);
  return kOk;
}

std::optional<std::string> set_record(nvstore::Block& block, const std::string& key, const std::string& text) {
  nvstore::Record record;
  if (!nvstore::find_record(block, key.c_str(), record)) return "no record '" + key + "'";
  const ParsedValue value = parse_value(record.type, text);
  if (!value.error.empty()) return key + ": " + value.error;
  if (nvstore::set_value(block, key.c_str(), value.bytes.data(), value.bytes.size()) != 0)
    return key + ": the value does not fit";
  return std::nullopt;
}

std::optional<std::string> add_record(nvstore::Block& block, const std::string& key, int type, const std::string& text) {
  if (nvstore::record_type(block, key.c_str()) >= 0) return "a record '" + key + "' exists already";
  if (key.size() > nvstore::kMaxKeyLength) return "a key has at most 254 characters";
  const ParsedValue value = parse_value(type, text);
  if (!value.error.empty()) return key + ": " + value.error;
  if (nvstore::add_record(block, key.c_str(), type, value.bytes.data()) != 0) {
    const std::size_t end = nvstore::list_end(block);
    return "no room for '" + key + "': " + std::to_string(end < nvstore::kRecordAreaEnd ? nvstore::kRecordAreaEnd - end : 0) +
           " bytes are free";
  }
  return std::nullopt;
}

void show_table(const BlockImage& image) {
  std::printf("%6s %4s  %-24s %6s  %s\n", "offset", "type", "key", "enable", "value");
  for (nvstore::RecordWalk walk(image.block); !walk.done(); walk.next()) {
    const nvstore::Record& r = walk.record();
    std::printf("%6zu %4d  %-24s %6d  %s\n", r.start, r.type, key_text(image.block, r).c_str(), r.enable_key_length,
                format_value(image.block, r).value_or("-").c_str());
  }
}

void show_json(const BlockImage& image) {
  std::printf("{\"byte_order\": \"%s\", \"records\": [", image.order == ByteOrder::Big ? "big" : "little");
  const char* separator = "";
  for (nvstore::RecordWalk walk(image.block); !walk.done(); walk.next()) {
    const nvstore::Record& r = walk.record();
    const std::optional<std::string> value = format_value(image.block, r);
    std::string value_json = "null";
    if (value) value_json = holds_number(r.type) ? *value : json_string(*value);
    std::printf("%s{\"offset\": %zu, \"type\": %d, \"key\": %s, \"enable_key_length\": %d, \"value\": %s}", separator,
                r.start, r.type, json_string(key_text(image.block, r)).c_str(), r.enable_key_length, value_json.c_str());
    separator = ", ";
  }
  std::printf("], \"checksum\": {\"stored\": %u, \"computed\": %u, \"matches\": %s}}\n", image.stored_checksum(),
              image.computed_checksum(), image.stored_checksum() == image.computed_checksum() ? "true" : "false");
}

std::string checksum_line(const BlockImage& image) {
  const std::uint32_t stored = image.stored_checksum();
  const std::uint32_t computed = image.computed_checksum();
  if (stored == computed) return "checksum " + hex(stored) + " matches";
  return "checksum " + hex(stored) + " does not match the block (" + hex(computed) + ")";
}

}  // namespace

int show(const Options& options) {
  BlockImage image;
  if (auto error = load(options, image)) return fail(*error);
  if (options.format == "dump") {
    nvstore::dump_records(image.block);
  } else if (options.format == "json") {
    show_json(image);
  } else {
    show_table(image);
    std::printf("%s\n", checksum_line(image).c_str());
  }
  return kOk;
}

int get(const Options& options) {
  BlockImage image;
  if (auto error = load(options, image)) return fail(*error);
  const std::string& key = options.args.at(1);
  nvstore::Record record;
  if (!nvstore::find_record(image.block, key.c_str(), record)) return fail("no record '" + key + "'");
  std::printf("%s\n", format_value(image.block, record).value_or("").c_str());
  return kOk;
}

int set(const Options& options) {
  return change_and_save(options, [&](nvstore::Block& block) {
    return set_record(block, options.args.at(1), options.args.at(2));
  });
}

int add(const Options& options) {
  const std::optional<int> type = parse_record_type(options.args.at(2));
  if (!type) return fail("'" + options.args.at(2) + "' is not a record type from 1 to 7");
  return change_and_save(options, [&](nvstore::Block& block) {
    return add_record(block, options.args.at(1), *type, options.args.at(3));
  });
}

int remove(const Options& options) {
  return change_and_save(options, [&](nvstore::Block& block) -> std::optional<std::string> {
    // The exact key: the library's own remove matches a prefix.
    nvstore::Record record;
    if (!nvstore::find_record(block, options.args.at(1).c_str(), record))
      return "no record '" + options.args.at(1) + "'";
    if (nvstore::remove_record_at(block, record) != 0)
      return "cannot remove '" + options.args.at(1) + "': a record behind it reaches past the record area";
    return std::nullopt;
  });
}

int verify(const Options& options) {
  BlockImage image;
  if (auto error = load(options, image)) return fail(*error);
  std::printf("%s: %s\n", image.path.c_str(), checksum_line(image).c_str());
  return image.stored_checksum() == image.computed_checksum() ? kOk : kChecksumMismatch;
}

int create(const Options& options) {
  if (auto error = create_empty_image(options.args.at(0))) return fail(*error);
  return kOk;
}

int apply(const Options& options) {
  const std::string& source = options.args.at(1);
  std::ifstream file;
  if (source != "-") {
    file.open(source);
    if (!file) return fail("cannot read " + source);
  }
  std::istream& lines = source == "-" ? std::cin : file;

  return change_and_save(options, [&](nvstore::Block& block) -> std::optional<std::string> {
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line[0] == '#') continue;
      const std::size_t equals = line.find('=');
      const std::string where = source + ":" + std::to_string(number) + ": ";
      if (equals == std::string::npos) return where + "not a key=value line";
      const std::string key = line.substr(0, equals);
      const std::string value = line.substr(equals + 1);
      std::optional<std::string> error;
      if (nvstore::record_type(block, key.c_str()) >= 0)
        error = set_record(block, key, value);
      else if (options.add_type)
        error = add_record(block, key, *options.add_type, value);
      else
        error = "no record '" + key + "' (--add TYPE adds missing records)";
      if (error) return where + *error + "; nothing was changed";
    }
    return std::nullopt;
  });
}

}  // namespace nvblock
