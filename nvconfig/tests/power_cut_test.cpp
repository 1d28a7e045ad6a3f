// Power cuts at every step of nvconfig's saves and of recover, in-process,
// on the simulated flash and a model of the journal's file system that
// loses what was not synced. After every cut the unit boots again and runs
// recover; the block must then be the old one or the new one, byte for
// byte, and never an erased old block once the save's record was in place.
// Also the cases of recover one by one. Heap-free, so that it runs
// as the unit's build under qemu-armeb-static as well as on this machine.
// Prints what failed and, at the end, how many steps were cut.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nvconfig/program.h"
#include "nvstore.h"
#include "nvstore/core/journal.h"
#include "nvstore/devices/model_files.h"
#include "nvstore/devices/simulated_flash.h"
#include "nvstore/tests/support/checks.h"

namespace {

using nvstore::Block;
using nvstore::kBlockSize;
using test_support::CutStyle;

// The cut styles of every step: nothing of it, a part from its start (a
// byte of it only in part), bits of every byte of an erase.
constexpr CutStyle kStyles[] = {CutStyle::Nothing, CutStyle::Prefix, CutStyle::PrefixBits, CutStyle::Scattered};

using test_support::check;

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
class SimulatedUnit {
 public:
  static constexpr std::uint32_t kFlashSize = 0x40000;

  SimulatedUnit() { erase_all(); }

  void erase_all() {
    std::memset(bytes_, 0xFF, sizeof bytes_);
    files_.clear();
  }
  void put(const Block& block) { std::memcpy(bytes_, block, kBlockSize); }
  bool holds(const Block& block) const { return std::memcmp(bytes_, block, kBlockSize) == 0; }
  const std::uint8_t* bytes() const { return bytes_; }
  test_support::Power& power() { return power_; }
  test_support::ModelFiles& files() { return files_; }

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
    const int status = nvconfig::run_program(argc, argv, system_, blocks_);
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
    *device = static_cast<SimulatedUnit*>(self)->flash_.device();
    return 0;
  }
  static void close(void*) {}
  // The journal's directory: the model, always there.
  static int open_journal(void* self, const char*, nvstore::JournalFiles* files) {
    *files = static_cast<SimulatedUnit*>(self)->files_.files();
    return 0;
  }
  static int make_journal(void*, const char*) { return EEXIST; }
  static void unmake_journal(void*, const char*) {}
  // No case names an image (--image FILE).
  static nvconfig::Partition no_image(void*, const char*) { std::abort(); }

  test_support::Power power_;
  std::uint8_t bytes_[kFlashSize];
  test_support::SimulatedFlash flash_{bytes_, {kFlashSize, 0x20000}, &power_};
  test_support::ModelFiles files_{power_};
  nvconfig::Workspace blocks_;
  // No settings file: the partition is never taken as an image.
  nvconfig::System system_{{"/dev/mtd5", &lock, &open, &close, this},
                           {"/dev/mtd5", &lock, &open, &close, this},
                           {&no_image, this},
                           {&open_journal, &make_journal, &unmake_journal, this},
                           nullptr,
                           nullptr};
};

SimulatedUnit g_unit;
Block g_old, g_new, g_other, g_erased;

const char* const kRecover[] = {"recover", "--journal", "/journal", nullptr};

// A scenario: a command that saves `after` over `before`.
struct Scenario {
  const char* name;
  const char* const* command;
  bool journal;
  const Block* before;
  const Block* after;
};

const char* const kSetJournaled[] = {"set", "hostname=new", "wifi_psk=new", "--journal", "/journal", nullptr};
const char* const kSetPlain[] = {"set", "hostname=new", "wifi_psk=new", nullptr};
char g_image_path[] = "/tmp/nvconfig_power_cuts.XXXXXX";  // the new block, for restore
const char* const kRestoreJournaled[] = {"restore", g_image_path, "--journal", "/journal", nullptr};

