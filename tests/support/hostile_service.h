// An HTTPS service on loopback (certificate from a CA generated for the
// test) whose replies can be made hostile path by path: a body of 200 MiB,
// a chunked body that never ends, or one byte a second. Plain replies are
// set with ServeBody. Bodies are streamed from a fixed buffer, so the
// service itself stays small whatever it sends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "support/https_fixture.h"

namespace hostiletest {

class HostileService {
 public:
  enum class Behaviour { kBody, kHugeDeclared, kHugeChunked, kEndless, kDrip };
  static constexpr std::size_t kHugeSize = std::size_t{200} << 20;

  HostileService() : server_(ca_) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
    server_.Routes().Get(".*", handler);
    server_.Routes().Post(".*", handler);
    server_.Routes().Delete(".*", handler);
    server_.Start();
  }
  ~HostileService() {
    stop_ = true;
    cv_.notify_all();
    server_.Stop();
  }
  HostileService(const HostileService&) = delete;
  HostileService& operator=(const HostileService&) = delete;

  std::string Origin() const { return server_.Origin(); }
  const std::string& CaFile() const { return ca_.CertFile(); }
  zltest::HttpsServer& Server() { return server_; }

  void Serve(const std::string& path, Behaviour b, int status = 200) {
    std::lock_guard lock(mu_);
    routes_[path] = Route{b, status, {}};
  }
  void ServeBody(const std::string& path, std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    routes_[path] = Route{Behaviour::kBody, status, std::move(body)};
  }

  // Body bytes the streaming replies have handed to the connection.
  std::size_t BytesSent() const { return sent_; }
  // True once no streaming reply is running (the client went away).
  bool WaitIdle(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return active_ == 0; });
  }
  // True once a request for `path` has arrived.
  bool WaitStarted(const std::string& path, std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return started_.contains(path); });
  }

 private:
  struct Route {
    Behaviour behaviour = Behaviour::kBody;
    int status = 200;
    std::string body;
  };

  void Handle(const httplib::Request& req, httplib::Response& res) {
    Route r;
    {
      std::lock_guard lock(mu_);
      started_.insert(req.path);
      auto it = routes_.find(req.path);
      if (it == routes_.end()) {
        res.status = 404;
        cv_.notify_all();
        return;
      }
      r = it->second;
    }
    cv_.notify_all();
    res.status = r.status;
    if (r.behaviour == Behaviour::kBody) {
      res.set_content(r.body, "application/json");
      return;
    }
    Begin();
    auto release = [this](bool) { End(); };
    switch (r.behaviour) {
      case Behaviour::kHugeDeclared:
        res.set_content_provider(
            kHugeSize, "application/json",
            [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
              return Write(sink, std::min(length, kHugeSize - offset));
            },
            release);
        break;
      case Behaviour::kHugeChunked:
        res.set_chunked_content_provider(
            "application/json",
            [this](std::size_t offset, httplib::DataSink& sink) {
              if (offset >= kHugeSize) {
                sink.done();
                return true;
              }
              return Write(sink, std::min(kChunk.size(), kHugeSize - offset));
            },
            release);
        break;
      case Behaviour::kEndless:
        res.set_chunked_content_provider(
            "application/json", [this](std::size_t, httplib::DataSink& sink) { return Write(sink, kChunk.size()); },
            release);
        break;
      case Behaviour::kDrip:
        res.set_chunked_content_provider(
            "application/json",
            [this](std::size_t offset, httplib::DataSink& sink) {
              if (offset > 0) {
                std::unique_lock lock(mu_);
                if (cv_.wait_for(lock, std::chrono::seconds(1), [&] { return stop_.load(); })) return false;
              }
              return Write(sink, 1);
            },
            release);
        break;
      case Behaviour::kBody:
        break;
    }
  }

  bool Write(httplib::DataSink& sink, std::size_t n) {
    if (stop_) return false;
    n = std::min(n, kChunk.size());
    if (!sink.write(kChunk.data(), n)) return false;
    sent_ += n;
    return true;
  }
  void Begin() {
    std::lock_guard lock(mu_);
    ++active_;
  }
  void End() {
    {
      std::lock_guard lock(mu_);
      --active_;
    }
    cv_.notify_all();
  }

  // Whitespace: valid padding inside any JSON text, so only the size matters.
  inline static const std::string kChunk = std::string(64 * 1024, ' ');

  zltest::TestCA ca_;
  zltest::HttpsServer server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Route> routes_;
  std::set<std::string> started_;
  int active_ = 0;
  std::atomic<std::size_t> sent_{0};
  std::atomic<bool> stop_{false};
};

}  // namespace hostiletest
