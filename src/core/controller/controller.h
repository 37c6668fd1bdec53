// The session controller: owns the signed-in state (service client, e-mail,
// desktop token), the one connection task with its typed state, and the two
// sinks through which the program reports its log lines and status strings.
// Qt-free; the desktop comes in through Platform.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/api/client.h"
#include "core/api/time.h"
#include "core/controller/connection_state.h"
#include "core/controller/platform.h"
#include "core/rules/rules.h"
#include "core/runner/handshake.h"

namespace zl {

// Runs the tunnel engine for one handshake reply until `ctx` ends or the
// engine gives up. A return caused by the cancellation of `ctx` counts as a
// clean exit.
using EngineRunner = std::function<orv::Error(const orv::Context& ctx, const HandshakeResponse& reply)>;

// What a connection fails with when no engine runner is given (builds and tests without one).
inline constexpr std::string_view kNoEngine = "no tunnel engine in this build";

using LogSink = std::function<void(const std::string& line)>;
// Receives the status string of every change of the connection (statusString): display text
// for a terminal or a log; nothing reads state back from it.
using StatusSink = std::function<void(const std::string& status)>;
using ConnectionObserver = std::function<void(const ConnectionState& state)>;

struct ControllerOptions {
  std::string apiURL;            // the service origin
  std::string caFile;            // PEM trust anchors for the service; empty = system roots
  std::string supportEmail;      // named in the suspended-account message
  Platform* platform = nullptr;  // not owned; must outlive the controller
  EngineRunner runEngine;
  // The computer's host name; the default reads it from the system.
  std::function<orv::Result<std::string>()> hostName;
  // The current wall-clock time; the default reads the system clock.
  std::function<Time()> now;
  std::chrono::milliseconds requestTimeout = Client::kDefaultTimeout;
  std::chrono::milliseconds handshakeTimeout{15000};
  std::chrono::milliseconds logoutTimeout{5000};
  std::chrono::milliseconds disconnectWait{3000};
};

// Every character outside ASCII letters, digits, "-" and "_" replaced by one
// "-" (a multi-byte UTF-8 character counts once, an undecodable byte once).
std::string sanitize(std::string_view text);

// RFC 3339 in the local time zone, whole seconds ("Z" or "+hh:mm").
std::string localRFC3339(const Time& t);

class Controller {
  class Observers;

 public:
  // Keeps one connection observer registered until it is dropped or reset. May outlive the
  // controller.
  class Subscription {
   public:
    Subscription() = default;
    ~Subscription() { reset(); }
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    void reset();

   private:
    friend class Controller;
    Subscription(std::weak_ptr<Observers> observers, std::uint64_t id) : observers_(std::move(observers)), id_(id) {}
    std::weak_ptr<Observers> observers_;
    std::uint64_t id_ = 0;
  };

  explicit Controller(ControllerOptions opts);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Sinks: replaced by each main view; called from background tasks (the status sink also from
  // Connect's caller). Neither may call Connect.
  void SetLogSink(LogSink sink);
  void SetStatusSink(StatusSink sink);

  // The connection as it is now; any thread.
  ConnectionState Connection() const;
  // Registers `observer` for every later change of the connection; it gets the state as it was
  // right after that change. Observers run on the UI thread: each change is posted once through
  // Platform::PostToUi, in the order of the changes, and that post calls every observer
  // registered at the time it runs, in the order they subscribed. Subscribe and drop
  // subscriptions on the UI thread; then an observer whose subscription is gone is never called
  // again, not even for a change posted before. Without a platform, observers run on the thread
  // that made the change, and must not call Connect.
  [[nodiscard]] Subscription ObserveConnection(ConnectionObserver observer);

  // Signs in: session cookie, account record and quota check, desktop token.
  // Any failure after the sign-in request ends the service session again.
  orv::Error Login(const std::string& email, const std::string& password);
  // Disconnects, revokes the token, ends the service session and forgets
  // everything (a failed connection's error too: the state goes back to
  // offline), whatever the service answers. Blocks (up to about 8 s).
  void Logout();
  // The account record and its parsed quota; on failure only `err` is set.
  quotaResult AccountQuota();
  // Polls every `interval` (first check one interval from now) until access
  // is active, then posts `onActive` to the UI thread; stops when `ctx` ends
  // (a check under way is abandoned). The returned context ends once the
  // polling task has ended and will check nothing more.
  orv::Context StartAccessPolling(const orv::Context& ctx, std::chrono::milliseconds interval,
                                  std::function<void()> onActive);

  bool IsLoggedIn() const;
  std::string APIURL() const { return opts_.apiURL; }
  std::string UserEmail() const;
  // The current service client (replaced at every sign-out).
  std::shared_ptr<const Client> API() const;

  orv::Result<std::vector<Tunnel>> ListTunnels();
  orv::Result<Tunnel> CreateTunnel(const std::string& type, const std::string& name, const std::string& subdomain,
                                   const std::string& localAddr);
  orv::Error DeleteTunnel(const std::string& id);
  orv::Result<Verification> VerificationStatus();

  void OpenAccountPage() { openDashboard("/dashboard"); }
  void OpenPricingPage() { openDashboard("/dashboard/billing"); }
  void openDashboard(const std::string& path);

  // Connection orchestration. Connect moves the state to connecting before it
  // returns (unless a task exists already, when it does nothing); the task moves
  // it to online after the handshake and to offline or failed when it ends.
  void Connect(const std::vector<std::string>& tunnelIDs);
  void Disconnect();
  bool IsConnected() const;
  std::vector<std::string> ActiveTunnelIDs() const;

  template <class... A>
  void logf(fmt::format_string<A...> format, A&&... args) {
    LogSink sink = logSink();
    if (!sink) return;
    sink(fmt::format(format, std::forward<A>(args)...));
  }
  void setStatusSafe(const std::string& status);

 private:
  class TaskGroup;

  LogSink logSink() const;
  std::shared_ptr<const Client> currentAPI() const;
  std::shared_ptr<const Client> newClient() const;
  void runConnection(const orv::Context& ctx, const std::string& origin, const std::string& token,
                     const std::vector<std::string>& ids);
  // Logout's part: a failed state goes back to offline.
  void forgetFailure();
  // Reports a state just stored: its status string to the status sink (unless `withStatus` is
  // false), then the state to the observers. Call with publishMu_ held and mu_ not held.
  void publish(const ConnectionState& state, bool withStatus = true);
  Time now() const;

  const ControllerOptions opts_;

  // Taken before mu_ by every change of the connection state and held until the change is
  // reported, so that reports keep the order of the changes. Never held across a network call.
  std::mutex publishMu_;

  mutable std::mutex mu_;  // guards the fields below; never held across network or sink calls
  std::shared_ptr<const Client> api_;
  std::string userEmail_;
  std::string tokenID_;
  std::string tokenPT_;  // the desktop token: memory only, never logged
  orv::CancelFunc runCancel_;
  ConnectionState connection_;  // running() exactly while runCancel_ is set

  mutable std::mutex sinkMu_;
  LogSink appendLog_;
  StatusSink setStatus_;

  // Shared with posted notifications and subscriptions, which may outlive the controller.
  std::shared_ptr<Observers> observers_;

  // Ends with the controller; background tasks watch it.
  orv::Context lifetime_;
  orv::CancelFunc endLifetime_;
  std::unique_ptr<TaskGroup> tasks_;
};

}  // namespace zl
