// What units in the field need: reads without write access, damage never
// hidden, saved images read in place of the partition, messages that name
// only what is on the unit, and a missing standard stream reported.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include "nvconfig/tests/nvconfig_calls.h"

namespace nvconfig_test {
namespace {

const std::string kSettings = "hostname:3=unit-7\nboot_count:2=7\nsw_lock_len:2=1\n";

class Field : public NvconfigCalls {
 protected:
  void SetUp() override {
    NvconfigCalls::SetUp();
    good_ = block_from(kSettings + lock_words());
    put_block(good_);
  }
  static std::string lock_words() {
    std::string lines;
    for (int i = 0; i < 8; ++i) lines += "sw_lock" + std::to_string(i) + ":2=" + std::to_string(i) + "\n";
    return lines;
  }
  // Settings lines KEY:TYPE=VALUE as print lists them, KEY=VALUE.
  static std::string untyped(std::string lines) {
    for (std::size_t colon; (colon = lines.find(':')) != std::string::npos;)
      lines.erase(colon, lines.find('=', colon) - colon);
    return lines;
  }
  std::string good_;
};

// Every command that only reads opens the partition read-only, and works
// where the partition may not be written.
TEST_F(Field, ReadsNeedNoWriteAccess) {
  const Environment read_only{{"NVCONFIG_TEST_FAULT", "read-only"}};
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"show"}, {"show", "--format", "dump"}, {"get", "hostname"}, {"print"}, {"verify"},
        {"lock"}, {"backup", dir_ + "/unit.bin"}}) {
    clear_log();
    const Result r = run(args, "", read_only);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(opens(), std::vector<std::string>{"open read"}) << args[0];
  }
  EXPECT_EQ(read_file(dir_ + "/unit.bin"), good_);
  const Result r = run({"set", "hostname=unit-8"}, "", read_only);
  EXPECT_EQ(r.status, 2);
  EXPECT_CONTAINS(r.err, "cannot open /dev/mtd5 to change it: Read-only file system");
  EXPECT_EQ(stored(), good_);
  EXPECT_TRUE(changes().empty());
}

// get, print and lock print what they can from a damaged block, warn, and
// exit 3, also when a record is missing; an erased block is said to be
// erased, not to lack a record.
TEST_F(Field, GetPrintAndLockNeverHideDamage) {
  std::string mismatched = good_;
  mismatched[kBlock - 1] ^= 1;
  const std::string torn = good_.substr(0, 60) + std::string(kBlock - 60, '\xff');
  const std::string erased(kBlock, '\xff');
  // An erase cut off in front of an older block, whose walk from the erased
  // bytes lands on that block's hostname record (at offset 522).
  const std::string older = block_from("a" + std::string(123, 'a') + ":3=x\nb" + std::string(123, 'b') +
                                       ":3=x\nhostname:3=older\n");
  const std::string erase_cut = std::string(100, '\xff') + older.substr(100);
  const struct {
    const char* name;
    std::string block;
    std::string get_out;    // of get hostname boot_count
    std::string print_out;  // of print hostname boot_count
    std::string missing;    // what get and print name as missing
    std::string why;
  } cases[] = {
      {"a checksum that does not match", mismatched, "unit-7\n7\n", "hostname=unit-7\nboot_count=7\n", "",
       "does not match the block"},
      {"a save cut off behind hostname", torn, "unit-7\n", "hostname=unit-7\n", "nvconfig: no record 'boot_count'\n",
       "a save was cut off"},
      {"an erase cut off", erase_cut, "", "",
       "nvconfig: no record 'hostname'\nnvconfig: no record 'boot_count'\n", "an erase was cut off"},
      {"erased", erased, "", "", "", "the block is erased"},
  };
  for (const auto& c : cases) {
    put_block(c.block);
    for (const char* command : {"get", "print"}) {
      const Result r = run({command, "hostname", "boot_count"});
      EXPECT_EQ(r.status, 3) << c.name;
      EXPECT_EQ(r.out, *command == 'g' ? c.get_out : c.print_out) << c.name;
      EXPECT_CONTAINS(r.err, "warning: the block on /dev/mtd5 is damaged: ") << c.name;
      EXPECT_CONTAINS(r.err, c.why) << c.name;
      // Records behind a cut are missing, which damage outranks.
      EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), c.missing) << c.name;
    }
    // Every record in front of any cut.
    Result r = run({"print"});
    EXPECT_EQ(r.status, 3) << c.name;
    EXPECT_EQ(r.out, c.block == mismatched ? untyped(kSettings + lock_words()) : c.print_out) << c.name;
    r = run({"lock"});
    EXPECT_EQ(r.status, 3) << c.name;
    EXPECT_CONTAINS(r.err, c.why) << c.name;
    EXPECT_EQ(r.err.find("stores them"), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.block == mismatched ? "1 0x00000000 0x00000001 0x00000002 0x00000003 0x00000004 0x00000005 "
                                             "0x00000006 0x00000007\n"
                                           : "")
        << c.name;
  }
}

