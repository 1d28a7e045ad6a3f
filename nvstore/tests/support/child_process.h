// Waiting for a program a test started, and running one on a terminal: the
// test programs of both command-line tools do it.
#pragma once

#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

inline constexpr int kKilled = -1;  // status of a child that a signal ended
inline constexpr int kHung = -2;    // status of a child killed for taking too long

// Waits for `pid` and returns its exit status, kKilled (with the signal in
// `*signal`) or kHung: a child that hangs is killed so that the test fails
// instead of hanging.
inline int wait_for(pid_t pid, std::chrono::seconds limit, int* signal = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  if (signal) *signal = 0;
  // Given 0 or -1, waitpid() and kill() reach other processes than a child
  // that failed to start: every process this one may signal.
  if (pid <= 0) return kHung;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (signal) *signal = WTERMSIG(status);
      return kKilled;
    }
    if (done < 0 || std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return kHung;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

struct TerminalRun {
  int status;  // as wait_for returns it
  int signal;
  std::string out;  // standard output and error, as the terminal got them
};

// Runs `words` (the program found as execvp finds it) with `environment` and
// a terminal as its standard streams.
inline TerminalRun run_on_terminal(std::vector<std::string> words, std::vector<std::string> environment,
                                   std::chrono::seconds limit) {
  // Prepared before the fork: the child only executes.
  std::vector<char*> argv, envp;
  for (auto& word : words) argv.push_back(word.data());
  for (auto& entry : environment) envp.push_back(entry.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  TerminalRun run{-3, 0, ""};
  EXPECT_GT(pid, 0) << "forkpty";
  if (pid < 0) return run;
  char chunk[4096];
  ssize_t n;
  while ((n = read(master, chunk, sizeof chunk)) > 0) run.out.append(chunk, static_cast<std::size_t>(n));
  close(master);
  run.status = wait_for(pid, limit, &run.signal);
  return run;
}

// This process's environment, for a child that gets it unchanged.
inline std::vector<std::string> this_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) entries.emplace_back(*entry);
  return entries;
}

}  // namespace test_support
