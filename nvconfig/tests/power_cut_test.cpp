// Power cuts at every step of nvconfig's saves and of recover, in-process,
// on the simulated flash and a model of the journal's file system that
// loses what was not synced. After every cut the unit boots again and runs
// recover; the block must then be the old one or the new one, byte for
// byte. Also the cases of recover one by one. Heap-free, so that it runs
// as the unit's build under qemu-armeb-static as well as on this machine.
// Prints what failed and, at the end, how many steps were cut.
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "journal.h"
#include "model_files.h"
#include "nvstore.h"
#include "program.h"
#include "simulated_flash.h"

namespace {

using nvstore::Block;
using nvstore::kBlockSize;
using test_support::CutStyle;

int g_checks = 0, g_failures = 0;

void check(bool ok, const char* what, ...) __attribute__((format(printf, 2, 3)));
void check(bool ok, const char* what, ...) {
  ++g_checks;
  if (ok) return;
  ++g_failures;
  std::va_list args;
  va_start(args, what);
  std::fputs("FAIL: ", stderr);
  std::vfprintf(stderr, what, args);
  std::fputs("\n", stderr);
  va_end(args);
}

// A block made of settings: the header and records laid out as the library
// lays them, its checksum in place.
void make_block(Block& block, const char* hostname, const char* psk, std::uint32_t boot_count) {
  std::memset(block, 0, kBlockSize);
  std::memcpy(block, "HDR\x01\x02\x03\x04\x05", 8);
  const struct {
    const char* key;
    int type;
    const void* value;
  } records[] = {{"hostname", 3, hostname}, {"wifi_psk", 3, psk}, {"boot_count", 2, &boot_count}};
  for (const auto& r : records) {
    std::size_t at = 8;
    while (block[at] != 0) at += 4 + block[at + 1] + block[at + 3] + static_cast<std::size_t>(config_length(block[at]));
    block[at] = static_cast<std::uint8_t>(r.type);
    block[at + 1] = static_cast<std::uint8_t>(std::strlen(r.key) + 1);
    std::memcpy(block + at + 4, r.key, std::strlen(r.key) + 1);
    const std::size_t slot = at + 4 + block[at + 1];
    if (r.type == 3)
      std::memcpy(block + slot, r.value, std::strlen(static_cast<const char*>(r.value)) + 1);
    else
      std::memcpy(block + slot, r.value, 4);
  }
  std::memcpy(block + 8184, "TRLR", 4);
  const std::uint32_t crc = cyg_crc32(block, 8188);
  std::memcpy(block + 8188, &crc, 4);
}

// The unit: its flash, the journal's file system, and one power for both.
class Unit {
 public:
  static constexpr std::uint32_t kFlashSize = 0x40000;

  Unit() { erase_all(); }

  void erase_all() {
    std::memset(bytes_, 0xFF, sizeof bytes_);
    files_.clear();
  }
  void put(const Block& block) { std::memcpy(bytes_, block, kBlockSize); }
  bool holds(const Block& block) const { return std::memcmp(bytes_, block, kBlockSize) == 0; }
  const std::uint8_t* bytes() const { return bytes_; }
  test_support::Power& power() { return power_; }
  nvconfig_test::ModelFiles& files() { return files_; }

  // One call of nvconfig, its output thrown away; the exit status.
  int run(const char* const* words) {
    char* argv[16];
    int argc = 0;
    argv[argc++] = const_cast<char*>("nvconfig");
    for (; words[argc - 1] != nullptr && argc < 15; ++argc) argv[argc] = const_cast<char*>(words[argc - 1]);
    argv[argc] = nullptr;
    std::fflush(stderr);
    const int out = dup(1), err = dup(2), null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    ::close(null);
    const int status = nvconfig::run_program(argc, argv, system_);
    dup2(out, 1);
    dup2(err, 2);
    ::close(out);
    ::close(err);
    return status;
  }

  // The power comes back: what was not synced is gone.
  void reboot() {
    power_.restore();
    files_.reboot();
  }

