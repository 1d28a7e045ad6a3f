// Power cuts at every step of config_write with a journal, in-process: the
// library's own calls reach the simulated flash and a model of the
// journal's file system that loses what was not synced (mtd_syscalls), on
// one power. After each cut the unit boots again and runs recover's
// decision and steps, cut at each of its own steps once too; the block
// must then be the one saved before or the one being saved, byte for byte,
// and the one being saved whenever config_write had said so. The unit's
// history before the cut: a boot's recover, then a save acknowledged by
// config_write, which no cut may roll back. Prints what failed and the
// counts.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "nvstore.h"
#include "nvstore/core/block_storage.h"
#include "nvstore/core/journal.h"
#include "nvstore/core/recover_steps.h"
#include "nvstore/devices/model_files.h"
#include "nvstore/devices/simulated_flash.h"
#include "nvstore/tests/support/checks.h"
#include "nvstore/tests/support/mtd_syscalls.h"

namespace {

using nvstore::Block;
using nvstore::kBlockSize;
using test_support::CutStyle;

using test_support::check;

constexpr std::uint32_t kFlashSize = 0x40000;
std::uint8_t g_bytes[kFlashSize];
test_support::Power g_power;
test_support::SimulatedFlash g_flash(g_bytes, {kFlashSize, 0x20000}, &g_power);
test_support::ModelFiles g_files(g_power);

// The blocks of the unit's history: provisioned, saved and acknowledged,
// and the save that is cut. Each with its checksum, as saved.
Block g_first, g_acknowledged, g_cut_save;
// recover's blocks.
Block g_flash_block, g_record_new, g_record_old, g_copy, g_scratch;

void discard_line(void*, const nvstore::Message&) {}
constexpr nvstore::MessageSink kQuiet{&discard_line, nullptr};

bool holds(const Block& block) { return std::memcmp(g_bytes, block, kBlockSize) == 0; }

// config_write of the loaded block with `count` as its value, its lines
// thrown away; 0 or -1.
int save_count(std::uint32_t count) {
  if (config_set("count", &count) != 0) return -2;
  std::fflush(stdout);
  const int out = dup(1), null = ::open("/dev/null", O_WRONLY);
  dup2(null, 1);
  ::close(null);
  const int result = config_write();
  std::fflush(stdout);
  dup2(out, 1);
  ::close(out);
  return result;
}

// recover at boot, as nvconfig carries it out: its decision from the
// flash, the record and the copy, then its steps. Whether it ended with
// nothing left to do.
bool recover() {
  const nvstore::FlashDevice device = g_flash.device();
  const bool loaded = nvstore::load_block(device, g_flash_block, g_scratch, kQuiet) == 0;
  nvstore::Journal journal(g_files.files(), "/dev/mtd5");
  std::uint64_t sequence;
  bool has_old = false;
  const nvstore::RecordState record = journal.read_save(sequence, g_record_new, &g_record_old, has_old);
  const bool copy = journal.read_confirmed(sequence, g_copy) == nvstore::RecordState::Valid;
  const nvstore::RecoveryInputs inputs{loaded ? &g_flash_block : nullptr, record, &g_record_new,
                                       has_old ? &g_record_old : nullptr, copy ? &g_copy : nullptr};
  const nvstore::RecoveryDecision decision = nvstore::decide_recovery(inputs);
  const nvstore::RecoveryFailure failure =
      nvstore::carry_out_recovery(decision, inputs, device, journal, g_scratch, kQuiet);
  return failure.step == nvstore::RecoveryStep::None && decision.recovery != nvstore::Recovery::NoCopy &&
         decision.recovery != nvstore::Recovery::Unreadable;
}

void reboot() {
  g_power.restore();
  g_files.reboot();
}

// The unit as it was before the cut save: provisioned, booted (recover
// keeps a copy), a save acknowledged, and the block loaded again and
// changed by a program about to save it.
void start() {
  g_power.restore();
  std::memset(g_bytes, 0xFF, sizeof g_bytes);
  g_files.clear();
  std::memcpy(g_bytes, g_first, kBlockSize);
  check(recover(), "the first boot's recover keeps a copy");
  check(config_init() == 0 && save_count(2) == 0, "the save before is acknowledged");
  check(config_init() == 0, "the program loads the block it then saves");
  g_power.restore();
}

enum Left { kBefore, kNew, kErased, kCutOff, kOther, kLeftKinds };
const char* const kLeftNames[] = {"the block saved before", "the new block", "erased", "cut off", "something else"};

Left left_on_flash() {
  if (holds(g_acknowledged)) return kBefore;
  if (holds(g_cut_save)) return kNew;
  std::size_t erased = 0;
  for (std::size_t i = 0; i < kBlockSize; ++i) erased += g_bytes[i] == 0xFF;
  if (erased == kBlockSize) return kErased;
  return g_bytes[kBlockSize - 1] == 0xFF || g_bytes[0] == 0xFF ? kCutOff : kOther;
}

// After recover: the block saved before or the new one, the new one when
// config_write said it was saved, and never the first one.
void check_recovered(bool recovered, bool acknowledged, unsigned step, const char* what, unsigned detail) {
  check(recovered, "cut at step %u, %s %u: recover did not end its work", step, what, detail);
  check(holds(g_acknowledged) || holds(g_cut_save), "cut at step %u, %s %u: neither block (%s)", step, what, detail,
        holds(g_first) ? "an acknowledged save was rolled back" : "something else");
  check(!acknowledged || holds(g_cut_save), "cut at step %u, %s %u: config_write said it saved, and the block is lost",
        step, what, detail);
}

test_support::ModelFiles::Snapshot g_files_after_cut;
std::uint8_t g_flash_after_cut[kBlockSize];

}  // namespace

