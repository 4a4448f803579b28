// A listening TCP socket on 127.0.0.1 at a port the kernel picks, closed with the object; it
// accepts nothing, so connections wait in its backlog.
#pragma once

#include <cstdint>

namespace veltrane::testing {

class TcpListener {
 public:
  TcpListener();
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace veltrane::testing
