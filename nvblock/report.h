// What nvblock's commands say of an image, as strings: escaped names and
// bytes, counts, the checksum's state and the findings, and the records as
// show, get and diff read them. Errors go to standard error through fail().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nvblock/block_image.h"
#include "toolkit/text/findings.h"

namespace nvblock {

// Says `message` on standard error; returns kFailed.
int fail(const std::string& message);

std::string escaped(std::string_view bytes);
// 'bytes', escaped, for messages.
std::string quoted(std::string_view bytes);
std::string counted(std::size_t count, std::string_view noun);
std::string hex_of(const std::uint8_t* bytes, std::size_t size);
std::string checksum_state(const BlockImage& image);
std::string describe(const toolkit::Finding& f, const BlockImage& image);
std::vector<toolkit::Finding> findings_of(const BlockImage& image);
// The value of a record as text, unescaped; `has_value` false for a record
// without one.
std::string value_text(const nvstore::Block& block, const nvstore::Record& r, ByteOrder order, bool& has_value);

// What check says of a block, each a line's text: the checksum state, the
// other findings, their count.
std::vector<std::string> check_lines(const BlockImage& image, const std::vector<toolkit::Finding>& findings);

// The records of a block as show, get and diff read them: a block that is
// erased or cut off has its record area cleared behind the records in front
// of the cut, whose erased or older bytes would read as records.
struct ReadableRecords {
  nvstore::Block block;
  std::optional<toolkit::Finding> cut;
};
ReadableRecords readable_records(const BlockImage& image);

}  // namespace nvblock
