// What nvblock reads besides images: settings files and dumps read piece
// by piece, FILE or standard input for "-".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "nvstore/core/record_block.h"
#include "toolkit/text/settings_lines.h"
#include "toolkit/text/value_text.h"

namespace nvblock {

// Reads `source` to its end, handing each piece to `use`, which says why
// it stops early into its argument. Returns an error message.
std::optional<std::string> read_pieces(const std::string& source,
                                       const std::function<bool(std::string_view, std::string&)>& use);

// Reads settings from `source` into `block`, all lines or none; read errors
// part-way apply nothing either. Returns an error message.
std::optional<std::string> apply_settings_file(const std::string& source, nvstore::Block& block,
                                               toolkit::ByteOrder order, toolkit::ApplyOptions apply_options);

}  // namespace nvblock
