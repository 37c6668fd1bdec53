// One control session on a logged-in connection: the cipher in both
// directions, reader, writer and message handler joined by two queues of 100
// messages, heartbeats, work-connection requests and registration results.
// Lives until the control connection ends; `WaitClosedDone` returns once the
// teardown is complete. All calls belong on the run's executor.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "engine/auth/auth.h"
#include "engine/client/connection.h"
#include "engine/config/config.h"
#include "engine/lib/crypto.h"
#include "engine/log/log.h"
#include "engine/msg/msg.h"
#include "engine/proxy/async.h"
#include "engine/proxy/proxy.h"

namespace orv::client {

inline constexpr std::size_t kControlQueueCapacity = 100;

struct ControlOptions {
  proxy::Timings proxyTimings;
  // Counts (and, while capture is on, parses) the proxies' connections; may be null.
  std::shared_ptr<inspect::Inspector> inspector;
  // Tests: called by the message handler with every message it takes (may throw).
  std::function<void(const msg::Message&)> onMessageForTest;
};

using ProxyList = std::vector<std::shared_ptr<const config::ProxyConfigurer>>;

// The visitor manager: no visitors are configured by this client; it only
// keeps its periodic task and its shutdown line.
class VisitorManager {
 public:
  explicit VisitorManager(log::Logger xl) : xl_(std::move(xl)) {}
  asio::awaitable<void> Run();
  void Close();

 private:
  log::Logger xl_;
  bool closed_ = false;
  proxy::Waiters wake_;
};

class Control : public std::enable_shared_from_this<Control>, private proxy::MessageTransporter {
 public:
  Control(asio::any_io_executor ex, Context ctx, const log::Logger& xl, std::string runID, ConnPtr conn,
          std::shared_ptr<ServerConnection> cm, const config::ClientCommonConfig& clientCfg, ProxyList pxyCfgs,
          auth::Setter& authSetter, ControlOptions opts = {});
  ~Control() override;

  // Starts the session's tasks and registers the proxies.
  void Run();
  // Closes the proxies and the visitor manager, then (after d) the control
  // connection and the connection manager.
  void GracefulClose(Clock::duration d);

  asio::awaitable<void> WaitClosedDone() { co_await closedDone_.Wait(); }
  asio::awaitable<bool> WaitClosedDoneUntil(Clock::time_point deadline) {
    co_return co_await closedDone_.WaitUntil(deadline);
  }
  bool ClosedDone() const { return closedDone_.Fired(); }
  const std::string& RunID() const { return runID_; }
  proxy::Manager& ProxyManager() { return *pm_; }

 private:
  Error Send(msg::Message m) override;

  asio::awaitable<void> Worker();
  asio::awaitable<void> Reader();
  asio::awaitable<void> ReaderBody();
  asio::awaitable<void> Writer();
  asio::awaitable<void> MsgHandler();
  asio::awaitable<void> MsgHandlerBody();
  asio::awaitable<void> HandleReqWorkConn();
  void HandleNewProxyResp(const msg::NewProxyResp& m);
  void LogPanic(const char* what);
  // Runs a task's body; an exception escaping it is logged as a panic and
  // ends the connection, as if it had been closed.
  asio::awaitable<void> Guarded(asio::awaitable<void> body);
  void CloseConn();
  // Closes the control connection as part of an orderly shutdown: the
  // failures that the close itself causes are no longer reported.
  void CloseConnOrderly();

  asio::any_io_executor ex_;
  Context ctx_;
  log::Logger xl_;
  std::string runID_;
  ConnPtr conn_;
  std::shared_ptr<ServerConnection> cm_;
  config::ClientCommonConfig clientCfg_;
  ProxyList pxyCfgs_;
  auth::Setter& authSetter_;
  ControlOptions opts_;
  CipherKey key_;

  proxy::BoundedQueue<msg::Message> sendCh_{kControlQueueCapacity};
  proxy::BoundedQueue<msg::Message> readCh_{kControlQueueCapacity};
  proxy::Signal closedCh_;
  proxy::Signal closedDone_;
  proxy::Signal readerShutdown_;
  proxy::Signal writerShutdown_;
  proxy::Signal msgHandlerShutdown_;
  Clock::time_point lastPong_{};
  bool closedByUs_ = false;

  std::unique_ptr<proxy::Manager> pm_;
  std::unique_ptr<VisitorManager> vm_;
};

}  // namespace orv::client
