// The JSON members of an image's state that show, check and scan share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "nvblock/block_image.h"
#include "nvblock/json_writer.h"
#include "toolkit/text/findings.h"

namespace nvblock {

// Bytes as a member: a string where they are UTF-8, else null and the
// bytes in hex in NAME_hex.
void put_bytes_member(JsonWriter& json, std::string_view name, std::string_view bytes);
// "checksum": {"stored": N, "computed": N, "matches": BOOL}
void put_checksum_member(JsonWriter& json, const BlockImage& image);
// A finding: where, whether it is damage (a change is refused) and whether
// the export loses it, and what it says.
void put_finding(JsonWriter& json, const toolkit::Finding& f, const BlockImage& image);
// The checksum and the findings, as members.
void put_findings_members(JsonWriter& json, const BlockImage& image, const std::vector<toolkit::Finding>& findings);

// `json` on standard output as one line.
void print_line(std::string json);

}  // namespace nvblock
