#include "nvstore/core/record_dump.h"

#include <cstring>

namespace nvstore {
namespace {

void put(MessageSink sink, MessageKind kind, long number, std::string_view bytes = {}) {
  sink.put(sink.context, {kind, 0, number, bytes});
}

// The bytes up to the first zero byte among `size` at `offset`; a field of
// a damaged record may start past the end of the block.
[[gnu::noinline]] std::string_view text_at(const Block& block, std::size_t offset, std::size_t size) {
  if (offset >= kBlockSize) return {};
  const auto* start = reinterpret_cast<const char*>(block + offset);
  const void* zero = std::memchr(start, 0, size);
  return {start, zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - start) : size};
}

}  // namespace

const char* dump_label(MessageKind kind) {
  static constexpr const char* kLabels[] = {
      "----CONFIG_OBJECT_TYPE(dp):",   "CONFIG_OBJECT_KEYLEN(dp):", "CONFIG_OBJECT_ENABLE_SENSE(dp):",
      "CONFIG_OBJECT_ENABLE_KEYLEN(dp):", "CONFIG_OBJECT_KEY(dp):", "CONFIG_OBJECT_ENABLE_KEY(dp):",
      "CONFIG_OBJECT_VALUE(dp):",      "CONFIG_OBJECT_VALUE(dp):"};
  return kLabels[static_cast<int>(kind) - static_cast<int>(MessageKind::DumpType)];
}

void dump_records(const Block& block, MessageSink sink) {
  for (RecordWalk walk(block); !walk.done(); walk.next()) {
    const Record& r = walk.record();
    // Type, key length, enable sense and enable key length: the header's bytes.
    for (int i = 0; i < 4; ++i)
      put(sink, static_cast<MessageKind>(static_cast<int>(MessageKind::DumpType) + i), block[r.start + i]);
    put(sink, MessageKind::DumpKey, 0, text_at(block, r.key(), r.key_bytes_in_block()));
    put(sink, MessageKind::DumpEnableKey, static_cast<long>(r.enable_key()));
    switch (r.type) {
      case 1:
      case 2:
      case 5: {
        if (r.value_bytes_in_block() < 4) break;  // no number to show
        std::uint32_t word;
        std::memcpy(&word, block + r.value(), sizeof word);
        put(sink, MessageKind::DumpNumber, static_cast<long>(word));
        break;
      }
      case 3:
      case 4:
      case 6:
      case 7:
        put(sink, MessageKind::DumpText, 0, text_at(block, r.value(), r.value_bytes_in_block()));
        break;
      default:
        break;
    }
  }
}

}  // namespace nvstore
