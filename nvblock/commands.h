// The commands of nvblock, each on parsed options.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "nvblock/block_image.h"
#include "toolkit/io/exit_status.h"

namespace nvblock {

// Exit statuses, both tools' (toolkit/io): kFound when verify finds no
// match, check findings, get a missing key, diff differences, show a block
// that is erased or cut off, scan no block; kDamaged when get reads a
// damaged block.
using toolkit::kDamaged;
using toolkit::kFailed;
using toolkit::kFound;
using toolkit::kOk;

struct Options {
  std::string command;
  std::vector<std::string> args;  // after the command
  std::string format = "table";
  ByteOrder order = ByteOrder::Big;
  std::optional<std::size_t> offset;  // both sides of diff, unless a side has its own
  std::optional<std::size_t> left_offset, right_offset;  // diff
  std::size_t step = 512;  // scan
  int add_type = 0;  // 0: none given
  std::optional<std::string> from;
  std::optional<std::string> output;
  bool force = false;      // change a damaged image
  bool cut_links = false;  // replace a file with other hard links
  bool raw = false;        // get: the value's bytes
  bool hex = false;        // get: numbers in hexadecimal
};

int show(const Options& options);
int get(const Options& options);
int set(const Options& options);
int add(const Options& options);
int remove(const Options& options);
int apply(const Options& options);
int seal(const Options& options);
int verify(const Options& options);
int check(const Options& options);
int diff(const Options& options);
int scan(const Options& options);
int create(const Options& options);

}  // namespace nvblock
