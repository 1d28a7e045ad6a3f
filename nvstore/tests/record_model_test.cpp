// Random sequences of record operations, checked after every step against a
// plain model of the record list: an ordered list of records that is laid
// out as a block and compared byte for byte, so every invariant of the block
// (records packed from offset 8, zero tail, header and trailer untouched) is
// checked along with every result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "nvstore/core/lock_words.h"
#include "nvstore/core/record_block.h"
#include "nvstore/tests/support/block_builder.h"

namespace {

using test_support::BlockBuilder;
using test_support::BlockValue;
using test_support::Bytes;
using test_support::RecordSpec;

// The types whose values get_value copies as zero-ended text, and the types that hold one 4-byte
// word.
bool is_text(std::uint8_t type) { return type == 3 || type == 4 || type == 7; }
bool is_number(std::uint8_t type) { return type == 1 || type == 2 || type == 5; }

Bytes four_bytes(const void* at) {
  const auto* p = static_cast<const std::uint8_t*>(at);
  return Bytes(p, p + 4);
}

// One record of the model. size() is its full length in the block: the 4-byte header, the key plus
// its zero, the enable key with no zero, and the slot.
struct ModelRecord {
  RecordSpec spec;  // value holds the whole slot
  std::size_t size() const { return 4 + spec.key.size() + 1 + spec.enable_key.size() + spec.value.size(); }
};

class Model {
 public:
  // Each starting spec's value is padded or cut to its type's slot size, so type 9 keeps no bytes
  // and "unit" is zero-filled to 128.
  Model(const std::vector<RecordSpec>& specs, const BlockValue& image) : frame_(image) {
    for (RecordSpec spec : specs) {
      spec.value.resize(static_cast<std::size_t>(nvstore::value_slot_size(spec.type)), 0);
      records_.push_back({spec});
    }
  }

  // Rebuilds the block from the record list inside a copy of the starting image, zeroing the
  // record area first. Header, trailer and zero tail can then all be compared with the real block.
  BlockValue image() const {
    BlockValue image = frame_;
    std::fill(image.bytes + nvstore::kRecordAreaStart, image.bytes + nvstore::kRecordAreaEnd, 0);
    BlockBuilder b;
    for (const auto& r : records_) b.add(r.spec);
    std::copy(b.image().bytes + nvstore::kRecordAreaStart, b.image().bytes + b.end(),
              image.bytes + nvstore::kRecordAreaStart);
    return image;
  }

  int type(const std::string& name) const {
    const ModelRecord* r = find(name);
    return r ? r->spec.type : -1;
  }

  // What a get copies out, or nothing when it fails.
  std::optional<Bytes> get(const std::string& name, std::size_t capacity = SIZE_MAX) const {
    const ModelRecord* r = find(name);
    if (!r) return std::nullopt;
    const Bytes& slot = r->spec.value;
    Bytes out;
    // A text with no zero in its slot loses its last slot byte to the added zero, as get_value
    // does. A type with no value gives empty bytes: a success that copies nothing.
    if (r->spec.type == 1 || r->spec.type == 2 || r->spec.type == 5) out.assign(slot.begin(), slot.begin() + 4);
    if (r->spec.type == 6) out.assign(slot.begin(), slot.begin() + 6);
    if (is_text(r->spec.type)) {
      auto zero = std::find(slot.begin(), slot.end(), 0);
      out.assign(slot.begin(), zero == slot.end() ? slot.end() - 1 : zero);
      out.push_back(0);
    }
    // The capacity counts the whole copy, the zero included.
    if (out.size() > capacity) return std::nullopt;
    return out;
  }

  int set(const std::string& name, const Bytes& source, std::size_t available = SIZE_MAX) {
    ModelRecord* r = find(name);
    if (!r) return -1;
    // Source bytes may be read only up to the smaller of available and the slot size. A number
    // type still needs 4 available bytes, which the next line checks.
    const std::optional<std::size_t> size = copy_size(r->spec.type, source, std::min(available, r->spec.value.size()));
    if (!size || *size > available) return -1;
    std::copy(source.begin(), source.begin() + static_cast<long>(*size), r->spec.value.begin());
    return 0;
  }

  int add(const std::string& name, int type, const Bytes& source) {
    // Types outside 1–7, keys longer than 254 characters and keys already present are refused
    // before anything is copied.
    if (type < 1 || type > 7 || name.size() > 254 || find(name)) return -1;
    ModelRecord r{{static_cast<std::uint8_t>(type), name, {}, ""}};
    r.spec.value.assign(static_cast<std::size_t>(nvstore::value_slot_size(type)), 0);
    const std::optional<std::size_t> size = copy_size(r.spec.type, source, r.spec.value.size());
    // used() counts from offset 8, so a record fits only if it ends at or before kRecordAreaEnd.
    if (!size || used() + r.size() > nvstore::kRecordAreaEnd) return -1;
    std::copy(source.begin(), source.begin() + static_cast<long>(*size), r.spec.value.begin());
    records_.push_back(r);
    return 0;
  }

