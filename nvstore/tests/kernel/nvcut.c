/* Cuts a command off right after one of its system calls, for the power-cut
 * test: the host kills the VM when it sees the line this prints.
 *
 *   nvcut K COMMAND [ARGUMENT...]         stops COMMAND right after its K-th
 *       system call returns, prints "nvcut K NR" on the console (NR: that
 *       call's number, for the host to check it cut where it meant to) and
 *       waits, the command stopped, for the machine to die
 *   nvcut --kill K COMMAND [ARGUMENT...]  the same, but kills the command
 *       there, prints "nvcut killed K NR" and exits 0: a process cut off,
 *       the machine going on
 *   nvcut --release US K COMMAND [ARGUMENT...]  stops COMMAND right after
 *       its K-th call, prints "nvcut released K NR", keeps it stopped for US
 *       microseconds, long enough for the host to read the line, then lets
 *       it run on untraced, at its full speed: the host kills the machine at
 *       a time of its choosing after the line, so that the cut lands at a
 *       random point of the calls that follow, inside one of them too
 *   nvcut 0 COMMAND [ARGUMENT...]         lets COMMAND finish and prints
 *       "nvcut count N: NR/ARG0/ARG1 ..." on the console, each call's number
 *       and first two arguments (the second in hex), so the host can pick
 *       the K to cut at
 *
 * Counting starts after the command's execve. When the command ends before
 * its K-th call, "nvcut ended after N" is printed. The exit status is the
 * command's (128 + the signal when one ended it); 125 for an error here. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kMaxCalls = 4096 };

/* On the console, whatever the command's output goes to. */
static void report(const char *text) {
  const int fd = open("/dev/console", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  const int out = fd >= 0 ? fd : STDOUT_FILENO;
  size_t done = 0;
  const size_t size = strlen(text);
  while (done < size) {
    const ssize_t n = write(out, text + done, size - done);
    if (n <= 0) break;
    done += (size_t)n;
  }
  if (fd >= 0) close(fd);
}

static int status_of(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

enum cut { kStop, kKill, kRelease };

static unsigned long calls[kMaxCalls][3]; /* each call's number and first two arguments */

static unsigned long microseconds_since(const struct timespec *start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (unsigned long)((now.tv_sec - start->tv_sec) * 1000000L + (now.tv_nsec - start->tv_nsec) / 1000);
}

/* A decimal number, the whole word; `ok` is cleared when it is none. */
static unsigned long number(const char *word, int *ok) {
  char *end = NULL;
  const unsigned long value = strtoul(word, &end, 10);
  if (*word < '0' || *word > '9' || *end != 0) *ok = 0;
  return value;
}

/* Spins for `us` microseconds: the kernel's timer tick is far coarser. */
static void hold(unsigned long us) {
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (microseconds_since(&start) < us) {
  }
}

int main(int argc, char **argv) {
  int arg = 1, ok = 1;
  enum cut cut = kStop;
  unsigned long hold_us = 0;
  if (arg < argc && strcmp(argv[arg], "--kill") == 0) {
    cut = kKill, ++arg;
  } else if (arg + 1 < argc && strcmp(argv[arg], "--release") == 0) {
    cut = kRelease;
    hold_us = number(argv[arg + 1], &ok);
    arg += 2;
  }
  if (argc - arg < 2) {
    fprintf(stderr, "usage: nvcut [--kill | --release US] K COMMAND [ARGUMENT...]\n");
    return 125;
  }
  const unsigned long cut_at = number(argv[arg], &ok);
  if (!ok || (cut != kStop && cut_at == 0)) {
    fprintf(stderr, "nvcut: K and US must be numbers, K above 0 with --kill or --release\n");
    return 125;
  }
  char **command = argv + arg + 1;

  const pid_t pid = fork();
  if (pid < 0) return perror("nvcut: fork"), 125;
  if (pid == 0) {
    /* Stopped until the tracer has set its options. */
    if (ptrace(PTRACE_TRACEME, 0, 0, 0) != 0 || raise(SIGSTOP) != 0) _exit(125);
    execv(command[0], command);
    fprintf(stderr, "nvcut: cannot run %s: %s\n", command[0], strerror(errno));
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return perror("nvcut: waitpid"), 125;
  if (ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL) != 0)
    return perror("nvcut: PTRACE_SETOPTIONS"), 125;

  /* Up to the execve, the command runs free; then every call stops twice,
   * at its entry and its exit, which ARM tells apart in r12 (0 at the
   * entry). The first stop after execve is its own exit: not counted. */
  int traced = 0, entered = 0, signal_to_pass = 0;
  unsigned long count = 0;
  for (;;) {
    if (ptrace(traced ? PTRACE_SYSCALL : PTRACE_CONT, pid, 0, (void *)(long)signal_to_pass) != 0)
      return perror("nvcut: resuming the command"), 125;
    signal_to_pass = 0;
    if (waitpid(pid, &status, 0) != pid) return perror("nvcut: waitpid"), 125;
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    const int stop = WSTOPSIG(status);
    if (stop == SIGTRAP && status >> 16 == PTRACE_EVENT_EXEC) {
      traced = 1;
      continue;
    }
    if (status >> 16 != 0) continue; /* another event */
    if (stop != (SIGTRAP | 0x80)) {
      signal_to_pass = stop; /* a signal for the command */
      continue;
    }
    struct user_regs regs;
    if (ptrace(PTRACE_GETREGS, pid, 0, &regs) != 0) return perror("nvcut: PTRACE_GETREGS"), 125;
    if (regs.uregs[12] == 0) {
      entered = 1;
      if (count < kMaxCalls) {
        calls[count][0] = regs.uregs[7];  /* r7: the call's number */
        calls[count][1] = regs.uregs[17]; /* ORIG_r0: its first argument */
        calls[count][2] = regs.uregs[1];
      }
      continue;
    }
    if (!entered) continue; /* the exit of execve */
    if (++count != cut_at) continue;
    static const char *const said[] = {"nvcut %lu %lu\n", "nvcut killed %lu %lu\n", "nvcut released %lu %lu\n"};
    char line[64];
    snprintf(line, sizeof line, said[cut], count, count <= kMaxCalls ? calls[count - 1][0] : 0);
    if (cut == kKill) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      report(line);
      return 0;
    }
    report(line);
    if (cut == kStop)
      for (;;) pause(); /* the command stays stopped until the machine dies */
    hold(hold_us);
    if (ptrace(PTRACE_DETACH, pid, 0, 0) != 0) return perror("nvcut: PTRACE_DETACH"), 125;
    if (waitpid(pid, &status, 0) != pid) return perror("nvcut: waitpid"), 125;
    return status_of(status);
  }

  if (cut_at != 0) {
    char line[64];
    snprintf(line, sizeof line, "nvcut ended after %lu\n", count);
    report(line);
    return status_of(status);
  }
  /* "nvcut count N:" and the calls, as one line. */
  static char line[kMaxCalls * 36 + 64];
  size_t at = (size_t)snprintf(line, sizeof line, "nvcut count %lu:", count);
  for (unsigned long i = 0; i < count && i < kMaxCalls; ++i)
    at += (size_t)snprintf(line + at, sizeof line - at, " %lu/%ld/0x%lx", calls[i][0], (long)calls[i][1], calls[i][2]);
  snprintf(line + at, sizeof line - at, "\n");
  report(line);
  return status_of(status);
}
