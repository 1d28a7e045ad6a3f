// The exported functions as device programs call them.
#include <gtest/gtest.h>

#include <cstring>

#include "nvstore.h"
#include "nvstore/devices/simulated_flash.h"
#include "nvstore/tests/support/block_builder.h"
#include "nvstore/tests/support/mtd_syscalls.h"

// Defined in the C device program; it returns 0 when the whole round trip succeeds, and a
// different nonzero step number for each check that fails.
extern "C" int c_program_round_trip(void);

namespace {

using test_support::BlockBuilder;
using test_support::word;

class CApi : public testing::Test {
 protected:
  // Every test starts from a flash erased to 0xFF, except the first block, which holds one type-2
  // record "count" set to 300. The image is placed before config_init so that the load finds that
  // record.
  void SetUp() override {
    std::memset(bytes_, 0xFF, sizeof bytes_);
    mtd_syscalls::attach(flash_);
    BlockBuilder b;
    b.add(2, "count", word(300));
    std::memcpy(bytes_, b.image().bytes, nvstore::kBlockSize);
    ASSERT_EQ(config_init(), 0);
  }
  // Each descriptor the library opened through the simulated syscalls must be closed again.
  void TearDown() override { EXPECT_EQ(mtd_syscalls::open_descriptors(), 0); }

  std::uint8_t bytes_[0x40000];
  // Views bytes_, which is declared first and so exists when this member is built.
  test_support::SimulatedFlash flash_{bytes_, {}};
};

TEST_F(CApi, CProgramRoundTrip) { EXPECT_EQ(c_program_round_trip(), 0); }

TEST_F(CApi, NullArgumentsAreRefused) {
  std::uint32_t v = 0;
  std::int32_t n = 0;
  EXPECT_EQ(config_type(nullptr), -1);
  EXPECT_EQ(config_get(nullptr, &v), -1);
  EXPECT_EQ(config_get("count", nullptr), -1);
  EXPECT_EQ(config_set(nullptr, &v), -1);
  EXPECT_EQ(config_set("count", nullptr), -1);
  EXPECT_EQ(config_add(nullptr, 2, &v), -1);
  EXPECT_EQ(config_add("new", 2, nullptr), -1);
  EXPECT_EQ(config_remove(nullptr), -1);
  EXPECT_EQ(config_get_swlock(nullptr, &n), -1);
  EXPECT_EQ(config_get_swlock(&v, nullptr), -1);
  EXPECT_EQ(config_set_swlock(nullptr, 1), -1);
  // The refusals changed nothing: the loaded record still reads 300.
  ASSERT_EQ(config_get("count", &v), 0);
  EXPECT_EQ(v, 300u);
}

TEST_F(CApi, ChangesWorkOnTheLoadedBlock) {
  std::uint32_t v = 7;
  EXPECT_EQ(config_length(6), 8);
  EXPECT_EQ(config_type("count"), 2);
  ASSERT_EQ(config_set("count", &v), 0);
  ASSERT_EQ(config_add("flag", 5, &v), 0);
  ASSERT_EQ(config_remove("count"), 0);
  EXPECT_EQ(config_type("count"), -1);
  v = 0;
  ASSERT_EQ(config_get("flag", &v), 0);
  EXPECT_EQ(v, 7u);

  // A reload discards what was not written.
  ASSERT_EQ(config_init(), 0);
  // "flag" was only added in memory and "count" only removed there, so the flash copy brings back
  // "count" and lacks "flag".
  EXPECT_EQ(config_type("flag"), -1);
  EXPECT_EQ(config_type("count"), 2);
}

}  // namespace
