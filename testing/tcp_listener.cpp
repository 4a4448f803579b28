/*
 * Binds port zero on loopback, so the kernel picks a free port, and reads the number back; the
 * kernel completes connections by itself, without an accept.
 */
#include "testing/tcp_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace veltrane::testing {

TcpListener::TcpListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 16);
  socklen_t l = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
  // The address holds the port in network byte order.
  port_ = ntohs(a.sin_port);
}

TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace veltrane::testing
