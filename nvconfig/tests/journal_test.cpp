// The journal as the unit's file system holds it: where it is named, the
// directory and files it makes and refuses, and what is left after a save.
// The cuts themselves are in power_cut_test.cpp, in-process.
#include <sys/stat.h>

#include "unit.h"

namespace nvconfig_test {
namespace {

class Journal : public Unit {
 protected:
  void SetUp() override {
    Unit::SetUp();
    good_ = block_from("hostname:3=unit-7\nwifi_psk:3=old-secret\n");
    put_block(good_);
    journal_ = dir_ + "/journal";
  }
  std::string good_;
  std::string journal_;
};

mode_t mode_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

TEST_F(Journal, ASaveLeavesTheConfirmedCopyOnlyWithItsOwnerAlone) {
  const Result r = run({"set", "wifi_psk=new", "--journal", journal_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode_of(journal_), 0700u);
  EXPECT_EQ(mode_of(journal_ + "/confirmed"), 0600u);
  EXPECT_NE(access((journal_ + "/save").c_str(), F_OK), 0) << "the record of the save is left";
  // The confirmed copy is the block on the flash, and the old secret is
  // nowhere in the journal.
  EXPECT_NE(read_file(journal_ + "/confirmed").find(stored()), std::string::npos);
  EXPECT_EQ(read_file(journal_ + "/confirmed").find("old-secret"), std::string::npos);
  EXPECT_EQ(run({"get", "wifi_psk"}).out, "new\n");
}

// A directory others may write, one in memory, or none that can be made:
// the save is refused before anything is erased.
TEST_F(Journal, AnUnfitDirectoryRefusesTheSaveBeforeTheErase) {
  char memory[] = "/dev/shm/nvconfig_journal.XXXXXX";
  const bool have_memory = mkdtemp(memory) != nullptr;
  ASSERT_EQ(mkdir((dir_ + "/open").c_str(), 0777), 0);
  ASSERT_EQ(chmod((dir_ + "/open").c_str(), 0777), 0);
  write_file(dir_ + "/file", "");
  const struct {
    std::string directory;
    std::string why;
  } cases[] = {
      {dir_ + "/open", "may be written by others"},
      {dir_ + "/file", "cannot open the journal's directory"},
      {have_memory ? memory : "", "lies on a file system in memory"},
  };
  for (const auto& c : cases) {
    if (c.directory.empty()) continue;  // no /dev/shm here
    const Result r = run({"set", "hostname=unit-8", "--journal", c.directory});
    EXPECT_EQ(r.status, 2) << c.directory;
    EXPECT_CONTAINS(r.err, c.why) << c.directory;
    EXPECT_CONTAINS(r.err, "the save is refused without its journal; nothing was erased");
    EXPECT_EQ(stored(), good_) << c.directory;
    EXPECT_TRUE(changes().empty()) << c.directory;
  }
  if (have_memory) rmdir(memory);
}

// A dry run changes nothing, not even by making the journal's directory.
TEST_F(Journal, ADryRunOfRecoverMakesNoDirectory) {
  const Result r = run({"recover", "--dry-run", "--journal", journal_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_CONTAINS(r.out, "the block is sound; the journal would keep a copy of it from now on");
  EXPECT_NE(access(journal_.c_str(), F_OK), 0) << "the dry run made the journal's directory";
  EXPECT_EQ(stored(), good_);
}

// Without --journal the configuration file names the journal; a line it
// does not know stops every call that would save, so that a typing error
// never leaves saves unprotected unseen.
TEST_F(Journal, TheConfigurationFileNamesTheJournal) {
  const std::string config = dir_ + "/nvconfig.conf";
  write_file(config, "# the unit's journal\n  journal = " + journal_ + "  \n\n");
  Result r = run({"set", "hostname=unit-8"}, "", {{"NVCONFIG_TEST_CONFIG", config}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(access((journal_ + "/confirmed").c_str(), F_OK), 0);

  for (const std::string& bad : {std::string("jurnal=/data/j\n"), std::string("journal=relative\n")}) {
    write_file(config, bad);
    put_block(good_);
    r = run({"set", "hostname=unit-9"}, "", {{"NVCONFIG_TEST_CONFIG", config}});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_CONTAINS(r.err, config + ":1: ") << bad;
    EXPECT_EQ(stored(), good_) << bad;
  }
}

// verify says when saves are not protected, which is no damage, and what
// the last recovery did.
TEST_F(Journal, VerifyReportsTheJournal) {
  Result r = run({"verify"});
  EXPECT_EQ(r.status, 0);
  EXPECT_CONTAINS(r.out, "saves are not protected against a power cut: no journal is named");
  EXPECT_CONTAINS(r.out, "1 finding, none of them damage");

  put_block(std::string(kBlock, '\xff'));
  r = run({"recover", "--journal", journal_});
  EXPECT_EQ(r.status, 1);
  EXPECT_CONTAINS(r.out, "the journal holds no copy of it, so nothing was written");
  put_block(good_);
  ASSERT_EQ(run({"recover", "--journal", journal_}).status, 0);
  put_block(good_.substr(0, 500) + std::string(kBlock - 500, '\xff'));
  r = run({"recover", "--journal", journal_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_CONTAINS(r.out, "a save was cut off");
  EXPECT_EQ(stored(), good_);
  r = run({"verify", "--journal", journal_});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_CONTAINS(r.out, "/dev/mtd5: the last recovery: a save was cut off");
  EXPECT_CONTAINS(r.out, "wrote the journal's confirmed copy back");
  EXPECT_CONTAINS(r.out, "/dev/mtd5: no findings");

  // A record of a save that recover will not use is said too.
  write_file(journal_ + "/save", "not a record");
  r = run({"verify", "--journal", journal_});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_CONTAINS(r.out, "/dev/mtd5: the journal's record of a save is damaged; recover leaves it and does not use it");
  EXPECT_CONTAINS(r.out, "1 finding, none of them damage");
}

}  // namespace
}  // namespace nvconfig_test
