// Proxies of one control session: the Manager keeps one Wrapper per proxy
// definition; each wrapper registers its proxy with the tunnel server
// (NewProxy) until the server accepts it, and hands work connections to its
// runtime object, which dials the local service and copies bytes both ways.
//
// Threading: everything here runs on the executor of the engine run (one
// thread). Manager and Wrapper operations are plain synchronous calls that
// never suspend, so each runs as a whole before any other task of the run
// resumes. That is what stands in for the manager and wrapper locks, and it
// keeps their order: Reload and Close stop wrappers from inside the manager's
// own call, and no wrapper ever calls back into the manager except to queue a
// message.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/config/config.h"
#include "engine/inspect/inspector.h"
#include "engine/log/log.h"
#include "engine/msg/msg.h"
#include "engine/proxy/async.h"
#include "engine/transport/conn.h"

namespace orv::proxy {

using namespace std::chrono_literals;

struct Timings {
  Clock::duration statusCheckInterval = 3s;
  Clock::duration resendAfter = 20s;      // a registration without answer
  Clock::duration retryAfterError = 30s;  // after a refused registration
  Clock::duration localDialTimeout = 10s;
  // Reads the time the two delays above are measured against; empty = Clock::now. The status
  // check still wakes on the executor's timers every statusCheckInterval.
  std::function<Clock::time_point()> now;

  Clock::time_point Now() const { return now ? now() : Clock::now(); }
};

// Queues control messages on the session's send queue.
class MessageTransporter {
 public:
  virtual ~MessageTransporter() = default;
  // Fails once the session's send queue is closed; the caller drops the message.
  virtual Error Send(msg::Message m) = 0;
};

inline constexpr std::string_view kPhaseNew = "new";
inline constexpr std::string_view kPhaseWaitStart = "wait start";
inline constexpr std::string_view kPhaseStartErr = "start error";
inline constexpr std::string_view kPhaseRunning = "running";
inline constexpr std::string_view kPhaseCheckFailed = "check failed";
inline constexpr std::string_view kPhaseClosed = "closed";

struct WorkingStatus {
  std::string Name;
  std::string Type;
  std::string Phase;
  std::string Err;
  std::shared_ptr<const config::ProxyConfigurer> Cfg;
  std::string RemoteAddr;
};

struct StartProxyPayload {
  msg::NewProxy NewProxyMsg;
};
struct CloseProxyPayload {
  msg::CloseProxy CloseProxyMsg;
};
using EventPayload = std::variant<StartProxyPayload, CloseProxyPayload>;
using EventHandler = std::function<Error(EventPayload)>;

// Copies a->b and b->a with one pooled buffer per direction (4 KiB, growing to
// 64 KiB while reads fill it). Either direction ending closes both
// connections. Returns the byte counts (a->b, b->a) and the errors met.
//
// With a tap, a is the local service and b the public side: every chunk read
// from b is shown to the tap as request bytes, every chunk read from a as
// response bytes, right after the read and before it is written on (so that
// the tap sees a request before its answer). The tap only looks; the bytes
// written are the bytes read.
struct JoinResult {
  std::int64_t aToB = 0;
  std::int64_t bToA = 0;
  std::vector<Error> errors;
};
asio::awaitable<JoinResult> Join(Conn& a, Conn& b, inspect::ConnTap* tap = nullptr);

// TCP connection to host:port ("" = this machine) within `timeout`.
asio::awaitable<Result<ConnPtr>> DialTcp(std::string host, int port, Clock::duration timeout);

// Runtime object of a proxy.
class Proxy {
 public:
  virtual ~Proxy() = default;
  virtual Error Run() = 0;
  virtual void Close() = 0;
  // Serves one work connection until both sides are done.
  virtual asio::awaitable<void> InWorkConn(ConnPtr conn, msg::StartWorkConn m) = 0;
};

// TCP and HTTP tunnels alike: dial the local service and join. With an
// inspector every joined connection is counted, and an http proxy's
// connections are parsed while capture is on.
class GeneralTCPProxy final : public Proxy {
 public:
  GeneralTCPProxy(std::shared_ptr<const config::ProxyConfigurer> cfg, log::Logger xl, Timings timings,
                  std::shared_ptr<inspect::Inspector> inspector = nullptr)
      : cfg_(std::move(cfg)), xl_(std::move(xl)), timings_(timings), inspector_(std::move(inspector)) {}
  Error Run() override { return {}; }
  void Close() override {}
  asio::awaitable<void> InWorkConn(ConnPtr conn, msg::StartWorkConn m) override;

 private:
  std::shared_ptr<const config::ProxyConfigurer> cfg_;
  log::Logger xl_;
  Timings timings_;
  std::shared_ptr<inspect::Inspector> inspector_;
};

class Wrapper : public std::enable_shared_from_this<Wrapper> {
 public:
  Wrapper(asio::any_io_executor ex, const log::Logger& runLogger, std::shared_ptr<const config::ProxyConfigurer> cfg,
          EventHandler handler, Timings timings, std::shared_ptr<inspect::Inspector> inspector = nullptr);

  // Starts the status-check task: the first pass (and NewProxy) runs at once.
  void Start();
  // Phase "closed", CloseProxy queued, status task ended.
  void Stop();
  // Applies the server's answer to NewProxy.
  Error SetRunningStatus(const std::string& remoteAddr, const std::string& errText);
  // Serves the connection when running; otherwise closes it.
  void InWorkConn(ConnPtr conn, msg::StartWorkConn m);

  WorkingStatus GetStatus() const { return status_; }
  const config::ProxyConfigurer& Cfg() const { return *status_.Cfg; }

 private:
  asio::awaitable<void> CheckLoop();
  void CheckPass();
  void SetPhase(std::string_view phase);

  asio::any_io_executor ex_;
  WorkingStatus status_;
  std::unique_ptr<Proxy> pxy_;
  EventHandler handler_;
  Timings timings_;
  log::Logger xl_;
  Clock::time_point lastSendStartMsg_{};
  Clock::time_point lastStartErr_{};
  bool closed_ = false;
  Waiters wake_;
};

class Manager {
 public:
  // `inspector` (may be null) sees every work connection of the proxies.
  Manager(asio::any_io_executor ex, MessageTransporter& transporter, const log::Logger& runLogger, Timings timings = {},
          std::shared_ptr<inspect::Inspector> inspector = nullptr);
  ~Manager();

  void Reload(const std::vector<std::shared_ptr<const config::ProxyConfigurer>>& definitions);
  // "proxy [<name>] not found" or the wrapper's answer.
  Error StartProxy(const std::string& name, const std::string& remoteAddr, const std::string& errText);
  void HandleWorkConn(const std::string& name, ConnPtr conn, msg::StartWorkConn m);
  Error HandleEvent(EventPayload payload);
  void Close();
  std::vector<WorkingStatus> GetAllProxyStatus() const;

 private:
  asio::any_io_executor ex_;
  MessageTransporter& transporter_;
  log::Logger xl_;
  Timings timings_;
  std::shared_ptr<inspect::Inspector> inspector_;
  std::map<std::string, std::shared_ptr<Wrapper>> proxies_;
};

}  // namespace orv::proxy