const Scenario kScenarios[] = {
    {"set with a journal", kSetJournaled, true, &g_old, &g_new},
    {"set without a journal", kSetPlain, false, &g_old, &g_new},
    // The repair path: a restore over a block that is already erased.
    {"restore over an erased block with a journal", kRestoreJournaled, true, &g_erased, &g_new},
};
const Scenario& kJournaledSet = kScenarios[0];

// What a cut left on the flash, before recover.
enum Left { kOld, kNew, kErased, kCutOff, kOther, kLeftKinds };
const char* const kLeftNames[] = {"the old block", "the new block", "erased", "cut off", "something else"};

// Whether the flash's block has its own checksum: a sound block.
bool flash_sealed() {
  std::uint32_t crc;
  std::memcpy(&crc, g_unit.bytes() + 8188, 4);
  return crc == cyg_crc32(g_unit.bytes(), 8188);
}

Left left_on_flash(const Scenario& s) {
  const std::uint8_t* flash = g_unit.bytes();
  if (g_unit.holds(*s.before)) return kOld;
  if (g_unit.holds(*s.after)) return kNew;
  std::size_t erased = 0;
  for (std::size_t i = 0; i < kBlockSize; ++i) erased += flash[i] == 0xFF;
  if (erased == kBlockSize) return kErased;
  return flash[kBlockSize - 1] == 0xFF || flash[0] == 0xFF ? kCutOff : kOther;
}

struct Tally {
  unsigned steps = 0, cuts = 0, left[kLeftKinds] = {};
};


// The start of a scenario: its old block on the flash and, with a journal,
// the journal's copy of it, as the boot before left them (none of an
// erased block).
void start(const Scenario& s) {
  g_unit.erase_all();
  g_unit.power().restore();
  g_unit.put(*s.before);
  const bool erased = s.before == &g_erased;
  if (s.journal)
    check(g_unit.run(kRecover) == (erased ? 1 : 0), "%s: the first recover %s", s.name,
          erased ? "finds no copy of the erased block" : "keeps a copy of the old block");
  g_unit.power().restore();
}

test_support::ModelFiles::Snapshot g_files_after_cut;
std::uint8_t g_flash_after_cut[kBlockSize];

// After a cut and recover: the old block or the new one, the new one once
// the save's record was in place over an old block that was no block at
// all, and recover's exit status the one that says so.
void check_recovered(const Scenario& s, int status, bool record_was_left, unsigned step, const char* what,
                     unsigned again) {
  const bool old = g_unit.holds(*s.before), now = g_unit.holds(*s.after);
  const bool no_copy = old && s.before == &g_erased;
  check(status == (no_copy ? 1 : 0), "%s, cut at step %u, %s %u: recover exits %d", s.name, step, what, again,
        status);
  check(old || now, "%s, cut at step %u, %s %u: recover left neither block", s.name, step, what, again);
  check(!(no_copy && record_was_left), "%s, cut at step %u, %s %u: recover kept the erased block over a record of the "
        "save", s.name, step, what, again);
}

// Cuts the scenario's command at every step, each way; after each cut,
// boots and runs recover (cut at every one of its steps too, for the cuts
// that leave no half-done step), and checks what it left.
Tally cut_everywhere(const Scenario& s) {
  start(s);
  check(g_unit.run(s.command) == 0, "%s: runs without a cut", s.name);
  check(g_unit.holds(*s.after), "%s: saves the new block", s.name);
  if (s.journal) check(!g_unit.files().any_file_holds(reinterpret_cast<const std::uint8_t*>("old-secret"), 10),
                       "%s: the old block's secret stays in no journal file", s.name);
  Tally tally;
  tally.steps = g_unit.power().steps();
  for (unsigned step = 1; step <= tally.steps; ++step) {
    for (const CutStyle style : kStyles) {
      start(s);
      g_unit.power().cut_at(step, style, 4000);
      g_unit.run(s.command);
      g_unit.reboot();
      ++tally.cuts;
      const Left left = left_on_flash(s);
      ++tally.left[left];
      if (!s.journal) {
        check(left == kOld || left == kNew || !flash_sealed(), "%s, cut at step %u: a third block looks sound", s.name,
              step);
        continue;
      }
      const bool record = g_unit.files().exists("save");
      g_unit.files().save_to(g_files_after_cut);
      std::memcpy(g_flash_after_cut, g_unit.bytes(), kBlockSize);
      check_recovered(s, g_unit.run(kRecover), record, step, "cut style", static_cast<unsigned>(style));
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
        check_recovered(s, g_unit.run(kRecover), record, step, "recover cut at its step", again);
        if (!cut) break;  // recover had fewer steps than this
      }
    }
  }
  return tally;
}

