// The one simulated flash of the tests: a partition in memory the caller
// owns, with erase blocks of any size, behind the same device interface the
// MTD character device implements. It keeps the rules of the flash it
// stands for, and the power can fail after any erase or write, or in the
// middle of one. Heap-free and without the C++ runtime, so that the ARM
// test programs link it too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nvstore/devices/flash_device.h"
#include "nvstore/devices/power.h"

namespace test_support {

enum class FlashKind : std::uint8_t {
  Nor,   // a write only clears bits
  Nand,  // whole pages, each written once per erase
};

struct FlashLayout {
  std::uint32_t size = 0x40000;
  std::uint32_t erase_size = 0x20000;
  FlashKind kind = FlashKind::Nor;
  std::uint32_t page_size = 2048;  // NAND only
  // Erase blocks start locked and refuse erases and writes until unlocked;
  // without locking, an unlock is refused as not supported.
  bool locking = false;
};

enum class FlashOp : std::uint8_t { Read, Write, Erase, Unlock, Geometry, Release };

class SimulatedFlash {
 public:
  // Erase blocks with a lock and a page map of their own; beyond, they share.
  static constexpr std::size_t kMaxBlocks = 64;
  static constexpr std::size_t kLogSize = 64;

  // `bytes` holds `layout.size` bytes and is taken as it is. Its erases and
  // writes are steps of `power`, its own unless another is given.
  SimulatedFlash(std::uint8_t* bytes, FlashLayout layout, Power* power = nullptr);
  SimulatedFlash(const SimulatedFlash&) = delete;
  SimulatedFlash& operator=(const SimulatedFlash&) = delete;

  nvstore::FlashDevice device() { return {&read, &write, &erase, &unlock, &geometry, &release, this}; }
  std::uint8_t* bytes() { return bytes_; }
  const FlashLayout& layout() const { return layout_; }
  // Every byte erased, every page free, every block locked again.
  void erase_all();

  // Once the power is lost, every operation fails with EIO and changes
  // nothing.
  Power& power() { return *power_; }

  // --- Faults.
  void fail_next(FlashOp op, int error);  // the next `op` fails with `error`
  void erases_do_nothing() { erases_do_nothing_ = true; }
  void bits_do_not_stick(std::uint32_t offset, std::uint8_t bits);  // they stay set on a write
  // A write that breaks the flash's rules: bits set on NOR (which the flash
  // cannot do, so they stay clear) or a NAND page written twice.
  bool broken_rule() const { return broken_rule_; }

  // --- What was done, oldest first.
  struct Event {
    FlashOp op;
    std::uint32_t offset;
    std::uint32_t length;
    int result;  // 0 or the errno; a read's byte count
  };
  std::size_t log_size() const { return log_size_ < kLogSize ? log_size_ : kLogSize; }
  const Event& event(std::size_t i) const { return log_[i]; }
  std::size_t events() const { return log_size_; }  // all of them, also those the log could not keep
  void clear_log() { log_size_ = 0; }

 private:
  static long read(void* self, std::uint32_t offset, std::uint8_t* bytes, std::size_t size);
  static int write(void* self, std::uint32_t offset, const std::uint8_t* bytes, std::size_t size);
  static int erase(void* self, std::uint32_t offset, std::uint32_t length);
  static int unlock(void* self, std::uint32_t offset, std::uint32_t length);
  static int geometry(void* self, nvstore::FlashGeometry* geometry);
  static void release(void* self);

  int logged(FlashOp op, std::uint32_t offset, std::uint32_t length, int result);
  int planned_failure(FlashOp op);
  bool aligned(std::uint32_t offset, std::uint32_t length, std::uint32_t unit) const;
  bool locked(std::uint32_t offset, std::uint32_t length) const;
  void program(std::uint32_t at, std::uint8_t value);

  std::uint8_t* bytes_;
  FlashLayout layout_;
  bool locked_[kMaxBlocks];
  // NAND: the pages written since their block's erase, a bit each.
  std::uint8_t written_pages_[kMaxBlocks][64];

  Power own_power_;
  Power* power_;

  struct Failure {
    bool planned = false;
    int error = 0;
  } failures_[6];
  bool erases_do_nothing_ = false;
  std::uint32_t stuck_offset_ = 0;
  std::uint8_t stuck_bits_ = 0;
  bool broken_rule_ = false;

  Event log_[kLogSize];
  std::size_t log_size_ = 0;
};

}  // namespace test_support