// --image reads a saved image, a backup before it is restored, in place
// of the partition, and reports its damage as it does the partition's.
TEST_F(Field, ImageIsReadInPlaceOfThePartition) {
  const std::string image = dir_ + "/image.bin";
  write_file(image, block_from("hostname:3=from-image\n"));
  put_block(std::string(kBlock, '\xff'));
  clear_log();
  EXPECT_EQ(run({"get", "hostname", "--image", image}).out, "from-image\n");
  EXPECT_CONTAINS(run({"show", "--image", image}).out, "hostname:3=from-image\n");
  Result r = run({"verify", "--image", image});
  EXPECT_EQ(r.status, 0);
  EXPECT_CONTAINS(r.out, image + ": no findings");
  EXPECT_EQ(run({"lock", "--image", image}).status, 1);
  EXPECT_TRUE(opens().empty()) << "the partition was opened";

  std::string damaged = read_file(image);
  damaged[100] ^= 1;
  write_file(image, damaged);
  r = run({"verify", "--image", image});
  EXPECT_EQ(r.status, 1);
  EXPECT_CONTAINS(r.out, image + ": checksum");
  EXPECT_EQ(run({"get", "hostname", "--image", image}).status, 3);
  r = run({"show", "--image", dir_ + "/none.bin"});
  EXPECT_EQ(r.status, 2);
  EXPECT_CONTAINS(r.err, "none.bin: No such file or directory");
}

// The help and the messages name only what is on the unit.
TEST_F(Field, MessagesNameOnlyWhatIsOnTheUnit) {
  std::string said = run({"--help"}).out;
  for (const char* command : {"show", "get", "set", "apply", "remove", "lock", "verify", "backup", "restore", "recover"})
    said += run({command, "--help"}).out;
  write_file(dir_ + "/damaged.bin", std::string(100, '\xff') + good_.substr(100));
  said += run({"restore", dir_ + "/damaged.bin"}).err;
  put_block(good_.substr(0, 100) + std::string(kBlock - 100, '\xff'));
  said += run({"set", "hostname=x"}).err + run({"verify"}).out + run({"show"}).err;
  EXPECT_EQ(said.find("nvblock"), std::string::npos) << said;
}

TEST_F(Field, RemoveTakesEveryRecordOfTheKey) {
  // Two records named "dup", as a damaged block may hold; --force takes a
  // damaged block.
  std::string block = block_from("dup:2=1\nkeep:2=2\ndux:2=3\n");
  block[block.find("dux")] = 'd', block[block.find("dux") + 2] = 'p';
  put_block(block);
  const Result r = run({"remove", "dup", "--force"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(run({"get", "dup"}).status, 1);
  EXPECT_EQ(run({"get", "keep"}).out, "2\n");
}

// With standard input closed and no /dev/null to hold its place, nvconfig
// says so instead of exiting without a word. /dev is hidden in a mount
// namespace of the child's own, which needs the right to make one.
TEST_F(Field, AMissingStandardStreamIsReported) {
  const std::string err = dir_ + "/err";
  const pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/dev", "tmpfs", 0, nullptr) != 0)
      _exit(77);
    const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    close(0);
    std::vector<std::string> words = g_setup.tool;
    words.push_back("show");
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    setenv("NVCONFIG_TEST_FLASH", flash_.c_str(), 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace may be made here";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
  EXPECT_EQ(read_file(err),
            "nvconfig: standard input is closed, and /dev/null cannot stand in for it: No such file or directory\n");
}

}  // namespace
}  // namespace nvconfig_test
