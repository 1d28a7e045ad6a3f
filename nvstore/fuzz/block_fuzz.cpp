// Fuzz target: an arbitrary block, loaded from the simulated flash, and a
// short script of operations on it. Destinations and sources are heap
// buffers of exactly the size a caller would give, so any read or write past
// what the library may touch is caught. After every change, the records it
// was not asked to change must have kept their bytes, and reading the lock
// words must deliver what the records hold.
//
// The operations are the ones the exported functions wrap one to one, on a
// block of the target's own, so the block can be checked after each step.
//
// Input: one byte L, L script bytes, then the block (zero-padded to 8192).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nvstore/core/block_storage.h"
#include "nvstore/core/lock_words.h"
#include "nvstore/core/record_block.h"
#include "nvstore/core/record_dump.h"
#include "nvstore/devices/simulated_flash.h"
#include "nvstore/tests/support/untouched_records.h"

namespace {

class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// A caller's buffer of exactly `size` bytes.
using Buffer = std::unique_ptr<std::uint8_t[]>;
Buffer buffer(std::size_t size) { return Buffer(new std::uint8_t[size ? size : 1]()); }

const char* const kKeys[] = {"", "a", "sw_lock", "sw_lock_len", "sw_lock0", "sw_lock7",
                             "hostname", "mac", "count"};

// A key: one of the usual ones, or a text from the script up to 259 bytes.
std::string key(Script& script) {
  const std::uint8_t pick = script.next();
  if (pick < 200) return kKeys[pick % (sizeof kKeys / sizeof *kKeys)];
  std::string text(script.next() + pick % 4, 'z');
  for (char& c : text) c = static_cast<char>(script.next() | 1);
  return text;
}

// A value as a caller gives it for `type`: raw bytes of the type's size, or a
// zero-terminated text (sometimes too long for the slot).
Buffer value(Script& script, int type) {
  if (type == 3 || type == 4 || type == 7) {
    const std::size_t length = script.next() * (type == 4 ? 3u : 1u);
    Buffer text = buffer(length + 1);
    for (std::size_t i = 0; i < length; ++i) text[i] = script.next() | 1;
    return text;
  }
  Buffer raw = buffer(type == 6 ? 6 : 4);
  for (int i = 0; i < (type == 6 ? 6 : 4); ++i) raw[i] = script.next();
  return raw;
}

// What a get of `type` delivers at the most.
std::size_t get_size(int type) {
  switch (type) {
    case 1: case 2: case 5: return 4;
    case 6: return 6;
    case 3: case 4: case 7: return static_cast<std::size_t>(nvstore::value_slot_size(type));
    default: return 0;
  }
}

// Just the range that a save erases, which keeps each run cheap.
constexpr std::uint32_t kPartitionSize = 0x20000;
std::uint8_t g_flash_bytes[kPartitionSize];
nvstore::Block g_scratch;

constexpr nvstore::MessageSink kDiscard{[](void*, const nvstore::Message&) {}, nullptr};

// A partition of one erase block holding `stored`, then erased bytes.
test_support::SimulatedFlash& partition(const nvstore::Block& stored) {
  static std::unique_ptr<test_support::SimulatedFlash> flash;
  std::memset(g_flash_bytes, 0xFF, sizeof g_flash_bytes);
  std::memcpy(g_flash_bytes, stored, sizeof stored);
  flash = std::make_unique<test_support::SimulatedFlash>(g_flash_bytes, test_support::FlashLayout{kPartitionSize, kPartitionSize});
  return *flash;
}

// Loads `stored` from the partition.
void load(const nvstore::Block& stored, nvstore::Block& block) {
  if (nvstore::load_block(partition(stored).device(), block, g_scratch, kDiscard) != 0) __builtin_trap();
}

// Runs `change` on `block` and traps when it touched what it must not.
template <typename Run>
void checked(nvstore::Block& block, test_support::Change change, const std::vector<std::string>& names, Run run) {
  nvstore::Block before;
  std::memcpy(before, block, sizeof before);
  const int result = run();
  if (!test_support::untouched_records_problem(before, block, change, names, result).empty()) __builtin_trap();
}

std::vector<std::string> lock_keys() {
  std::vector<std::string> keys = {"sw_lock_len"};
  for (int i = 0; i < 8; ++i) keys.push_back("sw_lock" + std::to_string(i));
  return keys;
}

// The length and the words that reading the lock words delivers, worked out
// from the records alone: in that order, up to the first key whose first
// record is missing or is not a 4-byte number lying in the block. Returns
// how many were read.
std::size_t readable_lock_words(const nvstore::Block& block, std::uint8_t (&values)[9][4]) {
  const std::vector<test_support::WalkedRecord> records = test_support::walk_records(block);
  const std::vector<std::string> keys = lock_keys();
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const auto r = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.key == keys[k]; });
    if (r == records.end() || !(r->type == 1 || r->type == 2 || r->type == 5) || r->value + 4 > nvstore::kBlockSize)
      return k;
    std::memcpy(values[k], block + r->value, 4);
  }
  return keys.size();
}

