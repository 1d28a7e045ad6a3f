// /etc/nvstore.conf as the library and nvconfig read it: comments, blanks,
// and each line it cannot take, said with its number and then skipped.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "nvstore/core/settings_file.h"

namespace {

struct Fault {
  std::size_t line;
  nvstore::SettingsFault fault;
  std::string text;
  bool operator==(const Fault&) const = default;
};

void PrintTo(const Fault& f, std::ostream* out) {
  *out << "line " << f.line << " fault " << static_cast<int>(f.fault) << " '" << f.text << "'";
}

class SettingsFile : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nvstore_settings.XXXXXX";
    const int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = pattern;
  }
  void TearDown() override { unlink(path_.c_str()); }

  // Reads `text` as the file into settings_; the journal it names, and the
  // faults.
  std::string read(const std::string& text, std::vector<Fault>* faults = nullptr, int* error = nullptr) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    nvstore::StoreSettings& settings = settings_;
    std::vector<Fault> found;
    const nvstore::SettingsFaults sink{[](void* context, std::size_t line, nvstore::SettingsFault fault,
                                          std::string_view text) {
                                         static_cast<std::vector<Fault>*>(context)->push_back(
                                             {line, fault, std::string(text)});
                                       },
                                       &found};
    const int result = nvstore::read_settings(path_.c_str(), settings, &sink);
    if (error != nullptr) *error = result;
    if (faults != nullptr) *faults = found;
    return settings.journal;
  }

  std::string path_;
  nvstore::StoreSettings settings_;
};

