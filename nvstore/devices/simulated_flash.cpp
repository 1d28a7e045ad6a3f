/*
 * Acts out a flash part on a caller's byte array, through the table that device() hands out. Each
 * operation first checks for a one-shot planned failure or lost power, then its range, alignment
 * and locks. It then takes one Power step, whose return says how many bytes take effect, and logs
 * an event whose result is what the call returns. Writes only clear bits through program(), and
 * NAND pages are tracked per erase block, so broken_rule() records any write the real part could
 * not do.
 */
#include "nvstore/devices/simulated_flash.h"

#include <cerrno>
#include <cstring>

namespace test_support {

SimulatedFlash::SimulatedFlash(std::uint8_t* bytes, FlashLayout layout, Power* power)
    : bytes_(bytes), layout_(layout), power_(power != nullptr ? power : &own_power_) {
  std::memset(locked_, layout.locking, sizeof locked_);
  std::memset(written_pages_, 0, sizeof written_pages_);
}

void SimulatedFlash::erase_all() {
  std::memset(bytes_, 0xFF, layout_.size);
  std::memset(locked_, layout_.locking, sizeof locked_);
  std::memset(written_pages_, 0, sizeof written_pages_);
}

void SimulatedFlash::fail_next(FlashOp op, int error) {
  failures_[static_cast<int>(op)] = {true, error};
}

void SimulatedFlash::bits_do_not_stick(std::uint32_t offset, std::uint8_t bits) {
  stuck_offset_ = offset;
  stuck_bits_ = bits;
}

int SimulatedFlash::logged(FlashOp op, std::uint32_t offset, std::uint32_t length, int result) {
  // Events past kLogSize are counted but not kept, so events() can exceed log_size().
  if (log_size_ < kLogSize) log_[log_size_] = {op, offset, length, result};
  ++log_size_;
  return result;
}

int SimulatedFlash::planned_failure(FlashOp op) {
  // Lost power is checked first, so a planned failure stays planned for the first call after
  // restore().
  if (power_->lost()) return EIO;
  Failure& f = failures_[static_cast<int>(op)];
  if (!f.planned) return 0;
  f.planned = false;
  return f.error;
}

bool SimulatedFlash::aligned(std::uint32_t offset, std::uint32_t length, std::uint32_t unit) const {
  // Compared as size - offset so that offset + length cannot wrap: with size 0x40000 and offset
  // 0x20000, length 0x20000 passes and 0x20001 does not.
  return offset % unit == 0 && length % unit == 0 && offset <= layout_.size && length <= layout_.size - offset;
}

bool SimulatedFlash::locked(std::uint32_t offset, std::uint32_t length) const {
  for (std::uint32_t at = offset; at < offset + length; at += layout_.erase_size) {
    // Blocks past kMaxBlocks share entries through the modulo; a zero length checks nothing and is
    // never locked.
    if (locked_[at / layout_.erase_size % kMaxBlocks]) return true;
  }
  return false;
}

void SimulatedFlash::program(std::uint32_t at, std::uint8_t value) {
  // NOR and NAND cells alike only go from 1 to 0 until they are erased.
  if ((value & ~bytes_[at]) != 0) broken_rule_ = true;
  bytes_[at] &= value;
  if (at == stuck_offset_) bytes_[at] |= stuck_bits_;
}

long SimulatedFlash::read(void* self, std::uint32_t offset, std::uint8_t* bytes, std::size_t asked) {
  auto& f = *static_cast<SimulatedFlash*>(self);
  const auto size = static_cast<std::uint32_t>(asked);
  if (const int error = f.planned_failure(FlashOp::Read)) return -f.logged(FlashOp::Read, offset, size, error);
  if (offset > f.layout_.size) return -f.logged(FlashOp::Read, offset, size, EINVAL);
  // Reads clip at the end: at offset == size they return 0 bytes, and past it EINVAL.
  const std::uint32_t n = size < f.layout_.size - offset ? size : f.layout_.size - offset;
  std::memcpy(bytes, f.bytes_ + offset, n);
  return f.logged(FlashOp::Read, offset, size, static_cast<int>(n));
}

int SimulatedFlash::write(void* self, std::uint32_t offset, const std::uint8_t* bytes, std::size_t size) {
  auto& f = *static_cast<SimulatedFlash*>(self);
  const auto length = static_cast<std::uint32_t>(size);
  const FlashLayout& l = f.layout_;
  int error = f.planned_failure(FlashOp::Write);
  if (error == 0 && !f.aligned(offset, length, l.kind == FlashKind::Nand ? l.page_size : 1)) error = EINVAL;
  if (error == 0 && f.locked(offset, length)) error = EROFS;
  if (error != 0) return f.logged(FlashOp::Write, offset, length, error);

  const std::uint32_t done = f.power_->step(length);
  for (std::uint32_t i = 0; i < done; ++i) f.program(offset + i, bytes[i]);
  // PrefixBits and Scattered both leave the next byte half written: with old 0xFF and target 0x00,
  // cleared is 0xFF and the byte becomes 0x0F.
  if (done < length && f.power_->style() >= CutStyle::PrefixBits) {
    // Of the bits this byte was to clear, only the high half were.
    const std::uint8_t old = f.bytes_[offset + done];
    const std::uint8_t cleared = static_cast<std::uint8_t>(old & ~bytes[done]);
    f.bytes_[offset + done] = static_cast<std::uint8_t>(old & ~(cleared & 0xF0));
  }
  if (l.kind == FlashKind::Nand) {
    // Marks each page the done bytes reach. With 2048-byte pages, offset 4096 and 3000 bytes done,
    // that is pages 2 and 3. A second mark before the block's erase is a broken rule.
    for (std::uint32_t page = offset / l.page_size; page < (offset + done + l.page_size - 1) / l.page_size; ++page) {
      const std::uint32_t block = page * l.page_size / l.erase_size;
      const std::uint32_t in_block = page % (l.erase_size / l.page_size);
      std::uint8_t& bit = f.written_pages_[block % kMaxBlocks][in_block / 8 % 64];
      const auto mask = static_cast<std::uint8_t>(1u << (in_block % 8));
      if (bit & mask) f.broken_rule_ = true;
      bit |= mask;
    }
  }
  return f.logged(FlashOp::Write, offset, length, done < length ? EIO : 0);
}

int SimulatedFlash::erase(void* self, std::uint32_t offset, std::uint32_t length) {
  auto& f = *static_cast<SimulatedFlash*>(self);
  int error = f.planned_failure(FlashOp::Erase);
  if (error == 0 && (length == 0 || !f.aligned(offset, length, f.layout_.erase_size))) error = EINVAL;
  if (error == 0 && f.locked(offset, length)) error = EROFS;
  if (error != 0) return f.logged(FlashOp::Erase, offset, length, error);

  const std::uint32_t done = f.power_->step(length);
  // A scattered cut sets bits across the whole range, not only the done part, and leaves the page
  // map as it was.
  if (!f.erases_do_nothing_ && done < length && f.power_->style() == CutStyle::Scattered) {
    // Bits of every byte, the same ones on every run.
    for (std::uint32_t i = 0; i < length; ++i)
      f.bytes_[offset + i] |= static_cast<std::uint8_t>((i * 2654435761u) >> 24);
  } else if (!f.erases_do_nothing_) {
    // Otherwise the done prefix is erased, and page maps are cleared only for blocks whose start
    // lies in it. erases_do_nothing still takes the step and reports 0 or EIO, but changes
    // nothing.
    std::memset(f.bytes_ + offset, 0xFF, done);
    if (done < length && f.power_->style() == CutStyle::PrefixBits) f.bytes_[offset + done] |= 0xF0;
    for (std::uint32_t at = offset; at < offset + done; at += f.layout_.erase_size)
      std::memset(f.written_pages_[at / f.layout_.erase_size % kMaxBlocks], 0, 64);
  }
  return f.logged(FlashOp::Erase, offset, length, done < length ? EIO : 0);
}

int SimulatedFlash::unlock(void* self, std::uint32_t offset, std::uint32_t length) {
  auto& f = *static_cast<SimulatedFlash*>(self);
  int error = f.planned_failure(FlashOp::Unlock);
  if (error == 0 && !f.layout_.locking) error = EOPNOTSUPP;
  if (error == 0 && !f.aligned(offset, length, f.layout_.erase_size)) error = EINVAL;
  if (error == 0) {
    for (std::uint32_t at = offset; at < offset + length; at += f.layout_.erase_size)
      f.locked_[at / f.layout_.erase_size % kMaxBlocks] = false;
  }
  return f.logged(FlashOp::Unlock, offset, length, error);
}

int SimulatedFlash::geometry(void* self, nvstore::FlashGeometry* geometry) {
  auto& f = *static_cast<SimulatedFlash*>(self);
  const int error = f.planned_failure(FlashOp::Geometry);
  if (error == 0) *geometry = {f.layout_.size, f.layout_.erase_size};
  return f.logged(FlashOp::Geometry, 0, 0, error);
}

void SimulatedFlash::release(void* self) {
  auto& f = *static_cast<SimulatedFlash*>(self);
  // Release only logs: it takes no step and is not refused after a cut.
  f.logged(FlashOp::Release, 0, 0, 0);
}

}  // namespace test_support