  int remove(const std::string& prefix) {
    // Removes only the first record whose key begins with the prefix; an empty prefix therefore
    // matches the first record.
    auto it = std::find_if(records_.begin(), records_.end(),
                           [&](const ModelRecord& r) { return r.spec.key.compare(0, prefix.size(), prefix) == 0; });
    if (it == records_.end()) return -1;
    records_.erase(it);
    return 0;
  }

  // The lock-word calls, written over the operations above as documented:
  // lock words are held only by records of the number types. `out` gets the
  // length and the eight words as far as they were read.
  int get_lock_words(std::vector<std::optional<Bytes>>& out) const {
    // Reading stops at the first missing or non-number entry and leaves the later entries empty.
    // Success needs all nine.
    out.assign(9, std::nullopt);
    out[0] = number("sw_lock_len");
    for (int i = 0; i < 8 && out[static_cast<std::size_t>(i)]; ++i)
      out[static_cast<std::size_t>(i) + 1] = number("sw_lock" + std::to_string(i));
    return out[8] ? 0 : -1;
  }
  // If any of the nine entries is missing, the length and eight words are appended. With
  // "sw_lock_len" present but "sw_lock3" missing, the length's add fails and -1 comes back. A
  // failure partway through the words returns -2 and keeps the words already added; otherwise
  // every entry is overwritten with 4 bytes available.
  int set_lock_words(const std::vector<Bytes>& words, const Bytes& length, std::int32_t length_value) {
    if (length_value < 0 || length_value > 255) return -1;
    std::vector<std::optional<Bytes>> probe;
    if (get_lock_words(probe) != 0) {
      if (add("sw_lock_len", 2, length) != 0) return -1;
      for (int i = 0; i < 8; ++i)
        if (add("sw_lock" + std::to_string(i), 2, words[static_cast<std::size_t>(i)]) != 0) return -2;
      return 0;
    }
    if (set("sw_lock_len", length, 4) != 0) return -3;
    for (int i = 0; i < 8; ++i)
      if (set("sw_lock" + std::to_string(i), words[static_cast<std::size_t>(i)], 4) != 0) return -4;
    return 0;
  }

 private:
  // The bytes to copy are 4 for words, 6 for type 6, up to and including the zero for texts, and 0
  // otherwise. For example, with limit 128 and a source of 130 letters plus a zero, the search
  // covers 128 bytes and stops at index 128 ≥ limit, so the copy is refused. A source shorter than
  // the needed size is refused too.
  static std::optional<std::size_t> copy_size(std::uint8_t type, const Bytes& source, std::size_t limit) {
    std::size_t size = 0;
    if (type == 1 || type == 2 || type == 5) size = 4;
    if (type == 6) size = 6;
    if (is_text(type)) {
      auto zero = std::find(source.begin(), source.begin() + static_cast<long>(std::min(limit, source.size())), 0);
      if (zero == source.end() || static_cast<std::size_t>(zero - source.begin()) >= limit) return std::nullopt;
      size = static_cast<std::size_t>(zero - source.begin()) + 1;
    }
    if (size > source.size()) return std::nullopt;
    return size;
  }
  // Lock words count only when a number type holds them.
  std::optional<Bytes> number(const std::string& name) const {
    const ModelRecord* r = find(name);
    if (!r || !is_number(r->spec.type)) return std::nullopt;
    return get(name);
  }
  std::size_t used() const {
    std::size_t total = nvstore::kRecordAreaStart;
    for (const auto& r : records_) total += r.size();
    return total;
  }
  // Exact comparison and first match, as record_type behaves in the block tests.
  const ModelRecord* find(const std::string& name) const {
    for (const auto& r : records_)
      if (r.spec.key == name) return &r;
    return nullptr;
  }
  ModelRecord* find(const std::string& name) {
    return const_cast<ModelRecord*>(static_cast<const Model*>(this)->find(name));
  }

  BlockValue frame_;
  std::vector<ModelRecord> records_;
};

// Draws keys, types and values from a seeded mt19937, so a given seed replays the same operations.
class Script {
 public:
  explicit Script(unsigned seed) : random_(seed) {}

  int pick(int below) { return std::uniform_int_distribution<int>(0, below - 1)(random_); }

  std::string key() {
    // The keys overlap as prefixes and include the lock-word names, plus keys of 254 and 255
    // characters around the key-length limit.
    static const std::vector<std::string> keys = {
        "", "a", "ab", "abc", "sw_lock", "sw_lock_len", "sw_lock0", "sw_lock1", "sw_lock3", "sw_lock7",
        "mac", "hostname", std::string(254, 'k'), std::string(255, 'k')};
    // Many distinct keys as well, so that the block fills up.
    if (pick(3) == 0) return "n" + std::to_string(pick(400));
    return keys[static_cast<std::size_t>(pick(static_cast<int>(keys.size())))];
  }
  // A value for a record of `type`: a text for the text types, else raw bytes.
  Bytes value(int type) {
    if (is_text(static_cast<std::uint8_t>(type))) {
      // One text in four has up to 599 letters, longer than any slot, so those adds and sets are
      // refused; the rest stay under 20.
      const int length = pick(4) == 0 ? pick(600) : pick(20);
      Bytes text;
      for (int i = 0; i < length; ++i) text.push_back(static_cast<std::uint8_t>('a' + pick(26)));
      text.push_back(0);
      return text;
    }
    // Eight raw bytes cover both the 4-byte words and type 6's six bytes.
    Bytes raw(8);
    for (auto& b : raw) b = static_cast<std::uint8_t>(pick(256));
    return raw;
  }
  // The range -2 to 9 includes invalid types on both sides of 1–7.
  int type() { return pick(12) - 2; }  // -2 to 9

