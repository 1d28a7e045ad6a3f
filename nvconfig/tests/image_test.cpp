// nvconfig on a block image in place of the partition (--image FILE, or
// flash=image in the settings file): every command that writes, under the
// image's own lock and with its own journal only, named by its full path;
// a journal of another partition or image refused; a cut and recover.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "nvconfig/tests/nvconfig_calls.h"

namespace nvconfig_test {
namespace {

const std::string kSettings = "hostname:3=unit-7\nboot_count:2=7\n";

class Image : public NvconfigCalls {
 protected:
  void SetUp() override {
    NvconfigCalls::SetUp();
    good_ = block_from(kSettings);
    put_block(good_);
    image_ = dir_ + "/unit.bin";
    write_file(image_, good_);
    journal_ = dir_ + "/journal";
  }
  // The image's records, as nvconfig --image shows them.
  std::string shown(const std::string& image) {
    const Result r = run({"show", "--image", image});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // The partition a journal's record names: its header's 64-byte field.
  static std::string named_in(const std::string& record) {
    const std::string field = record.substr(24, 64);
    return field.substr(0, field.find('\0'));
  }

  std::string good_;
  std::string image_;
  std::string journal_;
};

// Each command that writes changes the image, of any size, in place: the
// partition is never opened, and the file keeps its size.
TEST_F(Image, EveryCommandThatWritesChangesTheImageInPlace) {
  write_file(dir_ + "/lines.conf", "hostname=from-apply\n");
  write_file(dir_ + "/restored.bin", block_from("restored:2=1\n"));
  const struct {
    std::vector<std::string> args;
    std::string expected;  // in what show prints afterwards
    std::string gone;      // and what is no longer there
  } cases[] = {
      {{"set", "hostname=unit-8", "serial:3=SN-42"}, "hostname:3=unit-8\nboot_count:2=7\nserial:3=SN-42\n",
       "unit-7"},
      {{"apply", dir_ + "/lines.conf"}, "hostname:3=from-apply\nboot_count:2=7\n", "unit-7"},
      {{"remove", "boot_count"}, "hostname:3=unit-7\n", "boot_count"},
      {{"lock", "3", "1", "2", "3", "4", "5", "6", "7", "8"}, "sw_lock_len:2=3\n", "no such record"},
      {{"restore", dir_ + "/restored.bin"}, "restored:2=1\n", "hostname"},
  };
  for (std::size_t size : {kBlock, kBlock + 4096, std::size_t{0x30000}}) {
    for (const auto& c : cases) {
      write_file(image_, good_ + std::string(size - kBlock, '\x5a'));
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"--image", image_});
      const Result r = run(args);
      ASSERT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
      EXPECT_EQ(r.err, "") << c.args[0];
      const std::string after = read_file(image_);
      EXPECT_EQ(after.size(), size) << c.args[0];
      const std::string records = shown(image_);
      EXPECT_NE(records.find(c.expected), std::string::npos) << c.args[0] << " left: " << records;
      EXPECT_EQ(records.find(c.gone), std::string::npos) << c.args[0] << " left: " << records;
      EXPECT_EQ(run({"verify", "--image", image_}).status, 0) << c.args[0];
      // The save erases its first 128 KiB, within the file, as on flash.
      const std::size_t erased_to = size >= 0x20000 ? 0x20000 : kBlock;
      EXPECT_EQ(after.substr(kBlock, erased_to - kBlock), std::string(erased_to - kBlock, '\xff')) << c.args[0];
      EXPECT_EQ(after.substr(erased_to), std::string(size - erased_to, '\x5a')) << c.args[0];
    }
  }
  EXPECT_TRUE(opens().empty()) << "the partition was opened";
  EXPECT_EQ(stored(), good_);
}

// backup and recover work on an image too; what is no block image is
// refused as the partition would be.
TEST_F(Image, BackupCopiesTheImageAndWhatIsNoFileIsRefused) {
  Result r = run({"backup", dir_ + "/copy.bin", "--image", image_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir_ + "/copy.bin"), good_);
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  for (const std::string& path : {dir_, dir_ + "/fifo", std::string("/dev/null")}) {
    r = run({"set", "hostname=x", "--image", path, "--wait", "0"});
    EXPECT_EQ(r.status, 2) << path;
    EXPECT_CONTAINS(r.err, "cannot open " + path);
  }
  write_file(dir_ + "/short.bin", good_.substr(0, 4096));
  r = run({"set", "hostname=x", "--image", dir_ + "/short.bin"});
  EXPECT_EQ(r.status, 2);
  EXPECT_CONTAINS(r.err, "it ends after 4096 bytes, short of a block of 8192");
  EXPECT_EQ(read_file(dir_ + "/short.bin"), good_.substr(0, 4096));
}

// The image's lock is flock on the image, the lock a device program takes
// on /dev/mtd5 where that is the image: a call waits for it, then gives up.
TEST_F(Image, ACallWaitsForTheImagesLock) {
  const int held = open(image_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_SH), 0);
  Result r = run({"set", "hostname=unit-8", "--image", image_, "--wait", "1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_CONTAINS(r.err, image_ + " is busy: another call held its lock for 1 s; nothing was done");
  EXPECT_EQ(read_file(image_), good_);
  r = run({"get", "hostname", "--image", image_, "--wait", "0"});
  EXPECT_EQ(r.out, "unit-7\n") << "a reader shares the lock";
  close(held);
  r = run({"set", "hostname=unit-8", "--image", image_, "--wait", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// Another tool replaces the image by rename while a call waits for its
// lock, and holds the new file's lock: the call's lock on the old file is
// no lock on the file the path names, so the call locks that one, waits
// for it, and changes it alone; the old file stays as it was.
TEST_F(Image, AFileRenamedOverTheImageWhileACallWaitsIsLockedInItsTurn) {
  const std::string old_file = dir_ + "/old.bin", replacement = dir_ + "/unit.bin.new";
  const std::string replaced = block_from("hostname:3=unit-9\nboot_count:2=9\n");
  ASSERT_EQ(link(image_.c_str(), old_file.c_str()), 0);
  const int old_lock = open(image_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old_lock, 0);
  ASSERT_EQ(flock(old_lock, LOCK_EX), 0);
  const pid_t call = start({"set", "hostname=unit-8", "--image", image_, "--wait", "30"});
  for (int i = 0; i < 6000 && errors_so_far(call).find("waiting") == std::string::npos; ++i) usleep(5000);
  ASSERT_NE(errors_so_far(call).find("waiting"), std::string::npos) << errors_so_far(call);

  write_file(replacement, replaced);
  const int new_lock = open(replacement.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(new_lock, 0);
  ASSERT_EQ(flock(new_lock, LOCK_EX), 0);
  ASSERT_EQ(rename(replacement.c_str(), image_.c_str()), 0);
  close(old_lock);
  // While the new file's lock is held, the call changes nothing.
  for (int i = 0; i < 200; ++i) {
    usleep(5000);
    ASSERT_TRUE(read_file(image_) == replaced) << "changed under another's lock: " << errors_so_far(call);
  }
  close(new_lock);
  const Result r = finish(call);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(run({"get", "hostname", "boot_count", "--image", image_}).out, "unit-8\n9\n");
  EXPECT_EQ(read_file(old_file), good_);
}

// An image's path is printed escaped, as nvblock prints it: a terminal's
// escape sequence in it is not acted on, and a newline does not split a
// line in two: each line of standard output starts with the path.
TEST_F(Image, AnImagesPathIsPrintedEscaped) {
  const std::string name = "evil\x1b]0;pwned\x07\nline.bin";
  const std::string shown_as = dir_ + "/evil\\x1b]0;pwned\\x07\\x0aline.bin";
  write_file(dir_ + "/" + name, good_);
  start_calls_in(dir_);
  const int held = open((dir_ + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const struct {
    std::vector<std::string> args;
    bool locked;          // another holds the image's lock
    const char* printed;  // standard output's first line, behind the path; nullptr: standard error's
  } cases[] = {
      {{"verify"}, false, ": checksum 0x"},
      {{"init-journal", "--journal", journal_}, false, ": the journal's directory"},
      {{"recover", "--journal", journal_}, false, ": "},
      {{"set", "hostname=x", "--wait", "0"}, true, nullptr},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(flock(held, c.locked ? LOCK_EX : LOCK_UN), 0);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--image", name});
    const Result r = run(args);
    const std::string& text = c.printed != nullptr ? r.out : r.err;
    EXPECT_EQ((r.out + r.err).find_first_of("\x1b\x07"), std::string::npos) << c.args[0] << ": " << r.out << r.err;
    EXPECT_NE(text.find(shown_as), std::string::npos) << c.args[0] << ": " << text;
    if (c.printed == nullptr) continue;
    EXPECT_EQ(text.rfind(shown_as + c.printed, 0), 0u) << c.args[0] << ": " << text;
    for (std::size_t at = text.find('\n'); at + 1 < text.size(); at = text.find('\n', at + 1))
      EXPECT_EQ(text.compare(at + 1, shown_as.size(), shown_as), 0) << c.args[0] << ": " << text;
  }
  close(held);
  // The refusal of a change to a block a save cut off names it too.
  std::string cut = good_;
  std::fill(cut.begin() + 100, cut.end(), '\xff');
  write_file(dir_ + "/" + name, cut);
  const Result refused = run({"set", "hostname=x", "--image", name});
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_EQ(refused.err.find_first_of("\x1b\x07"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("the block on " + shown_as), std::string::npos) << refused.err;
}

// The settings file is the unit's: with --image its journal is never used,
// only the one --journal names.
TEST_F(Image, TheJournalIsOnlyTheOneGiven) {
  const std::string unit_journal = dir_ + "/unit-journal";
  const std::string config = dir_ + "/nvstore.conf";
  write_file(config, "journal=" + unit_journal + "\n");
  const Environment settings{{"NVCONFIG_TEST_CONFIG", config}};
  ASSERT_EQ(run({"init-journal"}, "", settings).status, 0);
  ASSERT_EQ(run({"set", "hostname=unit-8"}, "", settings).status, 0);
  const std::string unit_copy = read_file(unit_journal + "/confirmed");

  Result r = run({"set", "hostname=image-1", "--image", image_}, "", settings);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(unit_journal + "/confirmed"), unit_copy);
  r = run({"verify", "--image", image_}, "", settings);
  EXPECT_EQ(r.out.find("journal"), std::string::npos) << r.out;

  ASSERT_EQ(run({"init-journal", "--image", image_, "--journal", journal_}, "", settings).status, 0);
  r = run({"set", "hostname=image-2", "--image", image_, "--journal", journal_}, "", settings);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(named_in(read_file(journal_ + "/confirmed")), image_);
  EXPECT_NE(read_file(journal_ + "/confirmed").find(read_file(image_)), std::string::npos);
  EXPECT_EQ(read_file(unit_journal + "/confirmed"), unit_copy);
  r = run({"verify", "--image", image_, "--journal", journal_}, "", settings);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_CONTAINS(r.out, image_ + ": no findings");
}

// A journal serves one partition or image: nvconfig refuses one that holds
// another's records, for a save, recover and verify alike, before it
// changes anything.
TEST_F(Image, AJournalOfAnotherPartitionOrImageIsRefused) {
  ASSERT_EQ(run({"init-journal", "--journal", journal_}).status, 0);
  ASSERT_EQ(run({"set", "hostname=unit-8", "--journal", journal_}).status, 0);
  const std::string records = read_file(journal_ + "/confirmed");
  ASSERT_EQ(named_in(records), "/dev/mtd5");
  const std::string said = "nvconfig: the journal in '" + journal_ + "' holds records of '/dev/mtd5', not of '" +
                           image_ + "': a journal serves one partition or image (name another with --journal DIR)\n";
  write_file(dir_ + "/restored.bin", block_from("restored:2=1\n"));
  const struct {
    std::vector<std::string> args;
    int status;
  } commands[] = {
      {{"set", "hostname=image"}, 2},
      {{"restore", dir_ + "/restored.bin"}, 2},
      {{"recover"}, 2},
      {{"verify"}, 0},  // the journal is one finding, no damage
  };
  for (const auto& c : commands) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--image", image_, "--journal", journal_});
    const Result r = run(args);
    EXPECT_EQ(r.status, c.status) << args[0];
    EXPECT_CONTAINS(r.err, said);
    EXPECT_EQ(read_file(image_), good_) << args[0];
    EXPECT_EQ(read_file(journal_ + "/confirmed"), records) << args[0];
    EXPECT_NE(access((journal_ + "/save").c_str(), F_OK), 0) << args[0];
  }
  // And the other way round: the unit's partition, after an image's.
  const std::string image_journal = dir_ + "/image-journal";
  ASSERT_EQ(run({"init-journal", "--journal", image_journal, "--image", image_}).status, 0);
  ASSERT_EQ(run({"set", "hostname=image", "--journal", image_journal, "--image", image_}).status, 0);
  const Result r = run({"set", "hostname=unit-9", "--journal", image_journal});
  EXPECT_EQ(r.status, 2);
  EXPECT_CONTAINS(r.err, "holds records of '" + image_ + "', not of '/dev/mtd5'");
  EXPECT_NE(stored().find("unit-8"), std::string::npos);
}

// A relative image is named by the current directory and its path as
// written.
TEST_F(Image, ARelativeImageIsNamedByItsFullPath) {
  start_calls_in(dir_);
  ASSERT_EQ(run({"init-journal", "--image", "unit.bin", "--journal", journal_}).status, 0);
  Result r = run({"set", "hostname=unit-8", "--image", "unit.bin", "--journal", journal_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(named_in(read_file(journal_ + "/confirmed")), image_);
  r = run({"verify", "--image", "./unit.bin"});
  EXPECT_CONTAINS(r.out, dir_ + "/./unit.bin: no findings");
  // Spelt otherwise, it is another image to the journal.
  r = run({"set", "hostname=unit-9", "--image", "./unit.bin", "--journal", journal_});
  EXPECT_EQ(r.status, 2);
  EXPECT_CONTAINS(r.err, "holds records of '" + image_ + "', not of '" + dir_ + "/./unit.bin'");

  // A full path longer than a record holds is named by its start and a
  // checksum of all of it: two such images alike at the start differ.
  const std::string deep = dir_ + "/" + std::string(60, 'd');
  ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  write_file(deep + "/unit-1.bin", good_);
  write_file(deep + "/unit-2.bin", good_);
  const std::string deep_journal = dir_ + "/deep-journal";
  ASSERT_EQ(run({"init-journal", "--journal", deep_journal}).status, 0);
  start_calls_in(deep);
  r = run({"set", "hostname=deep", "--image", "unit-1.bin", "--journal", deep_journal});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string name = named_in(read_file(deep_journal + "/confirmed"));
  EXPECT_EQ(name.size(), 63u) << name;
  EXPECT_EQ(name.substr(0, 52), (deep + "/unit-1.bin").substr(0, 52));
  EXPECT_EQ(name.substr(52, 3), "#0x") << name;
  r = run({"set", "hostname=deep", "--image", "unit-2.bin", "--journal", deep_journal});
  EXPECT_EQ(r.status, 2);
  EXPECT_CONTAINS(r.err, "holds records of '" + name + "', not of '");
  EXPECT_EQ(read_file(deep + "/unit-2.bin"), good_);
  r = run({"get", "hostname", "--image", "unit-1.bin", "--journal", deep_journal});
  EXPECT_EQ(r.out, "deep\n") << r.err;
}

// A cut in the image's erase, then recover from its journal: the
// confirmed copy is written back, as on the unit.
TEST_F(Image, RecoverWritesTheJournalsCopyBackOverACutImage) {
  ASSERT_EQ(run({"init-journal", "--image", image_, "--journal", journal_}).status, 0);
  ASSERT_EQ(run({"set", "hostname=unit-8", "--image", image_, "--journal", journal_}).status, 0);
  const std::string saved = read_file(image_);
  std::string cut = saved;
  cut.replace(0, 4096, std::string(4096, '\xff'));
  write_file(image_, cut);
  Result r = run({"verify", "--image", image_, "--journal", journal_});
  EXPECT_EQ(r.status, 1) << r.out;
  r = run({"recover", "--image", image_, "--journal", journal_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_CONTAINS(r.out, image_ + ": ");
  EXPECT_CONTAINS(r.out, "wrote the journal's confirmed copy back");
  EXPECT_EQ(read_file(image_), saved);
  EXPECT_EQ(run({"get", "hostname", "--image", image_}).out, "unit-8\n");
  EXPECT_TRUE(opens().empty()) << "the partition was opened";
}

// flash=image in the settings file: the partition itself, as a file,
// without the flash's unlock and erase requests.
TEST_F(Image, FlashImageInTheSettingsFileTakesThePartitionAsAFile) {
  const std::string config = dir_ + "/nvstore.conf";
  write_file(config, "flash=image\n");
  const Result r = run({"set", "hostname=unit-8"}, "", {{"NVCONFIG_TEST_CONFIG", config}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(changes().empty()) << "the flash's requests were made";
  EXPECT_EQ(read_file(flash_).size(), kFlashSize);
  EXPECT_EQ(run({"get", "hostname"}).out, "unit-8\n");
}

}  // namespace
}  // namespace nvconfig_test