// Reads the lock words and traps unless exactly the readable ones were
// filled in and the rest of the caller's buffers kept their bytes.
void check_lock_words(const nvstore::Block& block) {
  auto words = std::make_unique<std::uint32_t[]>(8);
  auto length = std::make_unique<std::int32_t>();
  std::memset(words.get(), 0xEE, 8 * sizeof(std::uint32_t));
  std::memset(length.get(), 0xEE, sizeof(std::int32_t));
  const int result = nvstore::get_lock_words(block, words.get(), length.get());

  std::uint8_t expected[9][4];
  const std::size_t readable = readable_lock_words(block, expected);
  if ((result == 0) != (readable == 9)) __builtin_trap();
  const std::uint8_t untouched[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  for (std::size_t k = 0; k < 9; ++k) {
    const void* got = k == 0 ? static_cast<const void*>(length.get()) : &words[k - 1];
    if (std::memcmp(got, k < readable ? expected[k] : untouched, 4) != 0) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const int null = open("/dev/null", O_WRONLY);  // the dump's output is not wanted
  dup2(null, STDOUT_FILENO);
  close(null);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using test_support::Change;
  if (size == 0) return 0;
  const std::size_t script_size = std::min<std::size_t>(data[0], size - 1);
  Script script(data + 1, script_size);
  nvstore::Block stored{};
  std::memcpy(stored, data + 1 + script_size, std::min(size - 1 - script_size, sizeof stored));
  nvstore::Block block;
  load(stored, block);

  while (!script.done()) {
    const std::string name = key(script);
    switch (script.next() % 10) {
      case 0:
        nvstore::record_type(block, name.c_str());
        break;
      case 1: {
        Buffer out = buffer(get_size(nvstore::record_type(block, name.c_str())));
        nvstore::get_value(block, name.c_str(), out.get());
        break;
      }
      case 2: {
        const int type = nvstore::record_type(block, name.c_str());
        Buffer in = value(script, type < 0 ? 2 : type);
        checked(block, Change::Set, {name}, [&] { return nvstore::set_value(block, name.c_str(), in.get()); });
        break;
      }
      case 3: {
        const int type = static_cast<std::int8_t>(script.next()) % 10;
        Buffer in = value(script, type);
        checked(block, Change::Add, {name}, [&] { return nvstore::add_record(block, name.c_str(), type, in.get()); });
        break;
      }
      case 4:
        checked(block, Change::Remove, {name}, [&] { return nvstore::remove_record(block, name.c_str()); });
        break;
      case 5:
        check_lock_words(block);
        break;
      case 6: {
        auto words = std::make_unique<std::uint32_t[]>(8);
        for (int i = 0; i < 8; ++i) words[i] = script.next() * 0x01010101u;
        const std::int32_t length = static_cast<std::int8_t>(script.next()) * 3;
        checked(block, Change::SetLockWords, lock_keys(),
                [&] { return nvstore::set_lock_words(block, words.get(), length); });
        break;
      }
      case 7:
        nvstore::dump_records(block, kDiscard);
        break;
      case 8: {
        // Save over the stored block, sometimes with one operation failing,
        // faulty flash or a cut, and load what was saved.
        const std::uint8_t fault = script.next();
        test_support::SimulatedFlash& flash = partition(stored);
        using test_support::FlashOp;
        if (fault % 8 == 1) flash.fail_next(FlashOp::Write, EIO);
        if (fault % 8 == 2) flash.power().cut_at(1 + fault / 8 % 2, test_support::CutStyle::PrefixBits, fault * 29u);
        if (fault % 8 == 3) flash.fail_next(fault / 8 % 2 ? FlashOp::Erase : FlashOp::Unlock, EPERM);
        if (fault % 8 == 4) flash.erases_do_nothing();
        if (fault % 8 == 5) flash.bits_do_not_stick(fault * 32u, static_cast<std::uint8_t>(1u << (fault / 8 % 8)));
        if (fault % 8 == 6) flash.fail_next(FlashOp::Read, EIO);
        if (nvstore::save_block(flash.device(), block, g_scratch, kDiscard) == 0) {
          std::uint8_t saved[nvstore::kBlockSize];
          std::memcpy(saved, g_flash_bytes, sizeof saved);
          // A save that succeeds has read back exactly the block it wrote.
          if (std::memcmp(saved, block, sizeof saved) != 0) __builtin_trap();
          // The header and the trailer are never changed by any operation.
          if (std::memcmp(saved, stored, nvstore::kRecordAreaStart) != 0 ||
              std::memcmp(saved + nvstore::kRecordAreaEnd, stored + nvstore::kRecordAreaEnd, 4) != 0)
            __builtin_trap();
          std::memcpy(stored + nvstore::kRecordAreaStart, saved + nvstore::kRecordAreaStart,
                      nvstore::kRecordAreaEnd - nvstore::kRecordAreaStart);
          load(stored, block);
        }
        break;
      }
      case 9:
        script.next();  // once the reads' size, which the core does not see
        load(stored, block);
        break;
    }
  }
  return 0;
}
