// Stand-ins of the maker's service at the socket level, for faults an HTTP server library does
// not produce: a service that takes the connection and never answers, and one whose reply body
// never ends.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tandrel::test {

class FaultyService {
 public:
  enum class Fault {
    NeverAnswers,  // reads the request, then holds the connection open in silence
    EndlessBody,   // answers 200 and streams body bytes until the client gives up
  };

  explicit FaultyService(Fault fault);
  ~FaultyService();
  FaultyService(const FaultyService&) = delete;
  FaultyService& operator=(const FaultyService&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Connections taken so far.
  std::size_t connections() const;

 private:
  void accept_loop();
  void serve(int fd);

  Fault fault_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::vector<int> open_;
  std::vector<std::thread> servers_;
};

}  // namespace tandrel::test
