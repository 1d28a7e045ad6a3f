// Settings files: the lines that `show --format env` prints and that `apply`
// and `new --from` read.
//
//   KEY=VALUE            the value of record KEY
//   KEY:TYPE=VALUE       the same; a missing record is added with TYPE
//   %header=HEX          the 8 header bytes
//   %trailer=HEX         the 4 trailer bytes
//   %enable=SENSE:EKEY   the next record's enable sense and enable key
//   %slot=HEX            the next record's whole value slot, where it holds
//                        more than its value (old bytes behind a text)
//   # comment, and empty lines
//
// Keys, enable keys and texts are escaped (\\, \xNN); a key also escapes
// space, '=', ':' and a leading '#' or '%'.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "block_image.h"

namespace nvblock {

struct RecordSetting {
  std::string key;
  std::optional<int> type;
  std::optional<std::uint8_t> enable_sense;
  std::optional<std::string> enable_key;
  std::optional<std::string> slot;  // the whole slot's bytes
  std::string value;
  std::string where;  // "FILE:LINE", for messages
};

struct Settings {
  std::optional<std::string> header;   // 8 bytes
  std::optional<std::string> trailer;  // 4 bytes
  std::vector<RecordSetting> records;
};

// Reads settings; returns an error message naming the file and line.
std::optional<std::string> parse_settings(std::istream& in, const std::string& source, Settings& settings);

// The settings that rebuild `image`'s block: its header, trailer and records.
std::string export_settings(const nvstore::Block& block);

struct ApplyOptions {
  std::optional<int> add_type;  // for missing records of untyped lines
  bool restoring = false;       // new --from: keys as they were, any type
};

// Applies `settings` to `block`: all of them, or an error message.
std::optional<std::string> apply_settings(nvstore::Block& block, const Settings& settings, const ApplyOptions& options);

}  // namespace nvblock