 private:
  std::mt19937 random_;
};

void run_script(unsigned seed, int steps) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  // The starting records are a lock length, a text with an enable key and sense 1, and an unknown
  // type with an enable key but no slot.
  const std::vector<RecordSpec> start = {
      {2, "sw_lock_len", test_support::word(3), "", 0},
      {3, "hostname", test_support::text("unit"), "EN", 1},
      {9, "odd", {}, "xyz", 2},
  };
  BlockBuilder builder;
  for (const auto& spec : start) builder.add(spec);
  // The real block and the model start from the same builder image, which also gives the model its
  // header and trailer.
  BlockValue real = builder.image();
  Model model(start, real);
  Script script(seed);

  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const std::string key = script.key();
    // Out of ten draws, four add, one sets, one removes, two get, one writes lock words and one
    // reads them.
    switch (script.pick(10)) {
      case 0:
      case 1:
      case 2:
      case 3: {
        const int type = script.type();
        const Bytes value = script.value(type);
        ASSERT_EQ(nvstore::add_record(real.bytes, key.c_str(), type, value.data()), model.add(key, type, value))
            << "add " << key << " type " << type;
        break;
      }
      case 4: {
        const int type = model.type(key);
        // For a key the model lacks, a word-sized value is used, so set's refusal is what gets
        // compared.
        const Bytes value = script.value(type < 0 ? 2 : type);
        ASSERT_EQ(nvstore::set_value(real.bytes, key.c_str(), value.data()), model.set(key, value)) << "set " << key;
        break;
      }
      case 5: {
        // A random prefix of the key, anywhere from empty to the whole key.
        const std::string prefix = key.substr(0, static_cast<std::size_t>(script.pick(static_cast<int>(key.size()) + 1)));
        ASSERT_EQ(nvstore::remove_record(real.bytes, prefix.c_str()), model.remove(prefix)) << "remove " << prefix;
        break;
      }
      case 6:
      case 7: {
        // The 0xEE fill reveals any write past the expected copy.
        Bytes out(600, 0xEE);
        const std::optional<Bytes> expected = model.get(key);
        ASSERT_EQ(nvstore::get_value(real.bytes, key.c_str(), out.data()), expected ? 0 : -1) << "get " << key;
        ASSERT_EQ(nvstore::record_type(real.bytes, key.c_str()), model.type(key)) << "type " << key;
        if (expected) {
          ASSERT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(expected->size())), *expected) << key;
          ASSERT_EQ(out[expected->size()], 0xEE) << key;
        }
        break;
      }
      case 8: {
        std::vector<Bytes> words;
        std::uint32_t raw_words[8];
        for (int i = 0; i < 8; ++i) {
          words.push_back(script.value(2));
          words.back().resize(4);
          std::memcpy(&raw_words[i], words.back().data(), 4);
        }
        // One draw in ten asks for a length of 256, outside the accepted 0–255.
        const std::int32_t length = script.pick(10) == 0 ? 256 : script.pick(256);
        ASSERT_EQ(nvstore::set_lock_words(real.bytes, raw_words, length),
                  model.set_lock_words(words, test_support::word(static_cast<std::uint32_t>(length)), length))
            << "set lock words";
        break;
      }
      case 9: {
        std::int32_t length;
        std::uint32_t words[8];
        // The sentinel bytes show which outputs were filled in and which were left untouched.
        std::memset(&length, 0xEE, sizeof length);
        std::memset(words, 0xEE, sizeof words);
        std::vector<std::optional<Bytes>> expected;
        ASSERT_EQ(nvstore::get_lock_words(real.bytes, words, &length), model.get_lock_words(expected))
            << "get lock words";
        // What was read is filled in; the rest is untouched.
        ASSERT_EQ(four_bytes(&length), expected[0].value_or(Bytes(4, 0xEE))) << "lock length";
        for (std::size_t i = 0; i < 8; ++i)
          ASSERT_EQ(four_bytes(&words[i]), expected[i + 1].value_or(Bytes(4, 0xEE))) << "lock word " << i;
        break;
      }
    }
    // The whole block is compared after every operation, whatever that operation returned.
    ASSERT_TRUE(real == model.image()) << "the block differs from the model";
  }
}

TEST(RecordModel, RandomOperationSequencesMatchTheModel) {
  // Twelve seeds of 3000 steps each. A failed ASSERT leaves only run_script, so HasFatalFailure
  // stops the remaining seeds.
  for (unsigned seed = 1; seed <= 12; ++seed) {
    run_script(seed, 3000);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
