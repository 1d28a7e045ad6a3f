// Blocks whose records no tool makes but which are not damage: the tools must
// read them, and an export must carry them or say that it cannot. Shared by
// nvblock's export test and the settings fuzz target's seeds.
#pragma once

#include <string>
#include <vector>

#include "nvstore/tests/support/block_builder.h"

namespace test_support {

struct UnusualBlock {
  const char* what;
  BlockValue image;  // without its checksum word
  bool lossy;        // the settings lines of an export cannot rebuild it
};

inline std::vector<UnusualBlock> unusual_blocks() {
  BlockBuilder longer;
  longer.raw({3, 6, 0, 0, 'k', 'e', 'y', 0, 'x', 'y'}).raw(Bytes(128, 0));  // key length past the key's zero
  BlockBuilder empty_key;
  empty_key.add(2, "", word(5)).add(3, "after", text("x"));
  BlockBuilder behind;
  behind.add(2, "count", word(1));
  BlockValue behind_image = behind.image();
  behind_image.bytes[behind.end() + 30] = 0x42;
  BlockBuilder no_zero;
  no_zero.raw({2, 3, 0, 0, 'a', 'b', 'c', 0, 0, 0, 9}).add(3, "full", Bytes(128, 'f'));
  BlockBuilder enabled;
  enabled.add({3, "guarded", text("on"), std::string("E\0N", 3), 7}).add(200, "odd");
  BlockBuilder duplicate;
  duplicate.add(2, "count", word(1)).add(2, "count", word(2));
  return {
      {"key length past the key", longer.image(), false},
      {"empty key", empty_key.image(), false},
      {"bytes behind the list", behind_image, false},
      {"key and text without their zero bytes", no_zero.image(), false},
      {"enable key and an unknown type", enabled.image(), false},
      {"duplicate key", duplicate.image(), true},
  };
}

}  // namespace test_support
