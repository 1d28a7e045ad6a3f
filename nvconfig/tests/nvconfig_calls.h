// Runs nvconfig as it runs on the unit: each call its own process (under
// qemu for the ARM build) of nvconfig on the simulated unit, whose flash is
// a file that persists between calls (simulated_unit.cpp). The image tool
// of this workstation makes the blocks and reads what nvconfig prints.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "nvstore/tests/support/child_process.h"

// The text holds the part.
#define EXPECT_CONTAINS(text, part)                                               \
  EXPECT_NE(std::string(text).find(part), std::string::npos) << "missing: " << (part) \
                                                             << "\nin: " << (text)

namespace nvconfig_test {

// How this run reaches the programs, from the command line.
struct Setup {
  std::vector<std::string> tool;  // the emulator's words, if any, then the program
  std::string byte_order;         // of the blocks the tool keeps: big or little
  std::string nvblock;
};
extern Setup g_setup;

inline constexpr std::size_t kBlock = 8192;
inline constexpr std::size_t kFlashSize = 0x40000;  // the flash file
inline constexpr int kKilled = test_support::kKilled;  // status of a call that died by a signal

struct Result {
  int status;  // exit status; kKilled when a signal ended it, test_support::kHung when it hung
  int signal;  // the signal, when one ended it
  std::string out;
  std::string err;
};

using Environment = std::map<std::string, std::string>;

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

class NvconfigCalls : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The flash holds `block`, then erased bytes.
  void put_block(const std::string& block);
  std::string stored() const;  // the first 8192 bytes of the flash

  // One nvconfig call. Every open, unlock, erase and write of the
  // partition is logged.
  Result run(const std::vector<std::string>& args, const std::string& input = "", const Environment& extra = {});
  // The same, started in the background; finish() waits for it.
  // `output` names where its standard output goes, if not to a file of the
  // test; kClosed closes it, and so does `close_errors` standard error.
  pid_t start(const std::vector<std::string>& args, const Environment& extra = {}, const std::string& input = "",
              const std::string& output = "", bool close_errors = false);
  static constexpr char kClosed[] = "(closed)";
  Result finish(pid_t pid);
  // What a started call has written to standard error so far.
  std::string errors_so_far(pid_t pid) const;
  // nvconfig with a terminal as its standard output.
  Result run_on_terminal(const std::vector<std::string>& args);

  // The unlock, erase and write calls since the last clear_log(), and how
  // the partition was opened: "open read" or "open change".
  std::vector<std::string> changes() const;
  std::vector<std::string> opens() const;
  void clear_log();

  // The calls from now on start in `directory`, not in the test's own.
  void start_calls_in(const std::string& directory) { directory_ = directory; }

  // The image tool, in the byte order of the tool under test unless the
  // arguments name one.
  Result nvblock(std::vector<std::string> args, const std::string& input = "");
  // A sealed block from settings lines, made by the image tool.
  std::string block_from(const std::string& settings);

  std::string dir_;
  std::string flash_;

 private:
  std::string log_;
  std::string directory_;  // where the calls start; empty: the test's own
  int started_ = 0;
  std::map<pid_t, std::string> outputs_;  // where a started call writes
};

// Where two blocks differ, for failure messages.
inline std::string first_difference(const std::string& a, const std::string& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (a[i] != b[i]) return "first difference at offset " + std::to_string(i);
  return a.size() == b.size() ? "equal" : "sizes differ";
}

}  // namespace nvconfig_test
