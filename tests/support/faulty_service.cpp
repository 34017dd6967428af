#include "support/faulty_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>

namespace tandrel::test {

FaultyService::FaultyService(Fault fault) : fault_(fault) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener_, 128);
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Shutting down the open sockets under the lock makes blocked recv and send return, and shutting
// down the listener wakes accept4. The acceptor is joined first because it is the only thread that
// adds to servers_; descriptors close only after every thread has stopped using them.
FaultyService::~FaultyService() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);  // wakes the serving threads
  }
  ::shutdown(listener_, SHUT_RDWR);  // wakes accept
  acceptor_.join();
  for (auto& t : servers_) t.join();
  for (int fd : open_) ::close(fd);
  ::close(listener_);
}

std::size_t FaultyService::connections() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

void FaultyService::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mutex_);
    // A connection accepted while stopping is closed at once.
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    open_.push_back(fd);
    servers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FaultyService::serve(int fd) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    request.append(buf, static_cast<std::size_t>(n));
  }
  switch (fault_) {
    case Fault::NeverAnswers:
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      return;
    case Fault::EndlessBody: {
      // The "[" opens a JSON array that never closes. MSG_NOSIGNAL turns a closed peer into an
      // error return instead of SIGPIPE.
      constexpr std::string_view head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n[";
      if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
      const std::string chunk(64 * 1024, ' ');
      while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
      }
      return;
    }
  }
}

}  // namespace tandrel::test