// A record of an unfinished save of the new block over `old`, as a cut
// after the record was in place leaves it.
void record_unfinished_save(const Block& old = g_old) {
  nvstore::Journal journal(g_unit.files().files(), "/dev/mtd5");
  check(journal.begin_save(&old, g_new) == 0, "the record of an unfinished save is made");
}

// The old block with bits of every byte set, as an erase of NOR flash
// that stopped part-way leaves it.
void scatter_bits() {
  for (std::size_t i = 0; i < kBlockSize; ++i) g_flash_after_cut[i] |= static_cast<std::uint8_t>((i * 40503u) >> 8);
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
      {"an unfinished save over an erased block that had not changed it yet: its new block is written back",
       [] {
         record_unfinished_save(g_erased);
         std::memset(g_flash_after_cut, 0xFF, kBlockSize);
       },
       0, &g_new},
      {"an unfinished save whose erase stopped with bits set at random: its new block is written back",
       [] {
         record_unfinished_save();
         scatter_bits();
       },
       0, &g_new},
      {"an erase stopped with bits set at random, no record: the journal's copy is written back",
       [] { scatter_bits(); }, 0, &g_old},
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
      {"a checksum that does not match over records that walk cleanly: left as it is",
       [] { g_flash_after_cut[8188] ^= 1; }, 0, nullptr},
  };
  for (const Case& c : cases) {
    start(kJournaledSet);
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
  start(kJournaledSet);
  g_unit.put(g_other);
  g_unit.power().restore();
  check(g_unit.run(kRecover) == 0, "a boot copy of another program's block is kept");
  const unsigned steps = g_unit.power().steps();
  check(steps > 0, "keeping a boot copy changes the journal");
  for (unsigned step = 1; step <= steps; ++step) {
    start(kJournaledSet);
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
  std::memset(g_erased, 0xFF, kBlockSize);
  const int image = mkstemp(g_image_path);
  if (image < 0 || write(image, g_new, kBlockSize) != static_cast<ssize_t>(kBlockSize) || close(image) != 0) {
    std::perror("power cuts: the image for restore");
    return 1;
  }

  unsigned steps = 0, cuts = 0;
  for (const Scenario& s : kScenarios) {
    const Tally tally = cut_everywhere(s);
    steps += tally.steps;
    cuts += tally.cuts;
    std::printf("%s: %u steps, %u cuts; before recover the flash held", s.name, tally.steps, tally.cuts);
    for (int i = 0; i < kLeftKinds; ++i) std::printf("%s %s %u", i ? "," : "", kLeftNames[i], tally.left[i]);
    std::printf("\n");
    // The cuts must show damage, or they do not reach into the save.
    check(tally.left[kErased] + tally.left[kCutOff] + tally.left[kOther] > 0, "%s: no cut damaged the block", s.name);
  }
  const unsigned refresh_steps = cut_boot_copy_refresh(cuts);
  steps += refresh_steps;
  std::printf("recover keeping a boot copy: %u steps, each cut\n", refresh_steps);
  recover_cases();
  unlink(g_image_path);
  const test_support::CheckCounts& counts = test_support::check_counts();
  std::printf("power cuts: %u steps cut %u times; %d checks, %d failed\n", steps, cuts, counts.checks, counts.failures);
  return counts.failures == 0 ? 0 : 1;
}
