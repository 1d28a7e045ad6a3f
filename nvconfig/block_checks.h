// What nvconfig checks of a block before it changes it or prints from it,
// and what it says when it refuses: the shared findings, worded for the
// unit.
#pragma once

#include <bit>
#include <string_view>

#include "nvstore/core/record_block.h"
#include "toolkit/text/findings.h"
#include "toolkit/text/text_sink.h"

namespace nvconfig {

// The library stores numbers as this processor holds them: big-endian on
// the unit.
inline constexpr toolkit::ByteOrder kOrder =
    std::endian::native == std::endian::big ? toolkit::ByteOrder::Big : toolkit::ByteOrder::Little;
// Findings are worded for the unit, which has no byte-order option.
inline constexpr auto kNoOrderAdvice = toolkit::OrderAdvice::None;

// What brings back a block that is erased or was cut off: a fresh checksum
// over it would make the damage look sound.
inline constexpr char kRestoreOrRebuild[] =
    "'nvconfig restore FILE' writes a backup back, and settings lines kept from 'nvconfig show' rebuild it: "
    "restore a block of 8192 zero bytes, then 'nvconfig apply' the lines";

// Reasons from the tools' shared part, collected before they are printed.
struct Reason {
  char text[1024];
  toolkit::BufferSink buffer{text, sizeof text};
  toolkit::Sink sink() { return buffer.sink(); }
  std::string_view view() const { return buffer.text(); }
};

// Each says why, if the block is one it names, and returns whether it is.
// Erased or cut off: never changed, not even with --force; `what` names it.
bool refused_as_cut_off(const nvstore::Block& stored, std::string_view what);
// Damaged: a change of the block on `path` is refused.
bool refused_as_damaged(const char* path, const nvstore::Block& stored);
// Damaged: a warning that ends with what it means for the command, by
// default for what get, print and lock print from it.
bool warned_as_damaged(const char* path, const nvstore::Block& stored,
                       std::string_view meaning = "what is printed may be wrong ('nvconfig verify' lists every finding)");

}  // namespace nvconfig
