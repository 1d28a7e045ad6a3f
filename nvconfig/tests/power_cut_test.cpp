// The power fails in every step of a save: at each erase or write call, with
// nothing of it done, part of it done, or a byte only partly programmed.
// Afterwards the partition holds the old block or the new one, or verify
// calls it damaged: never a third block that looks sound. A change is then
// refused, and a backup written back with restore is the old block again.
#include <signal.h>

#include "unit.h"

namespace nvconfig_test {
namespace {

const std::string kOld =
    "%header=4844523101020304\n%trailer=54524c52\n"
    "hostname:3=unit-7\nboot_count:2=7\nmac:6=00:11:22:aa:bb:cc\n";
const std::vector<std::string> kChange = {"set", "hostname=unit-8", "boot_count=8", "serial:4=SN-0042"};

class PowerCut : public Unit {};

TEST_F(PowerCut, EveryCutLeavesTheOldBlockTheNewOneOrOneVerifyCallsDamaged) {
  const std::string old_block = block_from(kOld);
  put_block(old_block);
  const std::string backup = dir_ + "/backup.bin";
  ASSERT_EQ(run({"backup", backup}).status, 0);

  // The save without a cut: how many erase and write calls it makes, and
  // the block it leaves.
  const Result whole = run(kChange);
  ASSERT_EQ(whole.status, 0) << whole.err;
  const std::string new_block = stored();
  ASSERT_NE(new_block, old_block);
  std::size_t calls = 0;
  for (const std::string& call : changes()) calls += call.rfind("erase", 0) == 0 || call.rfind("write", 0) == 0;
  ASSERT_EQ(calls, 1 + kBlock / 512);

  int sound = 0, damaged = 0;
  for (const char* style : {"before", "part", "bits"}) {
    for (std::size_t cut = 1; cut <= calls; ++cut) {
      const std::string where = std::string("cut at call ") + std::to_string(cut) + ":" + style;
      put_block(old_block);
      const Result r = run(kChange, "", {{"NOR_CUT", std::to_string(cut) + ":" + style}});
      ASSERT_EQ(r.status, kKilled) << where << ": " << r.err;
      ASSERT_EQ(r.signal, SIGKILL) << where;
      const std::string left = stored();

      const Result verify = run({"verify"});
      if (verify.status == 0) {
        EXPECT_TRUE(left == old_block || left == new_block)
            << where << ": verify finds nothing wrong with a third block: " << first_difference(left, old_block);
        ++sound;
      } else {
        EXPECT_EQ(verify.status, 1) << where << ": " << verify.err;
        EXPECT_CONTAINS(verify.out, "the block is damaged: changes are refused");
        const Result refused = run({"set", "boot_count=9"});
        EXPECT_EQ(refused.status, 2) << where;
        EXPECT_CONTAINS(refused.err, "; nothing was changed");
        EXPECT_EQ(stored(), left) << where;
        ++damaged;
      }

      const Result restored = run({"restore", backup});
      EXPECT_EQ(restored.status, 0) << where << ": " << restored.err;
      EXPECT_EQ(stored(), old_block) << where << ": " << first_difference(stored(), old_block);
    }
  }
  // Cut before its erase did anything, the old block is still there; every
  // other cut damages it.
  EXPECT_EQ(sound, 1);
  EXPECT_EQ(damaged, static_cast<int>(3 * calls) - 1);
}

}  // namespace
}  // namespace nvconfig_test
