// Builds configuration blocks for the tests record by record.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nvstore/core/record_block.h"

namespace test_support {

using Bytes = std::vector<std::uint8_t>;

// A block by value, so tests can keep and compare copies. Its bytes are an
// allocation of exactly the block's size, so AddressSanitizer reports any
// access past the block.
class BlockValue {
  std::unique_ptr<nvstore::Block[]> storage_{new nvstore::Block[1]()};

 public:
  nvstore::Block& bytes = storage_[0];

  BlockValue() = default;
  BlockValue(const BlockValue& other) { *this = other; }
  BlockValue& operator=(const BlockValue& other) {
    std::memcpy(bytes, other.bytes, sizeof bytes);
    return *this;
  }

  bool operator==(const BlockValue& other) const {
    return std::memcmp(bytes, other.bytes, sizeof bytes) == 0;
  }
  Bytes slice(std::size_t offset, std::size_t length) const {
    return Bytes(bytes + offset, bytes + offset + length);
  }
};

// The 4 bytes of `value` as this processor stores them.
inline Bytes word(std::uint32_t value) {
  Bytes out(4);
  std::memcpy(out.data(), &value, 4);
  return out;
}

// `text` with its zero byte.
inline Bytes text(const std::string& value) {
  Bytes out(value.begin(), value.end());
  out.push_back(0);
  return out;
}

struct RecordSpec {
  std::uint8_t type;
  std::string key;
  Bytes value;             // laid at the start of the value slot
  std::string enable_key;  // its bytes, no zero byte added
  std::uint8_t enable_sense = 0;
};

class BlockBuilder {
 public:
  // Header and trailer get recognisable bytes so tests see them survive.
  BlockBuilder() {
    for (std::size_t i = 0; i < nvstore::kRecordAreaStart; ++i) image_.bytes[i] = 0xA0 + i;
    for (std::size_t i = nvstore::kRecordAreaEnd; i < nvstore::kBlockSize; ++i)
      image_.bytes[i] = 0xB0 + (i - nvstore::kRecordAreaEnd);
  }

  BlockBuilder& add(const RecordSpec& r) {
    std::uint8_t* p = image_.bytes + position_;
    p[0] = r.type;
    p[1] = static_cast<std::uint8_t>(r.key.size() + 1);
    p[2] = r.enable_sense;
    p[3] = static_cast<std::uint8_t>(r.enable_key.size());
    std::memcpy(p + 4, r.key.c_str(), r.key.size() + 1);
    std::uint8_t* slot = p + 4 + p[1] + p[3];
    std::memcpy(p + 4 + p[1], r.enable_key.data(), r.enable_key.size());
    if (!r.value.empty()) std::memcpy(slot, r.value.data(), r.value.size());
    offsets_.push_back(position_);
    position_ = static_cast<std::size_t>(slot - image_.bytes) +
                static_cast<std::size_t>(nvstore::value_slot_size(r.type));
    return *this;
  }
  BlockBuilder& add(std::uint8_t type, const std::string& key, const Bytes& value = {}) {
    return add(RecordSpec{type, key, value, ""});
  }
  // Records of an unknown type up to `offset`, to reach the end of the area.
  BlockBuilder& fill_until(std::size_t offset) {
    while (position_ < offset) {
      const std::size_t rest = offset - position_;
      const std::size_t size = rest <= 4 + 255 ? rest : 200;  // never leave under 5 bytes
      add(9, std::string(size - 5, 'f'));
    }
    return *this;
  }
  // Raw bytes at the current position, for damaged records.
  BlockBuilder& raw(const Bytes& bytes) {
    std::memcpy(image_.bytes + position_, bytes.data(), bytes.size());
    offsets_.push_back(position_);
    position_ += bytes.size();
    return *this;
  }

  const BlockValue& image() const { return image_; }
  const std::vector<std::size_t>& offsets() const { return offsets_; }
  std::size_t end() const { return position_; }

 private:
  BlockValue image_;
  std::size_t position_ = nvstore::kRecordAreaStart;
  std::vector<std::size_t> offsets_;
};

// `image` with its checksum in place, as a save writes it.
inline BlockValue with_checksum(BlockValue image) {
  const std::uint32_t crc = nvstore::block_checksum(image.bytes);
  std::memcpy(image.bytes + nvstore::kChecksumOffset, &crc, sizeof crc);
  return image;
}

// A sound block of two records that differs from another by `count`, for
// tests that tell saves apart.
inline BlockValue counted_block(std::uint32_t count) {
  BlockBuilder b;
  b.add(2, "count", word(count)).add(3, "name", text("unit"));
  return with_checksum(b.image());
}

}  // namespace test_support
