// The peer of the echo benchmark. It listens on 127.0.0.1:4001, starts the
// client command given to it, and measures the one connection it gets:
//   - round trips: one byte out, the same byte back, with TCP_NODELAY;
//   - bulk: a fixed total, with at most a window of bytes in flight, so that
//     a client that echoes through a pipe of its own is never flooded.
// It prints "ROUND_TRIPS_PER_SECOND BULK_BYTES_PER_SECOND USER_SECONDS
// SYSTEM_SECONDS" and exits 0, or a message and 1. The times are the CPU
// time the client used over the whole run, in itself and in the kernel: its
// own work (the user time) shows there even when other load on the machine
// moves the rates. Every wait is bounded, and the client is killed and reaped
// on every way out.
//
//   echo_peer CLIENT [ARGUMENTS]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int kRoundTrips = 20000;
constexpr std::size_t kBulkBytes = std::size_t{256} << 20;
constexpr std::size_t kWindow = std::size_t{256} << 10;
constexpr int kWaitMs = 30000;

using Clock = std::chrono::steady_clock;

constexpr const char* kTimedOut = "timed out";
constexpr const char* kClientClosed = "the client closed the connection";

int fail(const char* what, const char* why) {
  std::fprintf(stderr, "echo_peer: %s: %s\n", what, why);
  return 1;
}

bool wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, kWaitMs) == 1;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// These return why they failed, or nothing.
const char* round_trips(int peer, double& per_second) {
  const auto start = Clock::now();
  for (int i = 0; i < kRoundTrips; ++i) {
    char byte = 'x';
    if (send(peer, &byte, 1, MSG_NOSIGNAL) != 1) return std::strerror(errno);
    if (!wait_for(peer, POLLIN)) return kTimedOut;
    const ssize_t n = recv(peer, &byte, 1, 0);
    if (n < 0) return std::strerror(errno);
    if (n == 0) return kClientClosed;
    if (byte != 'x') return "the client echoed another byte";
  }
  per_second = kRoundTrips / seconds_since(start);
  return nullptr;
}

const char* bulk(int peer, double& bytes_per_second) {
  fcntl(peer, F_SETFL, fcntl(peer, F_GETFL) | O_NONBLOCK);
  std::vector<char> out(kWindow, 'y');
  std::vector<char> in(kWindow);
  std::size_t sent = 0;
  std::size_t received = 0;
  const auto start = Clock::now();
  while (received < kBulkBytes) {
    const std::size_t in_flight = sent - received;
    const bool can_send = sent < kBulkBytes && in_flight < kWindow;
    pollfd p{peer, static_cast<short>(POLLIN | (can_send ? POLLOUT : 0)), 0};
    if (poll(&p, 1, kWaitMs) != 1) return kTimedOut;
    if (can_send && (p.revents & POLLOUT)) {
      const std::size_t room = std::min(kWindow - in_flight, kBulkBytes - sent);
      const ssize_t n = send(peer, out.data(), room, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) return std::strerror(errno);
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = recv(peer, in.data(), in.size(), 0);
      if (n == 0) return kClientClosed;
      if (n < 0 && errno != EAGAIN) return std::strerror(errno);
      if (n > 0) received += static_cast<std::size_t>(n);
    }
  }
  bytes_per_second = static_cast<double>(kBulkBytes) / seconds_since(start);
  return nullptr;
}

// The client, started with its output discarded. Whatever way main ends, the
// client does not outlive it.
class ClientProcess {
 public:
  explicit ClientProcess(char** argv) : pid_(fork()) {
    if (pid_ == 0) {
      const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
      dup2(null, STDOUT_FILENO);
      execvp(argv[0], argv);
      _exit(127);
    }
  }
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;
  ~ClientProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  // Gives the client `grace_ms` to exit on its own, kills it after that, and
  // reaps it with the CPU time it used.
  bool finish(int grace_ms, rusage& usage) {
    pid_t reaped;
    for (int waited = 0; (reaped = wait4(pid_, nullptr, WNOHANG, &usage)) == 0; waited += 10) {
      if (waited >= grace_ms) {
        kill(pid_, SIGKILL);
        reaped = wait4(pid_, nullptr, 0, &usage);
        break;
      }
      usleep(10000);
    }
    if (reaped != pid_) return false;
    pid_ = -1;
    return true;
  }

 private:
  pid_t pid_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: echo_peer CLIENT [ARGUMENTS]\n");
    return 2;
  }
  // Close-on-exec: the client must not hold the listening socket.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return fail("socket", std::strerror(errno));
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(4001);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0)
    return fail("listen on 127.0.0.1:4001", std::strerror(errno));

  ClientProcess client(argv + 1);
  if (!client.started()) return fail("fork", std::strerror(errno));
  if (!wait_for(listener, POLLIN)) return fail("wait for the client", kTimedOut);
  const int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer < 0) return fail("accept", std::strerror(errno));
  setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  double trips = 0;
  double bytes = 0;
  if (const char* why = round_trips(peer, trips)) return fail("round trips", why);
  if (const char* why = bulk(peer, bytes)) return fail("bulk", why);

  // A q ends echoprobe; the close ends any client.
  send(peer, "q", 1, MSG_NOSIGNAL);
  close(peer);
  rusage usage{};
  if (!client.finish(5000, usage)) return fail("reap the client", std::strerror(errno));
  std::printf("%.0f %.0f %.3f %.3f\n", trips, bytes, seconds(usage.ru_utime), seconds(usage.ru_stime));
  return 0;
}
