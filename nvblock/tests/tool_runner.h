// Runs the nvblock program under test on images made by the tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "nvstore.h"
#include "nvstore/core/record_block.h"
#include "nvstore/tests/support/child_process.h"

namespace nvblock_test {

// The program under test, from the command line.
extern const char* g_tool;


inline const std::string kNativeOrder = std::endian::native == std::endian::big ? "big" : "little";
inline const std::string kOtherOrder = std::endian::native == std::endian::big ? "little" : "big";

struct Result {
  int status;  // the exit status; -1 killed by a signal, -2 killed for taking too long
  std::string out;
  std::string err;
};

// A tool that hangs (a FIFO opened, an endless input read) is killed after
// this so that the test fails instead of hanging.
inline constexpr std::chrono::seconds kToolLimit(60);

inline int wait_for(pid_t pid) { return test_support::wait_for(pid, kToolLimit); }

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The checksum of an image's bytes as the tool prints it.
inline std::string checksum_hex(const std::string& image_bytes) {
  char hex[11];
  std::snprintf(hex, sizeof hex, "0x%08x", cyg_crc32(image_bytes.data(), 8188));
  return hex;
}

inline std::string as_string(const nvstore::Block& block) {
  return std::string(reinterpret_cast<const char*>(block), sizeof(nvstore::Block));
}

// The checksum word of an image's bytes read little-endian, as the tool prints it.
inline std::string checksum_word_little_endian(const std::string& image_bytes) {
  const std::uint32_t stored = std::uint32_t{std::uint8_t(image_bytes[8191])} << 24 |
                               std::uint32_t{std::uint8_t(image_bytes[8190])} << 16 |
                               std::uint32_t{std::uint8_t(image_bytes[8189])} << 8 | std::uint8_t(image_bytes[8188]);
  char hex[11];
  std::snprintf(hex, sizeof hex, "0x%08x", stored);
  return hex;
}

// The block's bytes closed by its checksum, stored big-endian.
inline std::string with_checksum(const nvstore::Block& block) {
  std::string bytes = as_string(block);
  const std::uint32_t crc = cyg_crc32(bytes.data(), 8188);
  for (int i = 0; i < 4; ++i) bytes[8188 + i] = static_cast<char>(crc >> (24 - 8 * i));
  return bytes;
}

class Nvblock : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nvblock_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    image_ = dir_ + "/image.bin";
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // `as_child`, if given, runs in the child before the tool starts.
  Result run(std::vector<std::string> args, const std::string& input = "",
             const std::function<void()>& as_child = nullptr) {
    const std::string in = dir_ + "/stdin", out = dir_ + "/stdout", err = dir_ + "/stderr";
    write_file(in, input);
    if (!as_child) return spawned(args, in, out, err);
    const pid_t pid = fork();
    if (pid == 0) {
      freopen(in.c_str(), "r", stdin);
      freopen(out.c_str(), "w", stdout);
      freopen(err.c_str(), "w", stderr);
      if (as_child) as_child();
      std::vector<char*> argv{const_cast<char*>(g_tool)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(g_tool, argv.data());
      _exit(127);
    }
    const int status = wait_for(pid);
    return {status, read_file(out), read_file(err)};
  }
  // Without work for the child, posix_spawn: forking this sanitized process
  // would copy its shadow memory's tables, at a far greater cost a call.
  Result spawned(std::vector<std::string> args, const std::string& in, const std::string& out,
                 const std::string& err) {
    int error = 0;
    const pid_t pid = start(std::move(args), in, out, err, error);
    if (error != 0) return {-3, "", std::string("cannot start the tool: ") + std::strerror(error)};
    const int status = wait_for(pid);
    return {status, read_file(out), read_file(err)};
  }
  // Starts the tool without waiting for it; `error` is posix_spawn's answer.
  pid_t start(std::vector<std::string> args, const std::string& in, const std::string& out, const std::string& err,
              int& error) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv{const_cast<char*>(g_tool)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    error = posix_spawn(&pid, g_tool, &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    return pid;
  }

  // Runs the tool with a terminal as its standard output (and error).
  Result run_on_terminal(std::vector<std::string> args) {
    args.insert(args.begin(), g_tool);
    const test_support::TerminalRun run =
        test_support::run_on_terminal(args, test_support::this_environment(), kToolLimit);
    return {run.status, run.out, ""};
  }
  // Runs a command that must succeed.
  std::string ok(const std::vector<std::string>& args, const std::string& input = "") {
    const Result r = run(args, input);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    return r.out;
  }

  std::string dir_;
  std::string image_;
};

}  // namespace nvblock_test