 private:
  static int lock(void*, nvconfig::Access) { return 0; }
  static int open(void* self, nvconfig::Access, nvstore::FlashDevice* device) {
    *device = static_cast<Unit*>(self)->flash_.device();
    return 0;
  }
  static void close(void*) {}

  test_support::Power power_;
  std::uint8_t bytes_[kFlashSize];
  test_support::SimulatedFlash flash_{bytes_, {kFlashSize, 0x20000}, &power_};
  nvconfig_test::ModelFiles files_{power_};
  nvconfig::System system_{{"/dev/mtd5", &lock, &open, &close, this}, files_.place(), nullptr};
};

Unit g_unit;
Block g_old, g_new, g_other;

const char* const kRecover[] = {"recover", "--journal", "/journal", nullptr};

// What a cut left on the flash, before recover.
enum Left { kOld, kNew, kErased, kCutOff, kOther, kLeftKinds };
const char* const kLeftNames[] = {"the old block", "the new block", "erased", "cut off", "something else"};

// Whether the flash's block has its own checksum: a sound block.
bool flash_sealed() {
  std::uint32_t crc;
  std::memcpy(&crc, g_unit.bytes() + 8188, 4);
  return crc == cyg_crc32(g_unit.bytes(), 8188);
}

Left left_on_flash() {
  const std::uint8_t* flash = g_unit.bytes();
  if (g_unit.holds(g_old)) return kOld;
  if (g_unit.holds(g_new)) return kNew;
  std::size_t erased = 0;
  for (std::size_t i = 0; i < kBlockSize; ++i) erased += flash[i] == 0xFF;
  if (erased == kBlockSize) return kErased;
  return flash[kBlockSize - 1] == 0xFF || flash[0] == 0xFF ? kCutOff : kOther;
}

struct Tally {
  unsigned steps = 0, cuts = 0, left[kLeftKinds] = {};
};

// The start of a scenario: the old block on the flash and, with a journal,
// the journal's copy of it, as the boot before left them.
void start(bool journal) {
  g_unit.erase_all();
  g_unit.power().restore();
  g_unit.put(g_old);
  if (journal) check(g_unit.run(kRecover) == 0, "the first recover keeps a copy of the old block");
  g_unit.power().restore();
}

nvconfig_test::ModelFiles::Snapshot g_files_after_cut;
std::uint8_t g_flash_after_cut[kBlockSize];

// Cuts `command` at every step, each way; after each cut, boots and runs
// recover (cut at every one of its steps too, for the cuts that leave no
// half-done step), and checks that the block is the old one or the new one.
Tally cut_everywhere(const char* name, const char* const* command, bool journal) {
  start(journal);
  check(g_unit.run(command) == 0, "%s: runs without a cut", name);
  check(g_unit.holds(g_new), "%s: saves the new block", name);
  if (journal) check(!g_unit.files().any_file_holds(reinterpret_cast<const std::uint8_t*>("old-secret"), 10),
                     "%s: the old block's secret stays in no journal file", name);
  Tally tally;
  tally.steps = g_unit.power().steps();
  for (unsigned step = 1; step <= tally.steps; ++step) {
    for (const CutStyle style : {CutStyle::Nothing, CutStyle::Prefix, CutStyle::PrefixBits}) {
      start(journal);
      g_unit.power().cut_at(step, style, 4000);
      g_unit.run(command);
      g_unit.reboot();
      ++tally.cuts;
      const Left left = left_on_flash();
      ++tally.left[left];
      if (!journal) {
        check(left == kOld || left == kNew || !flash_sealed(), "%s, cut at step %u: a third block looks sound", name,
              step);
        continue;
      }
      g_unit.files().save_to(g_files_after_cut);
      std::memcpy(g_flash_after_cut, g_unit.bytes(), kBlockSize);
      const int status = g_unit.run(kRecover);
      check(status == 0, "%s, cut at step %u (%d): recover exits %d", name, step, static_cast<int>(style), status);
      check(g_unit.holds(g_old) || g_unit.holds(g_new), "%s, cut at step %u (%d), %s: recover left neither block",
            name, step, static_cast<int>(style), kLeftNames[left]);
      if (style != CutStyle::Nothing) continue;

      // recover itself cut at every step, then run again.
      for (unsigned again = 1;; ++again) {
        g_unit.files().load_from(g_files_after_cut);
        g_unit.put(reinterpret_cast<const Block&>(g_flash_after_cut));
        g_unit.power().restore();
        g_unit.power().cut_at(again);
        g_unit.run(kRecover);
        const bool cut = g_unit.power().lost();
        g_unit.reboot();
        ++tally.cuts;
        const int again_status = g_unit.run(kRecover);
        check(again_status == 0 && (g_unit.holds(g_old) || g_unit.holds(g_new)),
              "%s, cut at step %u, recover cut at its step %u: exits %d, %s", name, step, again,
              again_status, g_unit.holds(g_old) || g_unit.holds(g_new) ? "a right block" : "neither block");
        if (!cut) break;  // recover had fewer steps than this
      }
    }
  }
  return tally;
}

// A record of an unfinished save of the new block over the old one, as a
// cut after the record was in place leaves it.
void record_unfinished_save() {
  nvconfig::JournalFiles files;
  g_unit.files().place().open(g_unit.files().place().context, "/journal", nvconfig::Access::Change, &files);
  nvconfig::Journal journal(files, "/dev/mtd5");
  check(journal.begin_save(&g_old, g_new) == 0, "the record of an unfinished save is made");
}

// The cases of recover, one by one, from the states a cut or another
// program leaves; each starts from the old block and its copy.
void recover_cases() {
  struct Case {
    const char* name;
    void (*make)();
    int status;
    const Block* expected;  // on the flash afterwards; null: as it was
  };
  const Case cases[] = {
      {"an unfinished save, the flash erased: its new block is written back",
       [] {
         record_unfinished_save();
         std::memset(g_flash_after_cut, 0xFF, kBlockSize);
       },
       0, &g_new},
      {"an unfinished save, the flash cut off part-way: its new block is written back",
       [] {
         record_unfinished_save();
         std::memcpy(g_flash_after_cut, g_new, 4000);
         std::memset(g_flash_after_cut + 4000, 0xFF, kBlockSize - 4000);
       },
       0, &g_new},
      {"an unfinished save that never reached the flash: its record goes", [] { record_unfinished_save(); }, 0,
       &g_old},
      {"an unfinished save that reached the flash whole: it is confirmed",
       [] {
         record_unfinished_save();
         std::memcpy(g_flash_after_cut, g_new, kBlockSize);
       },
       0, &g_new},
      {"an unfinished save that another program's sound save came after: that block is kept",
       [] {
         record_unfinished_save();
         std::memcpy(g_flash_after_cut, g_other, kBlockSize);
       },
       0, &g_other},
      {"another program's sound save: kept as the journal's copy",
       [] { std::memcpy(g_flash_after_cut, g_other, kBlockSize); }, 0, &g_other},
      {"an erased block: the journal's copy is written back", [] { std::memset(g_flash_after_cut, 0xFF, kBlockSize); },
       0, &g_old},
      {"another program's save cut off: the journal's copy is written back",
       [] { std::memset(g_flash_after_cut + 3000, 0xFF, kBlockSize - 3000); }, 0, &g_old},
      {"a checksum that does not match over records: left as it is", [] { g_flash_after_cut[8188] ^= 1; }, 0,
       nullptr},
  };
  for (const Case& c : cases) {
    start(true);
    std::memcpy(g_flash_after_cut, g_old, kBlockSize);
    c.make();
    g_unit.put(reinterpret_cast<const Block&>(g_flash_after_cut));
    std::uint8_t before[kBlockSize];
    std::memcpy(before, g_unit.bytes(), kBlockSize);
    const char* const dry_run[] = {"recover", "--journal", "/journal", "--dry-run", nullptr};
    g_unit.power().restore();
    check(g_unit.run(dry_run) == c.status, "%s: the dry run exits as recover would", c.name);
    check(g_unit.power().steps() == 0, "%s: the dry run changes nothing", c.name);
    check(g_unit.run(kRecover) == c.status, "%s: recover exits %d", c.name, c.status);
    check(c.expected ? g_unit.holds(*c.expected) : std::memcmp(g_unit.bytes(), before, kBlockSize) == 0,
          "%s: the block afterwards", c.name);
    check(!g_unit.files().exists("save"), "%s: no unfinished save is left", c.name);
    // A second recover right after the first changes nothing.
    g_unit.power().restore();
    std::memcpy(before, g_unit.bytes(), kBlockSize);
    check(g_unit.run(kRecover) == c.status, "%s: a second recover exits as the first", c.name);
    check(g_unit.power().steps() == 0 && std::memcmp(g_unit.bytes(), before, kBlockSize) == 0,
          "%s: a second recover changes nothing", c.name);
  }

  // Nothing it may write: an erased block and no copy of it.
  g_unit.erase_all();
  g_unit.power().restore();
  check(g_unit.run(kRecover) == 1, "an erased block without a copy: recover exits 1");
  check(g_unit.power().steps() == 0, "an erased block without a copy: recover changes nothing");
}

// recover keeping a copy of a block another program saved, cut at every
// step: the flash is never touched, and whichever copy the journal then
// holds, the old one or the new one, is what it writes back over an erased
// block later.
unsigned cut_boot_copy_refresh(unsigned& cuts) {
  start(true);
  g_unit.put(g_other);
  g_unit.power().restore();
  check(g_unit.run(kRecover) == 0, "a boot copy of another program's block is kept");
  const unsigned steps = g_unit.power().steps();
  check(steps > 0, "keeping a boot copy changes the journal");
  for (unsigned step = 1; step <= steps; ++step) {
    start(true);
    g_unit.put(g_other);
    g_unit.power().cut_at(step);
    g_unit.run(kRecover);
    g_unit.reboot();
    ++cuts;
    check(g_unit.holds(g_other), "boot copy cut at step %u: the flash was touched", step);
    std::uint8_t erased[kBlockSize];
    std::memset(erased, 0xFF, kBlockSize);
    g_unit.put(reinterpret_cast<const Block&>(erased));
    check(g_unit.run(kRecover) == 0 && (g_unit.holds(g_old) || g_unit.holds(g_other)),
          "boot copy cut at step %u: an erased block comes back as the old copy or the new one", step);
  }
  return steps;
}

}  // namespace

