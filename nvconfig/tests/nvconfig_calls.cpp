/*
 * Runs the tool under test as a child process and collects what each call leaves in files.
 * NvconfigCalls::SetUp makes a temporary directory with an erased flash image and a log path,
 * which are passed to every call through its environment. start spawns one call with its standard
 * streams on numbered files and records its pid in outputs_. finish waits for that pid, reads the
 * files back and drops the entry, and TearDown kills whatever was never finished. main fills
 * g_setup before RUN_ALL_TESTS, so every spawn depends on it, and block images come from the
 * separate nvblock program.
 */
#include "nvconfig/tests/nvconfig_calls.h"

#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace nvconfig_test {

// Filled only by main: tool is the emulator's words followed by the program, so tool[0] is what
// gets spawned.
Setup g_setup;

namespace {

// A call that hangs is killed so that the test fails instead of hanging.
constexpr std::chrono::seconds kCallLimit(120);

int wait_for(pid_t pid, int& signal) { return test_support::wait_for(pid, kCallLimit, &signal); }

// The tool's command line: the emulator's words, if any, the program, `args`.
std::vector<std::string> tool_words(const std::vector<std::string>& args) {
  std::vector<std::string> words = g_setup.tool;
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

// This process's environment with `extra` laid over it.
std::vector<std::string> environment_with(const Environment& extra) {
  std::vector<std::string> entries;
  // An inherited entry is dropped when its name, the text before its first '=', is set in `extra`,
  // so a name is passed once; for example, an inherited ASAN_OPTIONS=x gives way to
  // detect_leaks=0.
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    if (!extra.count(text.substr(0, text.find('=')))) entries.push_back(text);
  }
  for (const auto& [name, value] : extra) entries.push_back(name + "=" + value);
  return entries;
}

// The pointers point into `texts`, which must outlive their use; the final nullptr ends the list
// as posix_spawn requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Starts `words` with its standard streams on files, in `directory` unless
// it is empty. posix_spawn, not fork: copying this sanitized process would
// cost each call far more. An empty `out` or `err` closes that stream.
pid_t spawn(std::vector<std::string> words, const Environment& extra, const std::string& in, const std::string& out,
            const std::string& err, const std::string& directory = "") {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&files, directory.c_str());
  // `in` must exist: start writes the .in file before spawning.
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
  if (out.empty())
    posix_spawn_file_actions_addclose(&files, STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (err.empty())
    posix_spawn_file_actions_addclose(&files, STDERR_FILENO);
  else
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> environment = environment_with(extra);
  pid_t pid = -1;
  // posix_spawnp returns an error number instead of setting errno, and searches PATH when words[0]
  // has no slash.
  const int error =
      posix_spawnp(&pid, words[0].c_str(), &files, nullptr, pointers(words).data(), pointers(environment).data());
  posix_spawn_file_actions_destroy(&files);
  EXPECT_EQ(error, 0) << "cannot start " << words[0] << ": " << std::strerror(error);
  return error == 0 ? pid : -1;
}

}  // namespace

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file yields an empty string, so a call whose stream was closed reads
  // back as "".
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

void NvconfigCalls::SetUp() {
  char pattern[] = "/tmp/nvconfig_test.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  dir_ = pattern;
  flash_ = dir_ + "/flash.bin";
  log_ = dir_ + "/changes.log";
  // All 0xff is the erased state of the flash.
  write_file(flash_, std::string(kFlashSize, '\xff'));
}

