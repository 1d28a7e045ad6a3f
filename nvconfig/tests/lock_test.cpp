// Two calls at once never interleave: the first holds the partition's lock
// from its load to its save; the second waits for it, or gives up "busy"
// after its wait. The first is held in its erase until the test lets it go.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <sys/stat.h>

#include "nvconfig/tests/nvconfig_calls.h"

namespace nvconfig_test {
namespace {

class TwoCalls : public NvconfigCalls {
 protected:
  void SetUp() override {
    NvconfigCalls::SetUp();
    put_block(block_from("a:2=0\nb:2=0\n"));
  }

  // Starts a change and returns once it is erasing, and so holds the lock.
  pid_t start_held_in_erase(const std::vector<std::string>& args) {
    const pid_t pid = start(args, {{"NVCONFIG_TEST_ERASE_STALL_MS", "60000"}});
    for (int i = 0; i < 6000 && access(marker().c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(access(marker().c_str(), F_OK), 0) << "the first call did not reach its erase: " << errors_so_far(pid);
    return pid;
  }
  void let_erase_go_on() { EXPECT_EQ(unlink(marker().c_str()), 0); }

  // Waits until a started call says that it waits for the lock.
  void wait_until_waiting(pid_t pid) {
    for (int i = 0; i < 6000 && errors_so_far(pid).find("waiting") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(errors_so_far(pid), "nvconfig: another call is using /dev/mtd5; waiting up to 10 s\n");
  }

  std::string marker() const { return flash_ + ".erasing"; }

  // The unlock, erase and write of one save.
  static std::vector<std::string> one_save() { return {"unlock 0 131072", "erase 0 131072", "write 0 8192"}; }
};

TEST_F(TwoCalls, TheSecondWaitsForTheFirstAndBothChangesAreKept) {
  const pid_t first = start_held_in_erase({"set", "a=1"});
  const pid_t second = start({"set", "b=2"});
  wait_until_waiting(second);
  // While it waits, it has not touched the partition.
  const std::vector<std::string> save = one_save();
  EXPECT_EQ(changes(), std::vector<std::string>(save.begin(), save.begin() + 2));
  let_erase_go_on();
  const Result one = finish(first), two = finish(second);
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(two.status, 0) << two.err;
  // Two whole saves, one after the other; the second saved the first's change too.
  std::vector<std::string> expected = save;
  expected.insert(expected.end(), save.begin(), save.end());
  EXPECT_EQ(changes(), expected);
  EXPECT_EQ(run({"get", "a", "b"}).out, "1\n2\n");
  EXPECT_EQ(run({"verify"}).status, 0);
}

TEST_F(TwoCalls, AReaderWaitsForASaveAndSeesTheNewBlock) {
  const pid_t first = start_held_in_erase({"set", "a=1"});
  const pid_t reader = start({"get", "a"});
  wait_until_waiting(reader);
  let_erase_go_on();
  EXPECT_EQ(finish(first).status, 0);
  const Result r = finish(reader);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1\n");
}

// A backup, which may hold the unit's secrets, is made only once its call
// holds the lock, and for its owner's eyes only, whatever the umask.
TEST_F(TwoCalls, ABackupIsMadeOnceTheLockIsHeldAndOnlyForItsOwner) {
  const std::string file = dir_ + "/unit.bin";
  const mode_t umask_before = umask(0);
  const pid_t first = start_held_in_erase({"set", "a=1"});
  const pid_t backup = start({"backup", file});
  umask(umask_before);
  wait_until_waiting(backup);
  EXPECT_NE(access(file.c_str(), F_OK), 0) << "the backup was made before its call held the lock";
  let_erase_go_on();
  EXPECT_EQ(finish(first).status, 0);
  const Result r = finish(backup);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(file), stored());
  struct stat status {};
  ASSERT_EQ(stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(TwoCalls, TheSecondGivesUpBusyAfterItsWait) {
  const pid_t first = start_held_in_erase({"set", "a=1"});
  Result r = run({"set", "b=2", "--wait", "0"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "nvconfig: /dev/mtd5 is busy: another call held its lock for 0 s; nothing was done (try again later, or "
            "wait longer with --wait SECONDS)\n");
  const auto began = std::chrono::steady_clock::now();
  r = run({"get", "a", "--wait=1"});
  const auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "nvconfig: another call is using /dev/mtd5; waiting up to 1 s\n"
            "nvconfig: /dev/mtd5 is busy: another call held its lock for 1 s; nothing was done (try again later, or "
            "wait longer with --wait SECONDS)\n");
  EXPECT_GE(waited, std::chrono::seconds(1));
  let_erase_go_on();
  EXPECT_EQ(finish(first).status, 0);
  EXPECT_EQ(run({"get", "a", "b"}).out, "1\n0\n");
}

// A signal during a save waits until it is done; then nvconfig says so and
// ends with the save's status, so that a script does not take a save that
// was made for one that failed.
TEST_F(TwoCalls, SignalsDuringASaveWaitUntilItIsDone) {
  const struct {
    int signal;
    const char* name;
  } signals[] = {
      {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}, {SIGUSR1, "SIGUSR1"}, {SIGPWR, "SIGPWR"},
  };
  for (const auto& [signal, name] : signals) {
    const std::string value = std::to_string(signal);
    const pid_t first = start_held_in_erase({"set", "a=" + value});
    ASSERT_EQ(kill(first, signal), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // time to act on it, were it not held back
    let_erase_go_on();
    const Result r = finish(first);
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_EQ(r.err, std::string("nvconfig: ") + name +
                         " came during the save, which was made; nvconfig ends with the status of the command, as "
                         "without it\n");
    // The block was saved whole.
    const Result verify = run({"verify"});
    EXPECT_EQ(verify.status, 0) << verify.out;
    EXPECT_EQ(run({"get", "a"}).out, value + "\n");
  }
}

}  // namespace
}  // namespace nvconfig_test
