// The yardstick of the echo benchmark: the least an echo client can do. It
// connects to 127.0.0.1:4001 and sends back what it receives, through the
// same 1 KiB buffer as echoprobe, with no output and no scan, until the peer
// closes. Built with the delivered flags, so only the client's own work
// separates the two.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int main() {
  const int sfd = socket(AF_INET, SOCK_STREAM, 0);
  if (sfd < 0) return 1;
  sockaddr_in des{};
  des.sin_addr.s_addr = inet_addr("127.0.0.1");
  des.sin_family = AF_INET;
  des.sin_port = htons(4001);
  if (connect(sfd, reinterpret_cast<const sockaddr*>(&des), sizeof des) < 0) return 1;

  static char buf[1024];
  for (;;) {
    const ssize_t len = recv(sfd, buf, sizeof buf, 0);
    if (len <= 0) break;
    for (ssize_t done = 0; done < len;) {
      const ssize_t sent = send(sfd, buf + done, static_cast<size_t>(len - done), MSG_NOSIGNAL);
      if (sent < 0) return 1;
      done += sent;
    }
  }
  close(sfd);
  return 0;
}
