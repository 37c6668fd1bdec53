// A loopback HTTP/1.1 service for traffic tests that keeps the exact bytes of every request it
// reads and answers each with a fixed response, keeping the connection open afterwards (or
// closing it, for a response that ends with the connection).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <string>
#include <vector>

#include "base/text.h"
#include "support/loopback.h"

namespace zl::testsupport {

class RecordingServer {
 public:
  // `response` empty: read the request and never answer.
  explicit RecordingServer(std::string response, bool closeAfterAnswer = false)
      : response_(std::move(response)), close_(closeAfterAnswer), server_([this](int fd) { serve(fd); }) {}

  int port() const { return server_.port(); }
  int connections() const { return connections_.load(); }
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  // One request: the head, then a Content-Length body or chunks up to the last chunk's trailer end.
  static bool requestEnd(const std::string& data) {
    const auto headEnd = data.find("\r\n\r\n");
    if (headEnd == std::string::npos) return false;
    const std::string head = orv::ToLower(data.substr(0, headEnd));
    const std::string body = data.substr(headEnd + 4);
    if (head.find("transfer-encoding: chunked") != std::string::npos)
      return body.starts_with("0\r\n\r\n") ||
             (body.ends_with("\r\n\r\n") && body.find("\r\n0\r\n") != std::string::npos);
    const auto cl = head.find("content-length: ");
    std::size_t want = 0;
    if (cl != std::string::npos) std::from_chars(head.data() + cl + 16, head.data() + head.size(), want);
    return body.size() >= want;
  }

  void serve(int fd) {
    ++connections_;
    std::string data;
    char buf[4096];
    bool answered = false;
    while (true) {
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      if (!answered && requestEnd(data)) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          requests_.push_back(data);
        }
        answered = true;
        if (!response_.empty()) SendAll(fd, response_);
        if (close_) return;
      }
    }
    if (!answered) {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(data);
    }
  }

  std::string response_;
  bool close_ = false;
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  LoopbackServer server_;  // last: stopped first, before what its threads use
};

}  // namespace zl::testsupport
