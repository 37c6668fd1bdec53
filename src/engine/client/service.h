// The engine's top-level object for one run: logs in to the tunnel server,
// keeps one control session alive and logs in again with growing delays
// when a session ends.
//
// Run() drives everything on an io_context of its own, on the calling
// thread, and returns when the first login fails or when the context ends.
// Every task, socket and buffer of the run is gone when it returns.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/auth/auth.h"
#include "engine/client/connection.h"
#include "engine/client/control.h"
#include "engine/config/config.h"
#include "engine/inspect/inspector.h"
#include "engine/log/log.h"

namespace orv::client {

using namespace std::chrono_literals;

inline constexpr std::string_view kClientVersion = "0.52.3";

struct ServiceOptions {
  // How the session to the server is opened; empty = OpenManagedConnection.
  ConnectionOpener opener;
  // Reconnect schedule (tests shorten these; the printed delays stay nominal).
  double reconnectTimeScale = 1.0;
  // The window in which the first three session losses reconnect at once; unset, it is a
  // minute scaled like the delays. A test that counts losses sets it so that a slow machine
  // cannot stretch its losses across two windows.
  std::optional<Clock::duration> reconnectWindow;
  Clock::duration loginReplyTimeout = 10s;
  ControlOptions control;
  // The traffic inspector of the run's proxies. A front end that follows the
  // traffic passes its own (it outlives the run); without one the service
  // makes its own, with capture off.
  std::shared_ptr<inspect::Inspector> inspector;
  // Tests: runs on the run's executor right after a re-login succeeded,
  // before its control session is stored.
  std::function<void()> afterReloginForTest;
};

class Service {
 public:
  // "wrong method: '<method>'" for an unknown auth method.
  static Result<std::unique_ptr<Service>> NewService(const config::ClientCommonConfig& common, ProxyList proxies,
                                                     ProxyList visitors, std::string cfgFile, ServiceOptions opts = {});
  ~Service();

  // Blocks for the whole run. Returns the first login's error, or nothing
  // once `ctx` has ended. A service runs once.
  Error Run(const Context& ctx);

  // Stops the run (from any thread): no more logins, the control session
  // closed (after d) and forgotten, the run's context cancelled.
  void GracefulClose(Clock::duration d);

  // The traffic inspector: per-proxy counters, the capture switch (off until
  // turned on) and the captured exchanges. Safe from any thread.
  const std::shared_ptr<inspect::Inspector>& Inspector() const { return opts_.inspector; }
  void SetCaptureEnabled(bool on) { opts_.inspector->SetCaptureEnabled(on); }

  // The run id of the last successful login (tests).
  std::string RunIDForTest() const;

 private:
  Service(const config::ClientCommonConfig& common, ProxyList proxies, std::unique_ptr<auth::Setter> setter,
          ServiceOptions opts);

  struct LoginResult {
    ConnPtr conn;
    std::shared_ptr<ServerConnection> cm;
  };
  asio::awaitable<Error> RunAsync();
  asio::awaitable<Result<LoginResult>> Login();
  asio::awaitable<Result<LoginResult>> LoginBody();
  asio::awaitable<void> KeepControllerWorking();
  std::shared_ptr<Control> NewControl(LoginResult lr);
  // GracefulClose on the run's executor.
  void CloseNow(Clock::duration d);
  asio::awaitable<bool> Sleep(std::chrono::nanoseconds d);

  config::ClientCommonConfig cfg_;
  ProxyList pxyCfgs_;
  std::unique_ptr<auth::Setter> authSetter_;
  ServiceOptions opts_;

  std::string runID_;
  std::shared_ptr<Control> ctl_;
  std::atomic<std::uint32_t> exit_{0};
  Context ctx_;
  CancelFunc cancel_;
  // The run's logger, shared with the connection managers of its logins.
  std::shared_ptr<log::Logger> xl_ = std::make_shared<log::Logger>();

  asio::any_io_executor ex_;
  std::shared_ptr<Control> closing_;  // the session being torn down at the end

  mutable std::mutex mu_;  // guards bridge_, ran_ and runID_ (read by tests)
  std::shared_ptr<struct RunBridge> bridge_;
  bool ran_ = false;
};

}  // namespace orv::client
