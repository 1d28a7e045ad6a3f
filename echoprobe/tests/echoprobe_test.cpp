// Runs the echo client binary named on the command line against a test
// server on 127.0.0.1:4001, and checks what crosses the socket, what the
// client prints and how it exits.
//
//   echoprobe_tests [--emulator "COMMAND OPTIONS"] CLIENT
//
// With an emulator, CLIENT runs under it, as a cross-built test program does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The client's command line: an emulator and its options, if any, then the
// client itself.
std::vector<std::string> g_client_command;
constexpr int kTimeoutMs = 10000;
constexpr unsigned short kPort = 4001;

const std::string kConnected =
    "create socket......OK\n"
    "connect......OK\n"
    "ready to recv & write data\n";

bool wait_readable(int fd, int timeout_ms = kTimeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

class Client {
 public:
  Client() {
    // Every descriptor of ours is close-on-exec: the client gets its output
    // pipe as standard output and nothing else.
    int out[2];
    int exec_status[2];  // carries execve's errno; closed unread when it works
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(exec_status, O_CLOEXEC) != 0) {
      start_error_ = std::string("pipe: ") + std::strerror(errno);
      return;
    }
    std::vector<char*> argv;
    for (const std::string& word : g_client_command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      signal(SIGPIPE, SIG_DFL);  // the client runs as from a shell, not with our ignore
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execv(argv[0], argv.data());  // no shell fallback for what is not a program
      const int error = errno;
      (void)!write(exec_status[1], &error, sizeof error);
      _exit(127);
    }
    close(out[1]);
    close(exec_status[1]);
    output_fd_ = out[0];
    int error = 0;
    if (read(exec_status[0], &error, sizeof error) == sizeof error)
      start_error_ = "cannot start " + g_client_command[0] + ": execve: " + std::strerror(error) + " (errno " +
                     std::to_string(error) + ")";
    close(exec_status[0]);
  }
  ~Client() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (output_fd_ >= 0) close(output_fd_);
  }

  // Everything the client prints until it exits, and its wait status.
  std::string output() {
    std::string text;
    char chunk[512];
    while (wait_readable(output_fd_)) {
      const ssize_t n = read(output_fd_, chunk, sizeof chunk);
      if (n <= 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
  }
  // Why the client could not be started, or nothing.
  const std::string& start_error() const { return start_error_; }
  // Whether the client has exited already, with its wait status.
  bool exited(int& status) {
    if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }
  int wait_status() {
    int status = -1;
    for (int waited = 0; waited < kTimeoutMs; waited += 10) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      usleep(10000);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int output_fd_ = -1;
  std::string start_error_;
};

class TestServer {
 public:
  TestServer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ = bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 listen(listen_fd_, 1) == 0;
  }
  ~TestServer() {
    if (peer_ >= 0) close(peer_);
    if (listen_fd_ >= 0) close(listen_fd_);
  }

  bool listening() const { return listening_; }
  bool accept_client(int timeout_ms) {
    if (!wait_readable(listen_fd_, timeout_ms)) return false;
    peer_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return peer_ >= 0;
  }
  void stop_listening() {
    close(listen_fd_);
    listen_fd_ = -1;
  }
  bool send(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::send(peer_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Reads `count` bytes, or fewer if the client closes or stalls.
  std::string receive(std::size_t count) {
    std::string data;
    char chunk[4096];
    while (data.size() < count && wait_readable(peer_)) {
      const ssize_t n = recv(peer_, chunk, std::min(sizeof chunk, count - data.size()), 0);
      if (n <= 0) break;
      data.append(chunk, static_cast<std::size_t>(n));
    }
    return data;
  }
  // Sends until neither side's buffers take more, without ever blocking.
  void fill() {
    const std::string chunk(1 << 16, 'f');
    for (int stalls = 0, rounds = 0; stalls < 3 && rounds < 1000; ++rounds) {
      if (::send(peer_, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) continue;
      pollfd p{peer_, POLLOUT, 0};
      if (poll(&p, 1, 100) == 0) ++stalls;
    }
  }
  bool client_closed() {
    char byte;
    return wait_readable(peer_) && recv(peer_, &byte, 1, 0) == 0;
  }
  // Closes with a reset instead of an orderly close.
  void reset() {
    const linger abort{1, 0};
    setsockopt(peer_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(peer_);
    peer_ = -1;
  }
  void close_peer() {
    close(peer_);
    peer_ = -1;
  }

 private:
  int listen_fd_ = -1;
  int peer_ = -1;
  bool listening_ = false;
};

// What a fresh connection to the server's port meets: 0 when it is
// accepted, else connect's errno.
int connect_error() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int error = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
  close(fd);
  return error;
}

std::string pattern(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>("abcdefghijklmnoprstuvwxyz"[i % 25]);
  return data;
}

void expect_exit_zero(int status) {
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The test server with a client connected to it; the client starts once the
// server listens.
struct Session {
  TestServer server;
  Client client;

  // Fails at once, with the reason, when the client cannot start or exits
  // before it connects.
  testing::AssertionResult connected() {
    if (!server.listening()) return testing::AssertionFailure() << "cannot listen on 127.0.0.1:4001";
    if (!client.start_error().empty()) return testing::AssertionFailure() << client.start_error();
    for (int waited = 0; waited < kTimeoutMs; waited += 100) {
      if (server.accept_client(100)) return testing::AssertionSuccess();
      int status;
      if (client.exited(status))
        return testing::AssertionFailure() << "the client exited before connecting, wait status " << status;
    }
    return testing::AssertionFailure() << "no connection within " << kTimeoutMs / 1000 << " s";
  }
  // The client's whole output after the connection lines, once it exits 0.
  void expect_ending(const std::string& ending) {
    EXPECT_EQ(client.output(), kConnected + ending);
    expect_exit_zero(client.wait_status());
  }
};

// A connection lost under the client shows as a failed send or receive,
// whichever call meets the error first, and the client still closes.
void expect_connection_lost(const std::string& out) {
  const std::string endings[] = {
      "socket send data fail [" + std::to_string(EPIPE) + "]\n",
      "socket send data fail [" + std::to_string(ECONNRESET) + "]\n",
      "socket recv data fail [" + std::to_string(ECONNRESET) + "]\n",
  };
  bool matched = false;
  for (const auto& ending : endings) matched |= out == kConnected + ending + "close socket\n";
  EXPECT_TRUE(matched) << out;
}

TEST(EchoProbe, EchoesEveryChunkAndClosesAfterAQ) {
  const struct {
    std::vector<std::string> chunks;
    std::string ending;
  } cases[] = {
      // The chunk with the q is echoed whole before the q is noticed.
      {{"hello", "abqde"}, "receive 'q' and disconnect\nclose socket\n"},
      {{"xqxq"}, "receive 'q' and disconnect\nreceive 'q' and disconnect\nclose socket\n"},
      // The first and the last byte, side by side.
      {{"qq"}, "receive 'q' and disconnect\nreceive 'q' and disconnect\nclose socket\n"},
  };
  for (const auto& c : cases) {
    Session s;
    ASSERT_TRUE(s.connected());
    for (const std::string& chunk : c.chunks) {
      ASSERT_TRUE(s.server.send(chunk));
      EXPECT_EQ(s.server.receive(chunk.size()), chunk);
    }
    EXPECT_TRUE(s.server.client_closed());
    s.expect_ending(c.ending);
  }
}

TEST(EchoProbe, UpperCaseQGoesOnUntilTheServerCloses) {
  Session s;
  ASSERT_TRUE(s.connected());
  ASSERT_TRUE(s.server.send("Q"));
  EXPECT_EQ(s.server.receive(1), "Q");
  ASSERT_TRUE(s.server.send("QQ"));
  EXPECT_EQ(s.server.receive(2), "QQ");
  s.server.close_peer();
  s.expect_ending("disconnect\nclose socket\n");
}

TEST(EchoProbe, LongDataIsEchoedIntactAndInOrder) {
  Session s;
  ASSERT_TRUE(s.connected());
  const std::string data = pattern(20000);
  // Send and read back in turns so neither side's buffers fill up.
  std::string echoed;
  for (std::size_t at = 0; at < data.size(); at += 3000) {
    const std::string piece = data.substr(at, 3000);
    ASSERT_TRUE(s.server.send(piece));
    echoed += s.server.receive(piece.size());
  }
  EXPECT_EQ(echoed.size(), data.size());
  EXPECT_TRUE(echoed == data);
  s.server.close_peer();
  s.expect_ending("disconnect\nclose socket\n");
}

TEST(EchoProbe, NoServerListening) {
  Client client;
  ASSERT_EQ(client.start_error(), "");
  EXPECT_EQ(client.output(), "create socket......OK\nconnect......fail [" + std::to_string(ECONNREFUSED) + "]\n");
  expect_exit_zero(client.wait_status());
}

// A client that inherited the listening socket would keep it listening after
// the server closed it, and take the next server's connections.
TEST(EchoProbe, ClientDoesNotHoldTheListeningSocket) {
  Session s;
  ASSERT_TRUE(s.connected());
  s.server.stop_listening();
  EXPECT_EQ(connect_error(), ECONNREFUSED) << "0: a new connection was accepted, so the client holds the listening socket";
  // Only a client still running could have held the socket.
  int status = 0;
  ASSERT_FALSE(s.client.exited(status)) << "the client exited early, wait status " << status;
  ASSERT_TRUE(s.server.send("q"));
  EXPECT_EQ(s.server.receive(1), "q");
  s.expect_ending("receive 'q' and disconnect\nclose socket\n");
}

TEST(EchoProbe, ServerClosingWhileTheClientEchoesIsReportedNotFatal) {
  // The client is still echoing when the server has gone: its echoes draw a
  // reset, and sending after that raises SIGPIPE unless suppressed. Which
  // error the send meets depends on timing, so the run is repeated.
  for (int round = 0; round < 3; ++round) {
    Session s;
    ASSERT_TRUE(s.connected());
    ASSERT_TRUE(s.server.send(pattern(1 << 16)));
    s.server.close_peer();
    expect_connection_lost(s.client.output());
    expect_exit_zero(s.client.wait_status());
  }
}

TEST(EchoProbe, ServerResetWhileTheClientEchoesIsReportedNotFatal) {
  Session s;
  ASSERT_TRUE(s.connected());
  // Nothing is read back, so the client ends up blocked in send when the
  // reset arrives.
  s.server.fill();
  s.server.reset();
  expect_connection_lost(s.client.output());
  expect_exit_zero(s.client.wait_status());
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const bool emulated = argc == 4 && std::string(argv[1]) == "--emulator";
  if (argc != 2 && !emulated) {
    std::fprintf(stderr, "usage: %s [--emulator \"COMMAND OPTIONS\"] CLIENT\n", argv[0]);
    return 2;
  }
  if (emulated) {
    std::istringstream words(argv[2]);
    for (std::string word; words >> word;) g_client_command.push_back(word);
  }
  const std::string how = g_client_command.empty() ? "native" : "under " + g_client_command[0];
  const char* const client = argv[argc - 1];
  if (access(client, F_OK) != 0) {
    std::fprintf(stderr, "no client at %s: %s\n", client, std::strerror(errno));
    return 1;
  }
  g_client_command.push_back(client);
  std::printf("client: %s, %s\n", client, how.c_str());
  signal(SIGPIPE, SIG_IGN);
  return RUN_ALL_TESTS();
}
