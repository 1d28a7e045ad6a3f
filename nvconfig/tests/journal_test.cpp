// The journal as the unit's file system holds it: where it is named, the
// directory that only init-journal makes, what nvconfig refuses of it and
// of the settings file, and what is left after a save. The cuts themselves
// are in power_cut_test.cpp, in-process.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "nvconfig/tests/nvconfig_calls.h"

namespace nvconfig_test {
namespace {

class Journal : public NvconfigCalls {
 protected:
  void SetUp() override {
    NvconfigCalls::SetUp();
    good_ = block_from("hostname:3=unit-7\nwifi_psk:3=old-secret\n");
    put_block(good_);
    journal_ = dir_ + "/journal";
  }
  // The journal's directory made, as the boot does once its file system
  // is mounted.
  void init_journal() {
    const Result r = run({"init-journal", "--journal", journal_});
    ASSERT_EQ(r.status, 0) << r.err;
    clear_log();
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
  init_journal();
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

// Only init-journal makes the directory: a journal whose file system is not
// mounted yet must not look empty. A save is refused before anything is
// erased, and recover fails, saying why, dry run or not.
TEST_F(Journal, OnlyInitJournalMakesTheDirectory) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"set", "hostname=unit-8"}, {"recover"}, {"recover", "--dry-run"}}) {
    std::vector<std::string> words = args;
    words.insert(words.end(), {"--journal", journal_});
    const Result r = run(words);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_CONTAINS(r.err, "the journal's directory '" + journal_ +
                               "' does not exist ('nvconfig init-journal' makes it once its file system is mounted)");
    EXPECT_NE(access(journal_.c_str(), F_OK), 0) << args[0] << " made the journal's directory";
    EXPECT_EQ(stored(), good_);
    EXPECT_TRUE(changes().empty()) << args[0];
  }
  Result r = run({"init-journal", "--journal", journal_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "/dev/mtd5: the journal's directory '" + journal_ + "' was made\n");
  EXPECT_EQ(mode_of(journal_), 0700u);
  r = run({"init-journal", "--journal", journal_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "/dev/mtd5: the journal's directory '" + journal_ + "' is there already\n");
  // Its parent is not made.
  r = run({"init-journal", "--journal", dir_ + "/none/journal"});
  EXPECT_EQ(r.status, 2);
  EXPECT_CONTAINS(r.err, "cannot make the journal's directory");
}

// A directory nvconfig will not use: the save is refused before the erase,
// and init-journal takes back one it made.
TEST_F(Journal, AnUnfitDirectoryRefusesTheSaveBeforeTheErase) {
  char memory[] = "/dev/shm/nvconfig_journal.XXXXXX";
  const bool have_memory = mkdtemp(memory) != nullptr;
  ASSERT_EQ(mkdir((dir_ + "/open").c_str(), 0777), 0);
  ASSERT_EQ(chmod((dir_ + "/open").c_str(), 0777), 0);
  ASSERT_EQ(mkdir((dir_ + "/shared").c_str(), 0700), 0);
  ASSERT_EQ(chmod((dir_ + "/shared").c_str(), 0775), 0);
  ASSERT_EQ(mkdir((dir_ + "/shared/journal").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir_ + "/real").c_str(), 0700), 0);
  ASSERT_EQ(symlink((dir_ + "/real").c_str(), (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(mkdir((dir_ + "/fifo").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((dir_ + "/fifo/confirmed").c_str(), 0600), 0);
  write_file(dir_ + "/file", "");
  const struct {
    std::string directory;
    std::string why;
  } cases[] = {
      {dir_ + "/open", "may be written by others (chmod 0700 it)"},
      {dir_ + "/shared/journal", "'" + dir_ + "/shared', above the journal's directory '" + dir_ +
                                     "/shared/journal', may be written by others"},
      {dir_ + "/link", "it is a symbolic link, which is not followed, or no directory"},
      {dir_ + "/fifo", "holds 'confirmed', which is not a regular file: remove it"},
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
    EXPECT_EQ(run({"recover", "--journal", c.directory}).status, 2) << c.directory;
  }
  // The files are not followed through the link either: the directory it
  // names is untouched.
  EXPECT_NE(access((dir_ + "/real/confirmed").c_str(), F_OK), 0);

  const Result r = run({"init-journal", "--journal", dir_ + "/shared/new"});
  EXPECT_EQ(r.status, 2);
  EXPECT_CONTAINS(r.err, "may be written by others");
  EXPECT_CONTAINS(r.err, "was made and taken back");
  EXPECT_NE(access((dir_ + "/shared/new").c_str(), F_OK), 0);
  if (have_memory) rmdir(memory);
}

// /etc/nvstore.conf names the journal without --journal, with comments
// behind values. A line nvconfig cannot take is said: the library skips
// it, and so do the other commands, but verify and recover refuse the file
// so that the mistake shows at boot.
TEST_F(Journal, TheSettingsFileNamesTheJournal) {
  init_journal();
  const std::string config = dir_ + "/nvstore.conf";
  write_file(config, "# the unit's journal\n  journal = " + journal_ + "   # on the data partition\n\n");
  const Environment settings{{"NVCONFIG_TEST_CONFIG", config}};
  Result r = run({"set", "hostname=unit-8"}, "", settings);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(access((journal_ + "/confirmed").c_str(), F_OK), 0);

  write_file(config, "journal=" + journal_ + "\njurnal=/data/j\n");
  r = run({"set", "hostname=unit-9"}, "", settings);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "nvconfig: " + config +
                       ":2: 'jurnal=/data/j' is no setting nvconfig knows (journal=DIR and flash=image are); the "
                       "line is skipped, as the library skips it\n");
  for (const char* command : {"verify", "recover"}) {
    put_block(good_);
    r = run({command}, "", settings);
    EXPECT_EQ(r.status, 2) << command;
    EXPECT_EQ(r.err, "nvconfig: " + config +
                         ":2: 'jurnal=/data/j' is no setting nvconfig knows (journal=DIR and flash=image are)\n"
                         "nvconfig: verify and recover take no settings file with a line they cannot read; nothing was "
                     "done\n")
        << command;
    EXPECT_EQ(r.out, "") << command;
    EXPECT_TRUE(changes().empty()) << command;
  }
  write_file(config, "journal=relative\n");
  r = run({"verify"}, "", settings);
  EXPECT_EQ(r.status, 2);
  EXPECT_CONTAINS(r.err, config + ":1: 'journal=relative' has a value its setting does not take");

  // A file that cannot be read stops every command.
  chmod(config.c_str(), 0);
  if (access(config.c_str(), R_OK) != 0) {  // not for root, who reads it all the same
    r = run({"show"}, "", settings);
    EXPECT_EQ(r.status, 2);
    EXPECT_CONTAINS(r.err, "cannot read " + config);
  }
}

// A key's value nvconfig cannot take, or a file past the most it reads,
// stops every command, as it stops the library's save: a save must not go
// on without the journal the file names. A file of many lines it cannot
// take says the first few and how many more.
TEST_F(Journal, ASettingsFileItCannotTakeStopsEveryCommand) {
  const std::string config = dir_ + "/nvstore.conf";
  const Environment settings{{"NVCONFIG_TEST_CONFIG", config}};
  const std::string long_journal = "journal=/" + std::string(300, 'j');
  std::string many_lines;
  for (int i = 0; i < 1000; ++i) many_lines += "x\n";
  const struct {
    const char* what;
    std::string text;  // empty: a link to /dev/zero
    const char* command;
    const char* said;
    std::size_t lines;  // on standard error
  } cases[] = {
      {"a journal longer than 255 bytes", long_journal + "\n", "set", " has a value longer than 255 bytes\n", 2},
      {"a journal line longer than any", long_journal + std::string(300, 'j') + "\n", "set",
       " has a value longer than 255 bytes\n", 2},
      {"the zero device", "", "set", "nvstore.conf is over 4096 bytes; nothing was done\n", 1},
      {"the zero device, to recover", "", "recover", "nvstore.conf is over 4096 bytes", 1},
      {"many lines it cannot take", many_lines, "verify", "nvstore.conf: 992 lines more\n", 10},
  };
  for (const auto& c : cases) {
    unlink(config.c_str());
    if (c.text.empty())
      ASSERT_EQ(symlink("/dev/zero", config.c_str()), 0);
    else
      write_file(config, c.text);
    put_block(good_);
    clear_log();
    const std::vector<std::string> words =
        c.command == std::string("set") ? std::vector<std::string>{"set", "hostname=unit-8"}
                                        : std::vector<std::string>{c.command};
    const Result r = run(words, "", settings);
    EXPECT_EQ(r.status, 2) << c.what;
    EXPECT_CONTAINS(r.err, c.said);
    EXPECT_EQ(static_cast<std::size_t>(std::count(r.err.begin(), r.err.end(), '\n')), c.lines)
        << c.what << ": " << r.err;
    EXPECT_TRUE(changes().empty()) << c.what;
    EXPECT_EQ(run({"get", "hostname"}).out, "unit-7\n") << c.what;
  }
}

// The file's name before: alone, it is refused by every command, naming the
// move, so that an upgraded unit never loses its journal without a word.
TEST_F(Journal, TheOldSettingsFileAloneIsRefused) {
  const std::string config = dir_ + "/nvstore.conf", old = dir_ + "/nvconfig.conf";
  write_file(old, "journal=" + journal_ + "\n");
  const Environment names{{"NVCONFIG_TEST_CONFIG", config}, {"NVCONFIG_TEST_OLD_CONFIG", old}};
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"show"}, {"set", "hostname=unit-8"}, {"recover"}}) {
    const Result r = run(command, "", names);
    EXPECT_EQ(r.status, 2) << command[0];
    EXPECT_EQ(r.err, "nvconfig: " + old + " is now " + config + ", which the library reads too: rename it (mv " +
                         old + " " + config + "); nothing was done\n")
        << command[0];
  }
  EXPECT_TRUE(changes().empty());
  write_file(config, "");
  EXPECT_EQ(run({"show"}, "", names).status, 0);
}

// verify says when saves are not protected, which is no damage, and what
// the last recovery did.
TEST_F(Journal, VerifyReportsTheJournal) {
  Result r = run({"verify"});
  EXPECT_EQ(r.status, 0);
  EXPECT_CONTAINS(r.out, "saves are not protected against a power cut: no journal is named");
  EXPECT_CONTAINS(r.out, "1 finding, none of them damage");
  r = run({"verify", "--journal", journal_});
  EXPECT_EQ(r.status, 0);
  EXPECT_CONTAINS(r.out, "/dev/mtd5: the journal's directory '" + journal_ +
                             "' does not exist, so saves are refused until 'nvconfig init-journal' makes it");

  init_journal();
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

// Every failure of recover is said: here the journal's disk takes no more
// (a file size limit stands in for a full disk) after the block is written
// back.
TEST_F(Journal, ARecoverThatCannotKeepItsCopySaysSo) {
  init_journal();
  ASSERT_EQ(run({"recover", "--journal", journal_}).status, 0);  // a copy of the good block
  const std::string saved = block_from("hostname:3=unit-9\nwifi_psk:3=new\n");
  write_file(dir_ + "/new.bin", saved);
  // A restore whose erase did nothing leaves its record; then the block as
  // a cut at its erase leaves it.
  ASSERT_EQ(run({"restore", dir_ + "/new.bin", "--journal", journal_}, "",
                {{"NVCONFIG_TEST_FAULT", "erase-does-nothing"}})
                .status,
            2);
  ASSERT_EQ(access((journal_ + "/save").c_str(), F_OK), 0);
  put_block(std::string(kBlock, '\xff'));
  // The write-back fails first: said, and the record kept for the next try.
  Result failed = run({"recover", "--journal", journal_}, "", {{"NVCONFIG_TEST_FAULT", "erase-fails"}});
  EXPECT_EQ(failed.status, 2);
  EXPECT_EQ(failed.err,
            "nvconfig: the write-back failed: the erase failed\n"
            "nvconfig: recover could not write the block back to /dev/mtd5 (said above); the journal keeps it, and "
            "the next 'nvconfig recover' tries again\n");
  ASSERT_EQ(access((journal_ + "/save").c_str(), F_OK), 0);
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const pid_t pid = start({"recover", "--journal", journal_});
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
  const Result r = finish(pid);
  EXPECT_EQ(r.status, 2);
  EXPECT_CONTAINS(r.err, "recover could not replace the journal's confirmed copy in '" + journal_ +
                             "': File too large; the next 'nvconfig recover' tries again");
  EXPECT_EQ(stored(), saved) << "the new block is not written back";
  // Without the limit, the next recover finishes it.
  const Result again = run({"recover", "--journal", journal_});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_CONTAINS(again.out, "had reached the flash whole");
  EXPECT_NE(access((journal_ + "/save").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace nvconfig_test
