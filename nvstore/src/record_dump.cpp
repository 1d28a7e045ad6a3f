#include <cstdio>
#include <cstring>

#include "record_block.h"

namespace nvstore {
namespace {

// A field of a damaged record may start past the end of the block.
const char* text_at(const Block& block, std::size_t offset) {
  return offset < kBlockSize ? reinterpret_cast<const char*>(block + offset) : "";
}

}  // namespace

void dump_records(const Block& block) {
  for (RecordWalk walk(block); !walk.done(); walk.next()) {
    const Record& r = walk.record();
    // Texts are printed with a precision so that a slot or key without its
    // zero byte stops at its own end.
    std::printf("----CONFIG_OBJECT_TYPE(dp):%d\n", r.type);
    std::printf("CONFIG_OBJECT_KEYLEN(dp):%d\n", r.key_length);
    std::printf("CONFIG_OBJECT_ENABLE_SENSE(dp):%d\n", r.enable_sense);
    std::printf("CONFIG_OBJECT_ENABLE_KEYLEN(dp):%d\n", r.enable_key_length);
    std::printf("CONFIG_OBJECT_KEY(dp):%.*s\n", static_cast<int>(r.key_bytes_in_block()),
                text_at(block, r.key()));
    std::printf("CONFIG_OBJECT_ENABLE_KEY(dp):%d\n", static_cast<int>(r.enable_key()));
    switch (r.type) {
      case 1:
      case 2:
      case 5: {
        if (r.value_bytes_in_block() < 4) break;  // no number to show
        std::uint32_t word;
        std::memcpy(&word, block + r.value(), sizeof word);
        std::printf("CONFIG_OBJECT_VALUE(dp):%x\n", static_cast<unsigned>(word));
        break;
      }
      case 3:
      case 4:
      case 6:
      case 7:
        std::printf("CONFIG_OBJECT_VALUE(dp):%.*s\n", static_cast<int>(r.value_bytes_in_block()),
                    text_at(block, r.value()));
        break;
      default:
        break;
    }
  }
}

}  // namespace nvstore