int main() {
  make_block(g_old, "unit-old", "old-secret", 7);
  make_block(g_new, "new", "new", 7);
  make_block(g_other, "other", "old-secret", 8);

  const char* const set_journaled[] = {"set", "hostname=new", "wifi_psk=new", "--journal", "/journal", nullptr};
  const char* const set_plain[] = {"set", "hostname=new", "wifi_psk=new", nullptr};
  const struct {
    const char* name;
    const char* const* command;
    bool journal;
  } scenarios[] = {
      {"set with a journal", set_journaled, true},
      {"set without a journal", set_plain, false},
  };
  unsigned steps = 0, cuts = 0;
  for (const auto& s : scenarios) {
    const Tally tally = cut_everywhere(s.name, s.command, s.journal);
    steps += tally.steps;
    cuts += tally.cuts;
    std::printf("%s: %u steps, %u cuts; before recover the flash held", s.name, tally.steps, tally.cuts);
    for (int i = 0; i < kLeftKinds; ++i) std::printf("%s %s %u", i ? "," : "", kLeftNames[i], tally.left[i]);
    std::printf("\n");
    // Without a journal the cuts must show damage, or they do not reach
    // into the save.
    if (!s.journal) check(tally.left[kErased] + tally.left[kCutOff] > 0, "%s: no cut damaged the block", s.name);
  }
  const unsigned refresh_steps = cut_boot_copy_refresh(cuts);
  steps += refresh_steps;
  std::printf("recover keeping a boot copy: %u steps, each cut\n", refresh_steps);
  recover_cases();
  std::printf("power cuts: %u steps cut %u times; %d checks, %d failed\n", steps, cuts, g_checks, g_failures);
  return g_failures == 0 ? 0 : 1;
}
