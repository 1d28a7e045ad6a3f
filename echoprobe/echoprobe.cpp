// Echo test client: connects to the test server on port 4001, sends back
// every byte it receives, and stops on a 'q' or when the server closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifndef ECHOPROBE_PEER
#define ECHOPROBE_PEER "127.0.0.1"
#endif

namespace {

constexpr unsigned short kPort = 4001;

// Sends all `len` bytes; false once a send fails (errno tells why).
bool send_all(int sfd, const char* data, ssize_t len) {
  while (len > 0) {
    // MSG_NOSIGNAL: a peer that goes away must not kill the client.
    const ssize_t sent = send(sfd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (sent < 0) return false;
    data += sent;
    len -= sent;
  }
  return true;
}

}  // namespace

int main() {
  // Line-buffered into a static buffer: each step reaches a pipe as it
  // happens, in order, and stdio never allocates.
  static char stdout_buffer[256];
  setvbuf(stdout, stdout_buffer, _IOLBF, sizeof stdout_buffer);

  std::printf("create socket......");
  const int sfd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (sfd < 0) {
    std::printf("fail [%d]\n", errno);
    return 0;
  }
  std::printf("OK\n");

  sockaddr_in des{};
  des.sin_addr.s_addr = inet_addr(ECHOPROBE_PEER);
  des.sin_family = AF_INET;
  des.sin_port = htons(kPort);
  const socklen_t size = sizeof des;

  std::printf("connect......");
  if (connect(sfd, reinterpret_cast<const sockaddr*>(&des), size) < 0) {
    std::printf("fail [%d]\n", errno);
    return 0;  // process exit releases the socket
  }
  std::printf("OK\n");
  int flag = 1;
  std::printf("ready to recv & write data\n");

  static char buf[1024];
  while (flag == 1) {
    const ssize_t len = recv(sfd, buf, sizeof buf, 0);
    if (len > 0) {
      if (!send_all(sfd, buf, len)) {
        std::printf("socket send data fail [%d]\n", errno);
        break;
      }
      // The scan goes on to the end of the chunk: one line for every q.
      const char* const end = buf + len;
      const char* q = buf;
      while ((q = static_cast<const char*>(std::memchr(q, 'q', static_cast<size_t>(end - q)))) != nullptr) {
        std::printf("receive 'q' and disconnect\n");
        flag = 0;
        ++q;
      }
    } else if (len == 0) {
      std::printf("disconnect\n");
      break;
    } else {
      std::printf("socket recv data fail [%d]\n", errno);
      break;
    }
  }

  std::printf("close socket\n");
  close(sfd);
  return 0;
}