int main() {
  // The blocks as config_write writes them: load a block, change it, save.
  mtd_syscalls::attach(g_flash);
  std::memset(g_bytes, 0xFF, sizeof g_bytes);
  std::memset(g_bytes, 0, kBlockSize);
  const std::uint32_t count = 1;
  if (config_init() != 0 || config_add("count", 2, &count) != 0 || config_write() != 0) {
    std::fprintf(stderr, "power cuts: the first block cannot be made\n");
    return 1;
  }
  std::memcpy(g_first, g_bytes, kBlockSize);
  const std::uint32_t values[] = {2, 3};
  Block* const made[] = {&g_acknowledged, &g_cut_save};
  for (int i = 0; i < 2; ++i) {
    if (config_set("count", &values[i]) != 0 || config_write() != 0) return 1;
    std::memcpy(*made[i], g_bytes, kBlockSize);
  }

  mtd_syscalls::serve_settings("journal=/journal\n");
  mtd_syscalls::attach_journal("/journal", g_files);
  start();
  check(save_count(3) == 0 && holds(g_cut_save), "config_write saves without a cut");
  const unsigned steps = g_power.steps();
  unsigned cuts = 0, left[kLeftKinds] = {};
  for (unsigned step = 1; step <= steps; ++step) {
    for (const CutStyle style : {CutStyle::Nothing, CutStyle::Prefix, CutStyle::PrefixBits, CutStyle::Scattered}) {
      start();
      g_power.cut_at(step, style, 4000);
      const bool acknowledged = save_count(3) == 0;
      reboot();
      ++cuts;
      ++left[left_on_flash()];
      g_files.save_to(g_files_after_cut);
      std::memcpy(g_flash_after_cut, g_bytes, kBlockSize);
      check_recovered(recover(), acknowledged, step, "cut style", static_cast<unsigned>(style));
      if (style != CutStyle::Nothing) continue;

      // recover itself cut at every step, then run again.
      for (unsigned again = 1;; ++again) {
        g_files.load_from(g_files_after_cut);
        std::memcpy(g_bytes, g_flash_after_cut, kBlockSize);
        g_power.restore();
        g_power.cut_at(again);
        recover();
        const bool cut = g_power.lost();
        reboot();
        ++cuts;
        check_recovered(recover(), acknowledged, step, "recover cut at its step", again);
        if (!cut) break;  // recover had fewer steps than this
      }
    }
  }
  std::printf("config_write with a journal: %u steps, %u cuts; before recover the flash held", steps, cuts);
  for (int i = 0; i < kLeftKinds; ++i) std::printf("%s %s %u", i ? "," : "", kLeftNames[i], left[i]);
  std::printf("\n");
  check(left[kErased] + left[kCutOff] + left[kOther] > 0, "no cut damaged the block");
  const test_support::CheckCounts& counts = test_support::check_counts();
  std::printf("power cuts of config_write: %u steps cut %u times; %d checks, %d failed\n", steps, cuts, counts.checks,
              counts.failures);
  return counts.failures == 0 ? 0 : 1;
}