TEST_F(SettingsFile, CommentsAndBlanksAreNotPartOfTheValue) {
  const struct {
    const char* text;
    const char* journal;
  } cases[] = {
      {"journal=/data/j\n", "/data/j"},
      {"journal=/data/j", "/data/j"},  // no line end
      {"  journal  =  /data/j  \r\n", "/data/j"},
      {"journal=/data/j   # on the data partition\n", "/data/j"},
      {"journal=/data/j\t# a tab before it\n", "/data/j"},
      {"journal=/data/j#not a comment\n", "/data/j#not a comment"},
      {"journal=/data/my journal\n", "/data/my journal"},
      {"# journal=/data/a\n   # journal=/data/b\n\n", ""},
      {"journal=/data/a\njournal=/data/b\n", "/data/b"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::vector<Fault> faults;
    EXPECT_EQ(read(c.text, &faults), c.journal) << c.text;
    EXPECT_TRUE(faults.empty()) << c.text;
  }
}

TEST_F(SettingsFile, ALineItCannotTakeIsSaidWithItsNumberAndSkipped) {
  using F = nvstore::SettingsFault;
  std::vector<Fault> faults;
  const std::string long_value = "/" + std::string(300, 'x');
  const std::string longer_line = "journal=/" + std::string(600, 'x');
  int error = 0;
  EXPECT_EQ(read("# settings\njurnal=/data/j\njournal\n=/x\njournal=relative # a comment\njournal=" + long_value +
                     "\n" + std::string(600, 'y') + "\njournal=/data/j\nflash=mtd\n" + longer_line + "\n# " +
                     std::string(600, 'z') + "\n",
                 &faults, &error),
            "/data/j");
  const std::vector<Fault> expected = {
      {2, F::UnknownName, "jurnal=/data/j"}, {3, F::NotASetting, "journal"},    {4, F::NotASetting, "=/x"},
      {5, F::BadValue, "journal=relative"},  {6, F::LongValue, "journal=" + long_value},
      {7, F::TooLong, std::string(512, 'y')}, {9, F::BadValue, "flash=mtd"},
      {10, F::LongValue, longer_line.substr(0, 512)},  // line 11, a long comment, is none
  };
  EXPECT_EQ(faults, expected);
  // A key's value it cannot take fails the file; lines of no key do not.
  EXPECT_EQ(error, EINVAL);
}

// What a key it knows cannot take makes the file fail (a save must not go
// on without the journal it names); any other line is skipped, so that a
// key added later breaks no program linked before.
TEST_F(SettingsFile, AKeysValueItCannotTakeFailsTheFile) {
  const struct {
    std::string text;
    int error;
  } cases[] = {
      {"journal=/" + std::string(254, 'x') + "\n", 0},
      {"journal=/" + std::string(255, 'x') + "\n", EINVAL},
      {"journal=/" + std::string(5000, 'x').substr(0, 3000) + "\n", EINVAL},
      {"journal=relative\n", EINVAL},
      {"flash=mtd\n", EINVAL},
      {"newer_key=" + std::string(3000, 'x') + "\nflash=image\n", 0},
      {"not a setting\n" + std::string(700, 'y') + "\n", 0},
  };
  for (const auto& c : cases) {
    int error = -1;
    read(c.text, nullptr, &error);
    EXPECT_EQ(error, c.error) << c.text.substr(0, 40);
  }
}

// The file is read up to kSettingsFileLimit bytes, then refused: a device
// or a huge file in its place is not read on and on.
TEST_F(SettingsFile, AFileLongerThanItsLimitIsRefused) {
  int error = 0;
  std::vector<Fault> faults;
  const std::string lines = "journal=/data/j\n" + std::string(nvstore::kSettingsFileLimit - 16 - 1, '#') + "\n";
  EXPECT_EQ(read(lines, &faults, &error), "/data/j");
  EXPECT_EQ(error, 0);
  EXPECT_EQ(read(lines + "\n", &faults, &error), "");
  EXPECT_EQ(error, EFBIG);
  EXPECT_EQ(read(std::string(100000, '\n') + "journal=/data/j\n", &faults, &error), "");
  EXPECT_EQ(error, EFBIG);
  EXPECT_EQ(read(std::string(100000, 'x') + "\n", &faults, &error), "");
  EXPECT_EQ(error, EFBIG);
  EXPECT_TRUE(faults.empty());
  unlink(path_.c_str());
  for (const char* device : {"/dev/zero", "/dev/urandom"}) {
    ASSERT_EQ(symlink(device, path_.c_str()), 0);
    nvstore::StoreSettings settings;
    EXPECT_EQ(nvstore::read_settings(path_.c_str(), settings, nullptr), EFBIG) << device;
    EXPECT_EQ(settings.journal[0], '\0') << device;
    unlink(path_.c_str());
  }
}

// flash=image, its one value, makes the partition a block image; without
// the key it is flash, as it always was.
TEST_F(SettingsFile, FlashTakesImageAlone) {
  const struct {
    const char* text;
    bool image;
    bool fault;
  } cases[] = {
      {"flash=image\n", true, false},
      {"  flash = image   # on a workstation\r\n", true, false},
      {"journal=/data/j\nflash=image", true, false},
      {"journal=/data/j\n", false, false},
      {"# flash=image\n", false, false},
      {"flash=Image\n", false, true},
      {"flash=mtd\n", false, true},
      {"flash=\n", false, true},
      {"flash=image image\n", false, true},
  };
  for (const auto& c : cases) {
    std::vector<Fault> faults;
    read(c.text, &faults);
    EXPECT_EQ(nvstore::names_image(settings_), c.image) << c.text;
    EXPECT_EQ(faults.size(), c.fault ? 1u : 0u) << c.text;
  }
}

TEST_F(SettingsFile, AMissingFileNamesNothingAndAnUnreadableOneIsSaid) {
  int error = 0;
  unlink(path_.c_str());
  nvstore::StoreSettings settings;
  EXPECT_EQ(nvstore::read_settings(path_.c_str(), settings, nullptr), ENOENT);
  EXPECT_EQ(settings.journal[0], '\0');
  // A directory in its place cannot be read.
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
  EXPECT_EQ(nvstore::read_settings(path_.c_str(), settings, nullptr), EISDIR);
  EXPECT_EQ(settings.journal[0], '\0');
  rmdir(path_.c_str());
  EXPECT_EQ(read("journal=/data/j\n", nullptr, &error), "/data/j");
  EXPECT_EQ(error, 0);
}

// A FIFO in its place reads as an empty file: a program's load never
// waits for a writer that never comes.
TEST_F(SettingsFile, AFifoInItsPlaceIsNotWaitedFor) {
  unlink(path_.c_str());
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  nvstore::StoreSettings settings;
  EXPECT_EQ(nvstore::read_settings(path_.c_str(), settings, nullptr), 0);
  EXPECT_EQ(settings.journal[0], '\0');
}

}  // namespace
