// The faults two reviews found in nvblock, each as tables of damaged and
// tricky images against the commands that went wrong on them.
#include <arpa/inet.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "nvblock/tests/tool_runner.h"
#include "nvstore/devices/descriptor_io.h"
#include "nvstore/tests/support/block_builder.h"
#include "nvstore/tests/support/unusual_blocks.h"

namespace {

using namespace nvblock_test;
using test_support::BlockBuilder;
using test_support::Bytes;
using test_support::text;
using test_support::word;

std::string joined(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) line += a.substr(0, 24) + " ";
  return line;
}

class Faults : public Nvblock {
 protected:
  // A sound image with a few records, as the tool makes it.
  void make_image(const std::string& path) {
    std::remove(path.c_str());
    ok({"new", path});
    ok({"add", path, "count", "2", "7"});
    ok({"add", path, "hostname", "3", "unit-7"});
  }
  std::string sealed(const BlockBuilder& b) { return with_checksum(b.image().bytes); }
};

// Changes replace regular files only, and say so before they open anything:
// a FIFO would block the open, a device would be replaced by a file.
TEST_F(Faults, ChangesRefuseWhatIsNotARegularFile) {
  struct Target {
    const char* what;
    std::string path;  // what the command names
    std::string node;  // what must still be there afterwards
    mode_t type;
  };
  std::vector<Target> targets;
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  targets.push_back({"FIFO", fifo, fifo, S_IFIFO});
  targets.push_back({"directory", dir_, dir_, S_IFDIR});
  // Device nodes of our own, so that nothing real is at stake: a zero
  // device named through a symbolic link, and a block device.
  const std::string zero = dir_ + "/zero", block = dir_ + "/block", link = dir_ + "/zero-link";
  if (mknod(zero.c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0 && mknod(block.c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0) {
    ASSERT_EQ(symlink(zero.c_str(), link.c_str()), 0);
    targets.push_back({"character device through a link", link, zero, S_IFCHR});
    targets.push_back({"block device", block, block, S_IFBLK});
  } else {
    std::printf("note: device nodes cannot be made here (%s); FIFO and directory only\n", std::strerror(errno));
  }
  const std::string settings = dir_ + "/settings.conf";
  write_file(settings, "count=1\n");
  for (const Target& t : targets) {
    SCOPED_TRACE(t.what);
    const std::vector<std::vector<std::string>> changes = {
        {"set", t.path, "count", "5", "--offset", "0"},
        {"add", t.path, "fresh", "2", "1", "--offset", "0"},
        {"remove", t.path, "count"},
        {"apply", t.path, settings},
        {"seal", t.path},
    };
    for (const auto& change : changes) {
      const Result r = run(change);
      EXPECT_EQ(r.status, 2) << joined(change) << r.err;
      EXPECT_TRUE(contains(r.err, "is not a regular file")) << joined(change) << r.err;
      struct stat st;
      ASSERT_EQ(lstat(t.node.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & S_IFMT, t.type) << joined(change) << " replaced the node";
    }
  }
}

// Every output is checked: a full disk must not pass for a complete export.
TEST_F(Faults, WriteErrorsOnStandardOutputFailTheCommand) {
  make_image(image_);
  const std::string other = dir_ + "/other.bin";
  make_image(other);
  ok({"set", other, "count", "8"});
  const std::vector<std::vector<std::string>> commands = {
      {"show", image_},
      {"show", image_, "--format", "env"},
      {"show", image_, "--format", "json"},
      {"show", image_, "--format", "dump"},
      {"get", image_, "hostname"},
      {"check", image_},
      {"check", image_, "--format", "json"},
      {"verify", image_},
      {"diff", image_, other},
      {"new", "-"},
  };
  for (const auto& command : commands) {
    const Result r = run(command, "", [] {
      if (!freopen("/dev/full", "w", stdout)) _exit(99);
    });
    EXPECT_EQ(r.status, 2) << joined(command);
    EXPECT_TRUE(contains(r.err, "No space left on device")) << joined(command) << r.err;
  }
}

// Reading a settings file that is no file fails, and nothing is applied.
TEST_F(Faults, ReadErrorsOnInputFailTheCommand) {
  make_image(image_);
  const std::string before = read_file(image_);
  const std::string made = dir_ + "/made.bin";
  const std::vector<std::vector<std::string>> commands = {
      {"apply", image_, dir_},
      {"new", made, "--from", dir_},
      {"show", dir_},
  };
  for (const auto& command : commands) {
    const Result r = run(command);
    EXPECT_EQ(r.status, 2) << joined(command);
    EXPECT_TRUE(contains(r.err, "directory")) << joined(command) << r.err;
  }
  EXPECT_TRUE(read_file(image_) == before);
  EXPECT_NE(access(made.c_str(), F_OK), 0) << "new made a block from a directory";

  // An error part-way: a line arrives on a loopback connection, then the
  // peer resets it. Nothing of what came before the error is applied.
  for (const std::vector<std::string>& command : {std::vector<std::string>{"apply", image_, "-"},
                                                  std::vector<std::string>{"new", made, "--from", "-"}}) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int reader = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(reader, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int writer = accept(listener, nullptr, nullptr);
    ASSERT_GE(writer, 0);
    const std::string line = "count:2=5\n";
    ASSERT_EQ(write(writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    const linger reset{1, 0};  // close with a reset, not an orderly end
    ASSERT_EQ(setsockopt(writer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    close(writer);
    close(listener);
    const Result r = run(command, "", [reader] {
      if (dup2(reader, STDIN_FILENO) < 0) _exit(99);
    });
    close(reader);
    EXPECT_EQ(r.status, 2) << joined(command);
    EXPECT_TRUE(contains(r.err, "cannot read -: Connection reset by peer")) << joined(command) << r.err;
  }
  EXPECT_TRUE(read_file(image_) == before);
  EXPECT_NE(access(made.c_str(), F_OK), 0) << "new made a block from part of its settings";
}

// diff says "equal" (exit 0) only for blocks that are byte for byte the same,
// and names what differs below the level of records.
TEST_F(Faults, DiffFindsEveryDifference) {
  auto base = [] {
    BlockBuilder b;
    b.add(2, "count", word(1)).add(3, "hostname", text("unit-7"));
    return b;
  };
  struct Pair {
    const char* what;
    std::string a, b;
    std::string line;  // a line that diff prints
  };
  std::string stale = with_checksum(base().image().bytes);
  stale[8189] ^= 1;
  BlockBuilder twice_a = base(), twice_b = base();
  twice_a.add(2, "count", word(2));
  twice_b.add(2, "count", word(3));
  BlockBuilder reordered;
  reordered.add(3, "hostname", text("unit-7")).add(2, "count", word(1));
  Bytes old_bytes = text("unit-7");
  old_bytes.push_back('x');
  BlockBuilder behind;
  behind.add(2, "count", word(1)).add(3, "hostname", old_bytes);
  std::string tail = with_checksum(base().image().bytes);
  tail[400] = 1;
  tail = with_checksum(*reinterpret_cast<const nvstore::Block*>(tail.data()));
  const std::vector<Pair> pairs = {
      {"only the checksum word", with_checksum(base().image().bytes), stale, "checksum word: "},
      {"a second record of a key", sealed(twice_a), sealed(twice_b), "key 'count' appears 2 times, then 2 times"},
      {"the same records in another order", with_checksum(base().image().bytes), sealed(reordered),
       "order: the records they share come in another order"},
      {"bytes behind a text", with_checksum(base().image().bytes), sealed(behind),
       "~ hostname: the bytes of its slot behind the value differ"},
      {"bytes behind the list", with_checksum(base().image().bytes), tail,
       "the bytes behind the end of the record list differ"},
  };
  const std::string other = dir_ + "/other.bin";
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.what);
    ASSERT_FALSE(p.a == p.b);
    write_file(image_, p.a);
    write_file(other, p.b);
    const Result r = run({"diff", image_, other});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, p.line)) << r.out;
    EXPECT_EQ(run({"diff", other, other}).status, 0);
  }
}

// Exports carry the bytes that make a block unusual; what they cannot carry,
// check reports and show --format env warns about.
TEST_F(Faults, ExportsRebuildUnusualImagesOrWarn) {
  for (const test_support::UnusualBlock& block : test_support::unusual_blocks()) {
    SCOPED_TRACE(block.what);
    const std::string bytes = with_checksum(block.image.bytes);
    write_file(image_, bytes);
    const Result exported = run({"show", image_, "--format", "env"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(contains(exported.err, "warning: these settings do not rebuild"), block.lossy) << exported.err;
    const std::string rebuilt = dir_ + "/rebuilt.bin";
    std::remove(rebuilt.c_str());
    const Result made = run({"new", rebuilt, "--from", "-"}, exported.out);
    if (block.lossy) continue;
    ASSERT_EQ(made.status, 0) << made.err << exported.out;
    EXPECT_TRUE(read_file(rebuilt) == bytes) << exported.out;
    const Result checked = run({"check", image_, "--format", "json"});
    EXPECT_FALSE(contains(checked.out, "\"lossy\": true")) << checked.out;
  }
}

// A value on a record line wins over the %slot line in front of it.
TEST_F(Faults, RecordLinesWinOverSlotLines) {
  ok({"new", image_});
  ok({"apply", image_, "-"}, "%slot=00000005\nn:1=5\n");
  EXPECT_EQ(ok({"get", image_, "n"}), "5\n");
  // A slot with old bytes behind its text, as another tool may leave it.
  std::string slot = "short";
  slot += '\0';
  slot += "er old text";
  slot.resize(128, '\0');
  std::string slot_hex;
  for (unsigned char c : slot) slot_hex += "0123456789abcdef"[c >> 4], slot_hex += "0123456789abcdef"[c & 15];
  ok({"apply", image_, "-"}, "%slot=" + slot_hex + "\nt:3=short\n");
  const std::string exported = ok({"show", image_, "--format", "env"});
  ASSERT_TRUE(contains(exported, "%slot=")) << exported;
  // The technician edits the value of the export and applies it.
  std::string edited = exported;
  edited.replace(edited.find("t:3=short"), 9, "t:3=edited");
  ok({"apply", image_, "-"}, edited);
  EXPECT_EQ(ok({"get", image_, "t"}), "edited\n");
  const Result conflict = run({"apply", image_, "-"}, "%slot=00000006\nn=5\n");
  EXPECT_EQ(conflict.status, 2);
  EXPECT_EQ(conflict.err, "nvblock: -:2: n: the %slot line holds another number than the value 5; it was not changed\n");
}

TEST_F(Faults, TextsCannotHoldAZeroByte) {
  make_image(image_);
  const std::string before = read_file(image_);
  const Result applied = run({"apply", image_, "-"}, "hostname=nul\\x00mid\n");
  EXPECT_EQ(applied.status, 2);
  EXPECT_TRUE(contains(applied.err, "-:1: hostname: a text cannot hold a zero byte")) << applied.err;
  EXPECT_TRUE(read_file(image_) == before);
  EXPECT_EQ(run({"new", dir_ + "/x.bin", "--from", "-"}, "t:3=a\\x00b\n").status, 2);
}

// "-" is standard output for new, never a file named "-".
TEST_F(Faults, NewDashWritesStandardOutput) {
  const std::string dir = dir_;
  const Result r = run({"new", "-", "--from", "-"}, "hostname:3=unit-9\n", [dir] {
    if (chdir(dir.c_str()) != 0) _exit(99);
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(access((dir_ + "/-").c_str(), F_OK), 0) << "new made a file named -";
  ASSERT_EQ(r.out.size(), 8192u);
  write_file(image_, r.out);
  EXPECT_EQ(ok({"get", image_, "hostname"}), "unit-9\n");
  EXPECT_EQ(run({"verify", image_}).status, 0);
}

// Only the block at its offset is read: an endless device and a huge sparse
// dump are no problem, and a change keeps the dump's holes.
TEST_F(Faults, ReadsTakeOnlyTheBlock) {
  EXPECT_EQ(run({"show", "/dev/zero", "--offset", "0"}).status, 0);
  const Result whole = run({"show", "/dev/zero"});
  EXPECT_EQ(whole.status, 2);
  EXPECT_TRUE(contains(whole.err, "more than 8192 bytes")) << whole.err;

  make_image(image_);
  const std::string dump = dir_ + "/dump.bin";
  const std::uint64_t size = 2ull << 30, at = size - 3 * 8192;
  {
    std::FILE* f = std::fopen(dump.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ftruncate(fileno(f), static_cast<off_t>(size)), 0);
    ASSERT_EQ(fseeko(f, static_cast<off_t>(at), SEEK_SET), 0);
    const std::string block = read_file(image_);
    ASSERT_EQ(std::fwrite(block.data(), 1, block.size(), f), block.size());
    ASSERT_EQ(std::fclose(f), 0);
  }
  const std::string offset = std::to_string(at);
  EXPECT_EQ(ok({"get", dump, "hostname", "--offset", offset}), "unit-7\n");
  ok({"set", dump, "hostname", "unit-8", "--offset", offset});
  EXPECT_EQ(ok({"get", dump, "hostname", "--offset", offset}), "unit-8\n");
  struct stat st;
  ASSERT_EQ(stat(dump.c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), size);
  EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the change filled the dump's holes";
}

// The dump goes out byte for byte with --raw; else control characters in
// keys and texts are escaped, wherever the output goes.
TEST_F(Faults, DumpIsEscapedUnlessRaw) {
  BlockBuilder b;
  b.add(3, "bell\a", text("\x1b]0;title\x07\rred"));
  // Line breaks in a key or a text must not pass for lines of the dump.
  b.add(3, "two\nlines", text("ok\n----CONFIG_OBJECT_TYPE(dp):2\nCONFIG_OBJECT_KEY(dp):forged"));
  b.add(6, "mac\n", Bytes{'\n', 1, 2, 3, 4, 5, 6, 7});
  write_file(image_, sealed(b));
  const std::string raw = ok({"show", image_, "--format", "dump", "--raw"});
  EXPECT_TRUE(contains(raw, "CONFIG_OBJECT_VALUE(dp):\x1b]0;title\x07\rred\n")) << raw;
  const Result terminal = run_on_terminal({"show", image_, "--format", "dump"});
  EXPECT_EQ(terminal.status, 0);
  // A pipe gets what a terminal gets, with its own line ends.
  std::string piped = ok({"show", image_, "--format", "dump"});
  for (std::size_t at = 0; (at = piped.find('\n', at)) != std::string::npos; at += 2) piped.insert(at, "\r");
  EXPECT_EQ(piped, terminal.out);
  EXPECT_TRUE(contains(terminal.out, "CONFIG_OBJECT_VALUE(dp):\\x1b]0;title\\x07\\x0dred")) << terminal.out;
  EXPECT_FALSE(contains(terminal.out, "\x1b")) << "a raw escape reached the terminal";
  EXPECT_FALSE(contains(terminal.out, "\x07")) << "a raw bell reached the terminal";
  EXPECT_TRUE(contains(terminal.out, "CONFIG_OBJECT_KEY(dp):two\\x0alines\r\n")) << terminal.out;
  EXPECT_TRUE(contains(terminal.out, "CONFIG_OBJECT_VALUE(dp):ok\\x0a----CONFIG_OBJECT_TYPE(dp):2\\x0a")) << terminal.out;
  EXPECT_TRUE(contains(terminal.out, "CONFIG_OBJECT_VALUE(dp):\\x0a\\x01\\x02\\x03\\x04\\x05\\x06\\x07\r\n")) << terminal.out;
  EXPECT_FALSE(contains(terminal.out, "\nCONFIG_OBJECT_KEY(dp):forged")) << "a text made a line of its own";
  // Every line the terminal shows is one the dump makes.
  const auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
  EXPECT_EQ(lines(terminal.out), lines(raw) - 5) << terminal.out;  // the five breaks in keys and values
}

// Runs `args` under ptrace and stops it right after the system call that
// created its temporary file; returns the child, stopped there, and the
// file's name, or -1 when it never made one.
pid_t start_until_temporary_file(const std::vector<std::string>& args, bool ignore, int signal, std::string& name) {
  const pid_t pid = fork();
  if (pid == 0) {
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    if (ignore) std::signal(signal, SIG_IGN);  // kept across exec
    std::vector<std::string> words = args;
    std::vector<char*> argv{const_cast<char*>(g_tool)};
    for (auto& a : words) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(g_tool, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);  // stopped at the exec
  bool entering = true;
  std::string path;
  while (ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) == 0 && waitpid(pid, &status, 0) == pid &&
         WIFSTOPPED(status)) {
    user_regs_struct regs{};
    ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
    if (entering && regs.orig_rax == SYS_openat && (regs.rdx & O_CREAT)) {
      char text[4096] = {};
      iovec local{text, sizeof text - 1}, remote{reinterpret_cast<void*>(regs.rsi), sizeof text - 1};
      path = process_vm_readv(pid, &local, 1, &remote, 1, 0) > 0 ? text : "";
    } else if (!entering && regs.orig_rax == SYS_openat && static_cast<long>(regs.rax) >= 0 &&
               path.find(".tmp") != std::string::npos) {
      name = path;
      return pid;
    }
    entering = !entering;
  }
  waitpid(pid, &status, 0);
  return -1;
}

// An interrupted change leaves no temporary file behind, and the image as it
// was. A signal that the caller ignores (a background job of a script) stays
// ignored: the change goes on to its end.
TEST_F(Faults, AnInterruptedChangeLeavesNoTemporaryFile) {
  make_image(image_);
  const std::string fresh = read_file(image_);
  const struct {
    int signal;
    bool ignored;
  } cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGHUP, false}, {SIGINT, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.ignored ? ", ignored" : ""));
    write_file(image_, fresh);
    std::string temporary;
    const pid_t pid = start_until_temporary_file({"set", image_, "hostname", "unit-8"}, c.ignored, c.signal, temporary);
    ASSERT_GT(pid, 0) << "the tool made no temporary file";
    if (temporary[0] != '/') temporary = dir_ + "/" + temporary.substr(temporary.rfind('/') + 1);
    ASSERT_EQ(access(temporary.c_str(), F_OK), 0) << temporary << " is not there while the tool is stopped";
    // The signal arrives as the tool goes on from there.
    ASSERT_EQ(ptrace(PTRACE_DETACH, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(c.signal))), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_NE(access(temporary.c_str(), F_OK), 0) << temporary << " was left behind";
    if (c.ignored) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      EXPECT_EQ(ok({"get", image_, "hostname"}), "unit-8\n");
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "status " << status;
      EXPECT_TRUE(read_file(image_) == fresh);
    }
  }
}

// A file size limit (ulimit -f) fails a write with a message, as a full disk
// does, instead of killing the tool beside its half-written file.
TEST_F(Faults, AFileSizeLimitFailsTheWriteCleanly) {
  make_image(image_);
  const std::string before = read_file(image_);
  const std::string out = dir_ + "/out.bin", made = dir_ + "/made.bin";
  const std::vector<std::vector<std::string>> commands = {
      {"set", image_, "count", "9"},
      {"set", image_, "count", "9", "-o", out},
      {"set", image_, "count", "9", "-o", "-"},  // standard output is a file under the same limit
      {"new", made},
  };
  for (const auto& command : commands) {
    const Result r = run(command, "", [] {
      const rlimit limit{4096, 4096};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(99);
    });
    EXPECT_EQ(r.status, 2) << joined(command);
    EXPECT_TRUE(contains(r.err, "File too large")) << joined(command) << r.err;
  }
  EXPECT_TRUE(read_file(image_) == before);
  EXPECT_NE(access(out.c_str(), F_OK), 0);
  EXPECT_NE(access(made.c_str(), F_OK), 0);
  EXPECT_EQ(std::system(("test -z \"$(find " + dir_ + " -name '*.tmp')\"").c_str()), 0) << "a temporary file was left";
}

// A standard stream the caller closed (2>&-) is not taken for the image,
// which the tool opens next: what goes to the stream never lands in it.
TEST_F(Faults, ClosedStandardStreamsAreNotTakenForTheImage) {
  const std::string damaged = dir_ + "/damaged.bin", linked = dir_ + "/linked.bin";
  const struct {
    int closed;
    std::vector<std::string> command;
    int status;
  } cases[] = {
      {STDERR_FILENO, {"set", image_, "count", "not-a-number"}, 2},
      {STDERR_FILENO, {"set", damaged, "count", "1", "--cut-links"}, 2},  // refused as damaged
      {STDOUT_FILENO, {"seal", damaged, "--cut-links"}, 2},  // its findings cannot be written
      {STDOUT_FILENO, {"show", image_}, 2},
      {STDIN_FILENO, {"apply", image_, "-"}, 2},
      {STDOUT_FILENO, {"set", image_, "count", "5"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.command) + "with " + std::to_string(c.closed) + " closed");
    make_image(image_);
    std::remove(damaged.c_str());
    std::remove(linked.c_str());
    std::string bytes = read_file(image_);
    bytes[8191] ^= 1;
    write_file(damaged, bytes);
    ASSERT_EQ(link(damaged.c_str(), linked.c_str()), 0);
    const std::string image_before = read_file(image_);
    const Result r = run(c.command, "", [&c] { close(c.closed); });
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(read_file(linked) == bytes) << "the damaged image was written into";
    if (c.status == 0)
      EXPECT_EQ(ok({"get", image_, "count"}), "5\n");
    else
      EXPECT_TRUE(read_file(image_) == image_before) << "the image was written into";
  }
}

// A file name may have 255 bytes; the temporary file beside it must fit too.
TEST_F(Faults, ImagesWithTheLongestNamesAreMadeAndChanged) {
  const std::string image = dir_ + "/" + std::string(251, 'x') + ".bin";
  const std::string copy = dir_ + "/" + std::string(251, 'y') + ".bin";
  ok({"new", image});
  ok({"add", image, "count", "2", "1"});
  ok({"set", image, "count", "2", "-o", copy});
  ok({"seal", copy});
  EXPECT_EQ(ok({"get", image, "count"}), "1\n");
  EXPECT_EQ(ok({"get", copy, "count"}), "2\n");
}

// --force is for damage, --cut-links for hard links; a message says which.
TEST_F(Faults, ForceAndCutLinksAreSeparate) {
  BlockBuilder b;
  b.add(2, "count", word(1));
  const std::string damaged = as_string(b.image().bytes);  // no checksum
  const std::string hard = dir_ + "/hard.bin";
  auto reset = [&] {
    std::remove(image_.c_str());
    std::remove(hard.c_str());
    write_file(image_, damaged);
    ASSERT_EQ(link(image_.c_str(), hard.c_str()), 0);
  };
  reset();
  Result r = run({"set", image_, "count", "2", "--force"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "hard links") && contains(r.err, "--cut-links")) << r.err;
  r = run({"set", image_, "count", "2", "--cut-links"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "is damaged") && contains(r.err, "--force")) << r.err;
  EXPECT_TRUE(read_file(hard) == damaged && read_file(image_) == damaged);
  ok({"set", image_, "count", "2", "--force", "--cut-links"});
  EXPECT_TRUE(read_file(hard) == damaged) << "the other link keeps the old block";
  EXPECT_EQ(ok({"get", image_, "count"}), "2\n");
}

// A block that is erased or was cut off is never sealed nor changed, not
// even with --force: a fresh checksum would make the cut look sound, and
// nvconfig restore and recover would then take it for a good block.
TEST_F(Faults, CutBlocksAreNeitherSealedNorForced) {
  BlockBuilder b;
  b.add(2, "count", word(1)).add(3, "hostname", text("unit-7")).add(3, "location", text("lab"));
  const std::string sound = sealed(b);
  std::string torn = sound, erase_cut = sound;
  std::fill(torn.begin() + 150, torn.end(), '\xff');  // a save cut off
  std::fill(erase_cut.begin(), erase_cut.begin() + 200, '\xff');  // an erase cut off
  const struct {
    const char* what;
    std::string bytes;
    const char* finding;
  } images[] = {
      {"torn save", torn, "a save was cut off: the block is erased (0xff) from offset 150"},
      {"erase cut off", erase_cut, "an erase was cut off"},
      {"erased", std::string(8192, '\xff'), "the block is erased"},
  };
  const std::string settings = dir_ + "/settings.conf", output = dir_ + "/out.bin";
  write_file(settings, "count=2\n");
  const std::vector<std::vector<std::string>> changes = {
      {"seal", image_},
      {"seal", image_, "-o", output},
      {"set", image_, "hostname", "unit-8", "--force"},
      {"add", image_, "fresh", "2", "1", "--force"},
      {"remove", image_, "count", "--force"},
      {"apply", image_, settings, "--force"},
      {"set", image_, "count", "5", "--force", "-o", output},
  };
  for (const auto& image : images) {
    SCOPED_TRACE(image.what);
    for (const auto& change : changes) {
      write_file(image_, image.bytes);
      std::remove(output.c_str());
      const Result r = run(change);
      EXPECT_EQ(r.status, 2) << joined(change);
      EXPECT_TRUE(contains(r.err, image.finding) && contains(r.err, "not even with --force or seal") &&
                  contains(r.err, "nvblock new FILE --from SETTINGS"))
          << joined(change) << r.err;
      EXPECT_TRUE(read_file(image_) == image.bytes) << joined(change) << " changed the image";
      EXPECT_NE(access(output.c_str(), F_OK), 0) << joined(change) << " wrote an output";
      EXPECT_NE(run({"verify", image_}).status, 0) << joined(change);
    }
  }
}

// nvblock takes the lock that nvconfig --image and the library take on the
// image: exclusive from before a change reads until its rename is done,
// shared to read. Another program holding it is waited for, and its save
// is what the change or the read then sees, even when it replaced the file.
class ImageLock : public Faults {
 protected:
  // Starts the tool without waiting for it; its output goes to files.
  pid_t start(std::vector<std::string> args) {
    int error = 0;
    const pid_t pid = Nvblock::start(std::move(args), "/dev/null", out_, err_, error);
    EXPECT_EQ(error, 0) << std::strerror(error);
    return pid;
  }
  // Whether the tool said, within a few seconds, that it waits for the lock.
  bool says_it_waits() {
    for (int i = 0; i < 500; ++i) {
      if (contains(read_file(err_), "waiting up to 10 s")) return true;
      usleep(10000);
    }
    return false;
  }
  // The image's file, locked exclusively by this test as another program would.
  int locked_image() {
    const int fd = open(image_.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    return fd;
  }
  std::string out_, err_;  // the started tool's standard output and error
  void SetUp() override {
    Faults::SetUp();
    out_ = dir_ + "/tool.out";
    err_ = dir_ + "/tool.err";
  }
};

// The review's case: apply waits for its settings from a FIFO while the
// image is locked against another save, and against reads.
TEST_F(ImageLock, AChangeHoldsTheLockFromItsReadToItsRename) {
  make_image(image_);
  const std::string fifo = dir_ + "/settings";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const pid_t pid = start({"apply", image_, fifo});
  // The FIFO opens once apply has read the image and waits for its settings;
  // a tool that failed before never opens it.
  int settings = -1;
  for (int i = 0; i < 500 && settings < 0 && waitpid(pid, nullptr, WNOHANG) == 0; ++i) {
    settings = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (settings < 0) usleep(10000);
  }
  if (settings < 0) kill(pid, SIGKILL);
  ASSERT_GE(settings, 0) << "apply never read its settings: " << read_file(err_) << wait_for(pid);
  const int other = open(image_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0) << "another save could go between apply's read and its rename";
  EXPECT_NE(flock(other, LOCK_SH | LOCK_NB), 0) << "a read could go between apply's read and its rename";
  ASSERT_TRUE(nvstore::write_all(settings, "count=3\n", 8));
  close(settings);
  EXPECT_EQ(wait_for(pid), 0) << read_file(err_);
  close(other);
  EXPECT_EQ(ok({"get", image_, "count"}), "3\n");
}

// A save by another program while the tool waits, in place (as nvconfig
// --image saves) or by a rename over the file (as another nvblock change),
// is what the change builds on and what a read prints.
TEST_F(ImageLock, WhatAnotherProgramSavedWhileTheToolWaitedIsKept) {
  const std::string saved = dir_ + "/saved.bin";
  const struct {
    const char* what;
    std::vector<std::string> command;
    bool rename_over;
    std::string key, expected;  // what get prints afterwards
  } cases[] = {
      {"set, saved in place", {"set", image_, "hostname", "unit-8"}, false, "count", "9\n"},
      {"set, replaced", {"set", image_, "hostname", "unit-8"}, true, "count", "9\n"},
      {"get, saved in place", {"get", image_, "count"}, false, "", "9\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make_image(image_);
    std::remove(saved.c_str());
    ok({"set", image_, "count", "9", "-o", saved});
    const std::string saved_bytes = read_file(saved);
    const int held = locked_image();
    const pid_t pid = start(c.command);
    ASSERT_TRUE(says_it_waits()) << "the tool did not wait for the lock: " << read_file(err_);
    if (c.rename_over) {
      ASSERT_EQ(rename(saved.c_str(), image_.c_str()), 0);
    } else {
      ASSERT_EQ(pwrite(held, saved_bytes.data(), saved_bytes.size(), 0), static_cast<ssize_t>(saved_bytes.size()));
      ASSERT_EQ(fsync(held), 0);
    }
    close(held);
    EXPECT_EQ(wait_for(pid), 0) << read_file(err_);
    if (c.key.empty()) {
      EXPECT_EQ(read_file(out_), c.expected);
      continue;
    }
    EXPECT_EQ(ok({"get", image_, c.key}), c.expected) << "the other program's save was lost";
    EXPECT_EQ(ok({"get", image_, "hostname"}), "unit-8\n");
  }
}

// A file whose owner cannot be kept is refused, even when anyone may write it.
TEST_F(Faults, AFileWhoseOwnerCannotBeKeptIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  make_image(image_);
  ASSERT_EQ(chown(image_.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(image_.c_str(), 0666), 0);
  const std::string before = read_file(image_);
  const Result r = run({"set", image_, "count", "9"}, "", [] {
    if (prctl(PR_CAPBSET_DROP, CAP_CHOWN, 0, 0, 0) != 0) _exit(99);
  });
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "cannot keep the owner (uid 65534, gid 65534)")) << r.err;
  EXPECT_TRUE(read_file(image_) == before);
  // Set-id bits survive a change as root: the owner is set before the mode.
  ASSERT_EQ(chmod(image_.c_str(), 06755), 0);
  ok({"set", image_, "count", "9"});
  struct stat st;
  ASSERT_EQ(stat(image_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 06755u);
  EXPECT_EQ(st.st_uid, 65534u);
}

}  // namespace

namespace {

bool found_program(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// FAT and exFAT cannot link(), which new publishes with; it falls back to a
// way that still never replaces a file. Tried on a FAT file system mounted
// through FUSE.
TEST_F(Faults, NewWorksWhereLinksAreRefused) {
  if (access("/dev/fuse", R_OK | W_OK) != 0 || !found_program("mkfs.vfat") || !found_program("fusefat"))
    GTEST_SKIP() << "no FUSE or no FAT tools (dosfstools, fusefat) here";
  const std::string fat = dir_ + "/fat.img", mount = dir_ + "/mnt";
  ASSERT_EQ(std::system(("truncate -s 8M " + fat + " && mkfs.vfat " + fat + " >/dev/null").c_str()), 0);
  ASSERT_EQ(mkdir(mount.c_str(), 0755), 0);
  ASSERT_EQ(std::system(("fusefat -o rw+ " + fat + " " + mount + " >/dev/null").c_str()), 0);
  struct Unmount {
    std::string path;
    ~Unmount() { std::system(("umount " + path + " 2>/dev/null || fusermount -u " + path).c_str()); }
  } unmount{mount};

  // The mount really refuses links, so the fallback is what is tried here.
  const std::string probe = mount + "/probe", probe_link = mount + "/probe-link";
  write_file(probe, "x");
  ASSERT_NE(link(probe.c_str(), probe_link.c_str()), 0) << "this FAT mount makes links";

  const std::string image = mount + "/new.bin";
  ok({"new", image, "--from", "-"}, "hostname:3=unit-1\n");
  EXPECT_EQ(read_file(image).size(), 8192u);
  EXPECT_EQ(ok({"get", image, "hostname"}), "unit-1\n");
  EXPECT_EQ(run({"verify", image}).status, 0);
  const std::string before = read_file(image);
  const Result again = run({"new", image});
  EXPECT_EQ(again.status, 2);
  EXPECT_TRUE(contains(again.err, "exists already")) << again.err;
  EXPECT_TRUE(read_file(image) == before);
  ok({"set", image, "hostname", "unit-2", "-o", mount + "/repaired.bin"});
  EXPECT_EQ(ok({"get", mount + "/repaired.bin", "hostname"}), "unit-2\n");
  ok({"set", image, "hostname", "unit-3"});  // a change renames over the file, which FAT can
  EXPECT_EQ(ok({"get", image, "hostname"}), "unit-3\n");
  // No temporary file is left beside them.
  EXPECT_EQ(std::system(("test $(ls " + mount + " | wc -l) -eq 3").c_str()), 0);
}

}  // namespace