void NvconfigCalls::TearDown() {
  // Each remaining entry is a call that was started but never finished; waitpid reaps it so that
  // no child outlives the test.
  for (const auto& [pid, output] : outputs_) {
    if (pid <= 0) continue;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  std::system(("rm -rf " + dir_).c_str());
}

void NvconfigCalls::put_block(const std::string& block) {
  ASSERT_EQ(block.size(), kBlock);
  // The block sits at offset 0 with the rest erased; the log is cleared so that changes() shows
  // only what later calls do.
  write_file(flash_, block + std::string(kFlashSize - kBlock, '\xff'));
  clear_log();
}

std::string NvconfigCalls::stored() const { return read_file(flash_).substr(0, kBlock); }

pid_t NvconfigCalls::start(const std::vector<std::string>& args, const Environment& extra, const std::string& input,
                  const std::string& output, bool close_errors) {
  // The counter gives each call its own files: the third call of a test uses dir_/call3.in, .out
  // and .err.
  const std::string prefix = dir_ + "/call" + std::to_string(++started_);
  write_file(prefix + ".in", input);
  // The tool allocates nothing, so the sanitized build's leak check at exit
  // would only cost each call its time.
  Environment environment{
      {"NVCONFIG_TEST_FLASH", flash_}, {"NVCONFIG_TEST_LOG", log_}, {"ASAN_OPTIONS", "detect_leaks=0"}};
  // operator[] assigns, so `extra` overrides these defaults, ASAN_OPTIONS included.
  for (const auto& [name, value] : extra) environment[name] = value;
  // An empty `output` means the per-call file, kClosed closes standard output (finish then reads
  // "" for it), and anything else is used as the path.
  const std::string out = output.empty() ? prefix + ".out" : output == kClosed ? "" : output;
  const pid_t pid =
      spawn(tool_words(args), environment, prefix + ".in", out, close_errors ? "" : prefix + ".err", directory_);
  // Only a call that started is waited for and, at the end, killed: a pid
  // of -1 given to kill() would signal every process this one may signal.
  if (pid > 0) outputs_[pid] = prefix;
  return pid;
}

Result NvconfigCalls::finish(pid_t pid) {
  Result result{};
  // An unstarted call returns status -3 without touching outputs_.
  if (pid < 0) return {-3, 0, "", "not started"};
  result.status = wait_for(pid, result.signal);
  // at() throws for a pid that was never started here or was already finished, so each pid is
  // finished once.
  const std::string prefix = outputs_.at(pid);
  outputs_.erase(pid);
  result.out = read_file(prefix + ".out");
  result.err = read_file(prefix + ".err");
  return result;
}

std::string NvconfigCalls::errors_so_far(pid_t pid) const { return read_file(outputs_.at(pid) + ".err"); }

Result NvconfigCalls::run(const std::vector<std::string>& args, const std::string& input, const Environment& extra) {
  return finish(start(args, extra, input));
}

Result NvconfigCalls::run_on_terminal(const std::vector<std::string>& args) {
  const test_support::TerminalRun run = test_support::run_on_terminal(
      tool_words(args),
      environment_with({{"NVCONFIG_TEST_FLASH", flash_}, {"NVCONFIG_TEST_LOG", log_}, {"ASAN_OPTIONS", "detect_leaks=0"}}),
      kCallLimit);
  return {run.status, run.signal, run.out, ""};
}

std::vector<std::string> NvconfigCalls::changes() const {
  std::vector<std::string> lines;
  std::istringstream log(read_file(log_));
  for (std::string line; std::getline(log, line);)
    if (line.rfind("open ", 0) != 0) lines.push_back(line);
  return lines;
}

std::vector<std::string> NvconfigCalls::opens() const {
  std::vector<std::string> lines;
  std::istringstream log(read_file(log_));
  for (std::string line; std::getline(log, line);)
    if (line.rfind("open ", 0) == 0) lines.push_back(line);
  return lines;
}

// A missing log reads as empty, so changes() and opens() return nothing until the next call writes
// to it.
void NvconfigCalls::clear_log() { unlink(log_.c_str()); }

Result NvconfigCalls::nvblock(std::vector<std::string> args, const std::string& input) {
  const std::string in = dir_ + "/nvblock.in", out = dir_ + "/nvblock.out", err = dir_ + "/nvblock.err";
  write_file(in, input);
  bool order_given = false;
  // The prefix test matches both --byte-order=X and --byte-order X, so the default is added only
  // when no order is given.
  for (const std::string& a : args) order_given = order_given || a.rfind("--byte-order", 0) == 0;
  if (!order_given) args.push_back("--byte-order=" + g_setup.byte_order);
  args.insert(args.begin(), g_setup.nvblock);
  Result result{};
  // Not recorded in outputs_: this call is waited for here and never killed in TearDown, and its
  // fixed file names are reused by each nvblock call.
  const pid_t pid = spawn(args, {}, in, out, err);
  if (pid < 0) return {-3, 0, "", "not started"};
  result.status = wait_for(pid, result.signal);
  result.out = read_file(out);
  result.err = read_file(err);
  return result;
}

std::string NvconfigCalls::block_from(const std::string& settings) {
  const std::string image = dir_ + "/made.bin";
  // The image is removed first so that a failed nvblock returns "" instead of a previous image.
  unlink(image.c_str());
  const Result made = nvblock({"new", image, "--from", "-"}, settings);
  EXPECT_EQ(made.status, 0) << made.err;
  return read_file(image);
}

}  // namespace nvconfig_test

// nvconfig_tests --tool PROGRAM [--emulator "COMMAND WORDS"] --byte-order big|little
//                --nvblock NVBLOCK [GTEST OPTIONS]
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  using nvconfig_test::g_setup;
  std::vector<std::string> emulator;
  std::string program;
  // InitGoogleTest has already taken its own flags out of argv; the rest are read in pairs, and an
  // odd last argument is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i], value = argv[i + 1];
    if (option == "--tool") {
      program = value;
    } else if (option == "--emulator") {
      std::istringstream words(value);
      // The emulator's command is split on whitespace only, with no quoting.
      for (std::string word; words >> word;) emulator.push_back(word);
    } else if (option == "--byte-order") {
      g_setup.byte_order = value;
    } else if (option == "--nvblock") {
      g_setup.nvblock = value;
    } else {
      std::fprintf(stderr, "nvconfig_tests: unknown option %s\n", option.c_str());
      return 2;
    }
  }
  if (program.empty() || g_setup.byte_order.empty() || g_setup.nvblock.empty()) {
    std::fprintf(stderr, "usage: nvconfig_tests --tool PROGRAM [--emulator COMMAND] --byte-order big|little "
                         "--nvblock NVBLOCK\n");
    return 2;
  }
  // Only the program is checked here; the emulator and nvblock fail later, at spawn.
  if (access(program.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "nvconfig_tests: no program at %s: %s (make test-host builds it)\n", program.c_str(),
                 std::strerror(errno));
    return 2;
  }
  g_setup.tool = emulator;
  g_setup.tool.push_back(program);
  return RUN_ALL_TESTS();
}
