// The unit and the workstation speak the same settings lines and images:
// what nvconfig shows, nvblock builds into the unit's block byte for byte,
// and an image nvblock made comes back from the unit unchanged.
#include "nvconfig/tests/nvconfig_calls.h"

namespace nvconfig_test {
namespace {

// Enable keys, a header and trailer of odd bytes, a key field that goes on
// behind its zero byte, old bytes behind texts and behind the list.
const std::string kUnusual =
    "%header=00ff7f80fe01c3a5\n"
    "%trailer=ffee0001\n"
    "%enable=1:EN\n"
    "%slot=756e69742d37006f6c642d6e616d65" + std::string(2 * (128 - 15), '0') + "\n"
    "hostname:3=unit-7\n"
    "%enable=255:\\x00\\xff\\x1b\n"
    "boot_count:2=4294967295\n"
    "%key=73657269616c0078\n"
    "serial:7=SN\\x09\\\\x\n"
    "%slot=001122aabbccfeed\n"
    "mac:6=00:11:22:aa:bb:cc\n"
    "notes:4=\n"
    "%tail=0000ab\n";

class RoundTrip : public NvconfigCalls {};

TEST_F(RoundTrip, WhatTheUnitShowsRebuildsItsBlockOnTheWorkstation) {
  const std::string unit = block_from(kUnusual);
  put_block(unit);
  const Result shown = run({"show"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.err, "");  // nothing the lines cannot carry
  EXPECT_EQ(shown.out, kUnusual);

  const std::string copy = dir_ + "/copy.bin";
  const Result rebuilt = nvblock({"new", copy, "--from", "-"}, shown.out);
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;
  EXPECT_EQ(read_file(copy), unit) << first_difference(read_file(copy), unit);
}

TEST_F(RoundTrip, AChangeMadeOnTheUnitRebuildsByteForByte) {
  put_block(block_from(kUnusual));
  // A shorter text leaves nothing of the old one behind it in the slot.
  ASSERT_EQ(run({"set", "hostname=u8", "notes=seen on site"}).status, 0);
  const std::string unit = stored();
  EXPECT_EQ(unit.find("unit-7"), std::string::npos);
  const Result shown = run({"show"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_CONTAINS(shown.out, "%enable=1:EN\nhostname:3=u8\n");  // no %slot line before it
  const std::string copy = dir_ + "/copy.bin";
  ASSERT_EQ(nvblock({"new", copy, "--from", "-"}, shown.out).status, 0);
  EXPECT_EQ(read_file(copy), unit) << first_difference(read_file(copy), unit);
}

TEST_F(RoundTrip, AnImageFromTheWorkstationComesBackFromTheUnitUnchanged) {
  const std::string image = dir_ + "/image.bin";
  ASSERT_EQ(nvblock({"new", image, "--from", "-"}, kUnusual).status, 0);
  const Result restored = run({"restore", image});
  ASSERT_EQ(restored.status, 0) << restored.err;
  const std::string backup = dir_ + "/backup.bin";
  const Result saved = run({"backup", backup});
  ASSERT_EQ(saved.status, 0) << saved.err;
  EXPECT_EQ(read_file(backup), read_file(image)) << first_difference(read_file(backup), read_file(image));
  EXPECT_EQ(nvblock({"diff", image, backup}).status, 0);
}

}  // namespace
}  // namespace nvconfig_test
