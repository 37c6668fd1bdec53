/*
 * Keeps the account session and at most one tunnel connection, and runs the slow work of
 * connecting and access polling on background threads. Login stores a minted token, Connect copies
 * it into a task that shakes hands and then runs the engine, and Disconnect cancels that task and
 * waits for it for a limited time. `mu_` guards the session and connection fields and is released
 * before network calls. Each change of the connection state is made and published under
 * `publishMu_`, taken before `mu_`, so that changes go out in the order they were made.
 */
#include "core/controller/controller.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <ctime>
#include <list>
#include <optional>
#include <thread>
#include <utility>

#include "base/text.h"

namespace zl {
namespace {

using namespace std::chrono_literals;

orv::Result<std::string> SystemHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The buffer is zeroed and its last byte is never offered to gethostname, so the text is
  // terminated even when the name fills the rest.
  if (gethostname(buf, sizeof buf - 1) != 0) return orv::Error::New("gethostname failed");
  return std::string(buf);
}

std::tm LocalTm(const Time& t) {
  std::time_t secs = static_cast<std::time_t>(t.UnixSeconds());
  std::tm tm{};
  // localtime_r writes into the caller's struct, so background tasks and other threads do not
  // share a result buffer.
  localtime_r(&secs, &tm);
  return tm;
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t Utf8Length(std::string_view s) {
  // `s` must not be empty, since its first byte is read without a check; `cont` does its own
  // bounds check for the later ones.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong forms.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

orv::Error QuotaTextError(const char* what, const std::string& raw) {
  return orv::Error::New(fmt::format("invalid tunnel {} {}", what, orv::Quote(raw)));
}

// Parses both quota counts of an account record.
orv::Error ParseQuota(const Me& me, std::int64_t& limit, std::int64_t& used) {
  // The outputs are written only after both texts have parsed, so an error leaves them as they
  // were. Zero is accepted, negative counts are not.
  auto l = parseDecimal(me.TunnelLimit);
  if (!l || *l < 0) return QuotaTextError("limit", me.TunnelLimit);
  auto u = parseDecimal(me.TunnelUsed);
  if (!u || *u < 0) return QuotaTextError("used", me.TunnelUsed);
  limit = *l;
  used = *u;
  return {};
}

}  // namespace

std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out.push_back(keep ? c : '-');
    // Stepping by whole characters gives one dash per character, not per byte: "Büro PC" becomes
    // "B-ro-PC". An invalid byte counts as one character, which also keeps the loop moving.
    std::size_t n = Utf8Length(text.substr(i));
    i += n == 0 ? 1 : n;
  }
  return out;
}

std::string localRFC3339(const Time& t) {
  std::tm tm = LocalTm(t);
  // tm_gmtoff is in seconds and FromUnix wants minutes, so 7200 becomes 120 and is written
  // "+02:00". Passing 0 nanoseconds drops the fraction.
  return Time::FromUnix(t.UnixSeconds(), 0, static_cast<int>(tm.tm_gmtoff / 60)).Format();
}

// Background tasks of the controller; joined when it goes away.
class Controller::TaskGroup {
 public:
  ~TaskGroup() { JoinAll(); }

  // Finished threads are reaped on each call, so the list does not keep growing over a long run.
  void Spawn(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    Reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back({std::thread([fn = std::move(fn), done] {
                        fn();
                        // Set as the task's last step, so when Reap sees it, the join waits only
                        // for the thread to exit.
                        done->store(true);
                      }),
                      done});
  }

  void JoinAll() {
    std::list<Task> all;
    {
      std::lock_guard lock(mu_);
      // The list is moved out so that the joins run without `mu_`. A task must not call this
      // itself, because it would be joining its own thread.
      all.swap(tasks_);
    }
    for (auto& t : all) t.thread.join();
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // The caller holds `mu_`.
  void Reap() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  std::list<Task> tasks_;
};

// The registered connection observers.
class Controller::Observers {
 public:
  std::uint64_t Add(ConnectionObserver fn) {
    std::lock_guard lock(mu_);
    // IDs start at 1, which leaves 0 free to mean "no registration" in Subscription.
    const std::uint64_t id = ++lastID_;
    entries_.push_back({id, std::make_shared<const ConnectionObserver>(std::move(fn))});
    return id;
  }

  void Remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
  }

  // Calls every observer registered now, outside the lock (an observer may subscribe or
  // unsubscribe); one removed by an earlier observer of the same change is skipped.
  void Notify(const ConnectionState& state) {
    std::vector<Entry> now;
    {
      std::lock_guard lock(mu_);
      // The copy shares each function through its shared_ptr, so an observer that unsubscribes
      // itself during its call does not destroy the function being run.
      now = entries_;
    }
    for (const Entry& e : now) {
      // registered() takes and releases the lock for each entry, so nothing is held during the
      // call and Remove does not wait for a call already under way.
      if (registered(e.id)) (*e.fn)(state);
    }
  }

 private:
  struct Entry {
    std::uint64_t id;
    std::shared_ptr<const ConnectionObserver> fn;
  };

  bool registered(std::uint64_t id) {
    std::lock_guard lock(mu_);
    return std::any_of(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
  }

  std::mutex mu_;
  std::uint64_t lastID_ = 0;
  std::vector<Entry> entries_;
};

// The moved-from handle is left with no observers and ID 0, so resetting it later does nothing.
Controller::Subscription::Subscription(Subscription&& other) noexcept
    : observers_(std::move(other.observers_)), id_(std::exchange(other.id_, 0)) {}

Controller::Subscription& Controller::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // Drops the registration held so far; overwriting the ID first would leave that observer
    // registered with no handle to remove it.
    reset();
    observers_ = std::move(other.observers_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Controller::Subscription::reset() {
  // The lock fails once the observer list is gone, so a subscription may outlive the controller. A
  // second reset finds nothing to do.
  if (auto observers = observers_.lock()) observers->Remove(id_);
  observers_.reset();
  id_ = 0;
}

Controller::Controller(ControllerOptions opts)
    : opts_(std::move(opts)), observers_(std::make_shared<Observers>()), tasks_(std::make_unique<TaskGroup>()) {
  api_ = newClient();
  // A context that lasts as long as the controller; the destructor ends it, and polling tasks hook
  // their own stop to it.
  auto [ctx, cancel] = orv::Context::WithCancel(orv::Context::Background());
  lifetime_ = ctx;
  endLifetime_ = cancel;
}

// Both kinds of task are told to stop before the join, which would otherwise wait for work that
// nobody ended. The join must run without `mu_`, because a connection task takes that mutex to
// record its end.
Controller::~Controller() {
  endLifetime_();
  orv::CancelFunc run;
  {
    std::lock_guard lock(mu_);
    run = runCancel_;
  }
  if (run) run();
  tasks_->JoinAll();
}

std::shared_ptr<const Client> Controller::newClient() const {
  return std::make_shared<const Client>(opts_.apiURL, opts_.caFile, opts_.requestTimeout);
}

// Callers get their own reference, so a request in progress keeps its client even if Logout
// replaces `api_` meanwhile.
std::shared_ptr<const Client> Controller::currentAPI() const {
  std::lock_guard lock(mu_);
  return api_;
}

std::shared_ptr<const Client> Controller::API() const { return currentAPI(); }

Time Controller::now() const { return opts_.now ? opts_.now() : Time::Now(); }

void Controller::SetLogSink(LogSink sink) {
  std::lock_guard lock(sinkMu_);
  appendLog_ = std::move(sink);
}

void Controller::SetStatusSink(StatusSink sink) {
  std::lock_guard lock(sinkMu_);
  setStatus_ = std::move(sink);
}

LogSink Controller::logSink() const {
  // The sinks have their own mutex, so reading one never contends for `mu_`. The copy is returned
  // so that the caller can run it with the lock released.
  std::lock_guard lock(sinkMu_);
  return appendLog_;
}

ConnectionState Controller::Connection() const {
  std::lock_guard lock(mu_);
  return connection_;
}

Controller::Subscription Controller::ObserveConnection(ConnectionObserver observer) {
  return Subscription(observers_, observers_->Add(std::move(observer)));
}

// Callers hold `publishMu_` but not `mu_`. The status sink runs first, on the calling thread;
// observers run there too without a platform, and are otherwise posted to the UI.
void Controller::publish(const ConnectionState& state, bool withStatus) {
  if (withStatus) setStatusSafe(statusString(state));
  if (!opts_.platform) {
    observers_->Notify(state);
    return;
  }
  // The closure holds the observer list and a copy of the state rather than `this`, so it does not
  // need the controller to exist when it runs.
  opts_.platform->PostToUi([observers = observers_, state] { observers->Notify(state); });
}

void Controller::setStatusSafe(const std::string& status) {
  StatusSink sink;
  {
    std::lock_guard lock(sinkMu_);
    sink = setStatus_;
  }
  if (sink) sink(status);
}

// Blocks through several requests that cannot be cancelled. The session fields are written
// together at the very end, so a failure at any step leaves their previous values. Once the server
// login has succeeded, each later failure logs out again so that no half-finished session stays
// open.
orv::Error Controller::Login(const std::string& email, const std::string& password) {
  auto api = currentAPI();
  const orv::Context bg = orv::Context::Background();
  if (auto err = api->Login(bg, email, password)) return err;

  std::string host;
  if (opts_.hostName) {
    // When this callback is set and fails, the system's name is not tried; the label then uses
    // "unknown".
    auto h = opts_.hostName();
    if (h) host = *h;
  } else if (auto h = SystemHostName()) {
    host = *h;
  }

  auto me = api->CurrentUser(bg);
  if (!me) {
    (void)api->Logout(bg);
    return orv::errorf("load account quota: {}", me.error());
  }
  std::int64_t limit = 0, used = 0;
  // The counts are not kept here; parsing them makes an unreadable quota fail the login before a
  // token is minted.
  if (auto err = ParseQuota(*me, limit, used)) {
    (void)api->Logout(bg);
    return err;
  }

  // A host called "my pc" gives "desktop-my-pc-" followed by the local time with its offset.
  std::string label = fmt::format("desktop-{}-{}", sanitize(host.empty() ? "unknown" : host), localRFC3339(now()));
  auto token = api->CreateToken(bg, label);
  if (!token) {
    (void)api->Logout(bg);
    return orv::errorf("mint desktop token: {}", token.error());
  }

  std::lock_guard lock(mu_);
  userEmail_ = me->Email;
  tokenID_ = token->ID;
  tokenPT_ = token->Plaintext;
  return {};
}

// The connection goes first, then the token, then the session through which the token is deleted.
// Server errors are only logged: the local credentials are cleared whatever the server answers.
void Controller::Logout() {
  Disconnect();
  forgetFailure();
  // One time limit covers both requests, so a slow token deletion leaves less time for the session
  // logout.
  auto [ctx, cancel] = orv::Context::WithTimeout(orv::Context::Background(), opts_.logoutTimeout);
  std::shared_ptr<const Client> api;
  std::string tokenID;
  {
    std::lock_guard lock(mu_);
    api = api_;
    tokenID = tokenID_;
  }
  if (!tokenID.empty()) {
    if (auto err = api->DeleteToken(ctx, tokenID)) logf("[logout] revoke token: {}", err);
  }
  if (auto err = api->Logout(ctx)) logf("[logout] server: {}", err);
  auto fresh = newClient();
  {
    std::lock_guard lock(mu_);
    userEmail_.clear();
    tokenID_.clear();
    tokenPT_.clear();
    // The next login starts with a new client instead of the one used by the ended session.
    api_ = std::move(fresh);
  }
  cancel();
}

void Controller::forgetFailure() {
  std::lock_guard publishing(publishMu_);
  ConnectionState now;
  {
    std::lock_guard lock(mu_);
    // Only a recorded failure is reset to offline. In the other phases nothing changes and nothing
    // is published.
    if (connection_.phase != ConnectionPhase::failed) return;
    connection_ = ConnectionState{};
    now = connection_;
  }
  publish(now, /*withStatus=*/false);  // its status string is "disconnected" already
}

// On failure only `err` is filled in; the account and its counts keep their defaults.
quotaResult Controller::AccountQuota() {
  quotaResult out;
  auto me = currentAPI()->CurrentUser(orv::Context::Background());
  if (!me) {
    out.err = me.error();
    return out;
  }
  std::int64_t limit = 0, used = 0;
  if (auto err = ParseQuota(*me, limit, used)) {
    out.err = err;
    return out;
  }
  out.me = std::move(*me);
  out.limit = limit;
  out.used = used;
  return out;
}

// Calls `onActive` at most once. The returned context ends when polling is over, whether access
// was granted or the task was stopped; with a platform it can end before the posted `onActive` has
// run.
orv::Context Controller::StartAccessPolling(const orv::Context& ctx, std::chrono::milliseconds interval,
                                            std::function<void()> onActive) {
  auto [local, stop] = orv::Context::WithCancel(ctx);
  auto [ended, markEnded] = orv::Context::WithCancel(orv::Context::Background());
  tasks_->Spawn([this, local = local, stop = stop, markEnded = markEnded, interval, onActive = std::move(onActive)] {
    // The task also ends with the controller.
    orv::Registration reg = lifetime_.OnDone([stop] { stop(); });
    // Checks are scheduled from the planned time, not from the end of the last check, and the
    // first comes one interval after the start. With a 5 s interval, a check that takes 2 s is
    // followed by a wait of 3 s.
    auto next = orv::Clock::now();
    for (;;) {
      next += interval;
      auto wait = next - orv::Clock::now();
      // With a 5 s interval, a check begun at 5 s that ends at 12 s has missed the tick at 10 s:
      // the wait of -2 s becomes 0 and the schedule restarts from 12 s.
      if (wait < orv::Clock::duration::zero()) {
        wait = orv::Clock::duration::zero();
        next = orv::Clock::now();  // a slow check skips the ticks it missed
      }
      if (local.WaitFor(wait)) break;
      // This request does not take `local`, so a stop that arrives during it is acted on only
      // after it returns.
      quotaResult quota = AccountQuota();
      auto verification = currentAPI()->VerificationStatus(local);
      creationPermission p = resolveCreationPermission(quota.me, quota.limit, quota.used, quota.err,
                                                       verification ? *verification : Verification{},
                                                       verification.error(), opts_.supportEmail);
      // Having no free slots ends the polling just as full access does; any other status leads to
      // another round.
      if (p.status == createAccessNoSlots || p.status == createAccessAllowed) {
        if (onActive) {
          if (opts_.platform) {
            opts_.platform->PostToUi(onActive);
          } else {
            onActive();
          }
        }
        break;
      }
    }
    stop();
    markEnded();
  });
  return ended;
}

// Tells only whether a token is held locally; the server is not asked.
bool Controller::IsLoggedIn() const {
  std::lock_guard lock(mu_);
  return !tokenPT_.empty();
}

std::string Controller::UserEmail() const {
  std::lock_guard lock(mu_);
  return userEmail_;
}

orv::Result<std::vector<Tunnel>> Controller::ListTunnels() {
  return currentAPI()->ListTunnels(orv::Context::Background());
}

orv::Result<Tunnel> Controller::CreateTunnel(const std::string& type, const std::string& name,
                                             const std::string& subdomain, const std::string& localAddr) {
  return currentAPI()->CreateTunnel(orv::Context::Background(), type, name, subdomain, localAddr);
}

orv::Error Controller::DeleteTunnel(const std::string& id) {
  return currentAPI()->DeleteTunnel(orv::Context::Background(), id);
}

orv::Result<Verification> Controller::VerificationStatus() {
  return currentAPI()->VerificationStatus(orv::Context::Background());
}

void Controller::openDashboard(const std::string& path) {
  // Trailing slashes are dropped so that a path with a leading slash is joined by exactly one.
  std::string base = opts_.apiURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string address = base + path;
  CURLU* u = curl_url();
  // The URL handle serves only to check that the address parses. The flag lets through schemes
  // that libcurl itself does not support. An address that fails becomes the empty string.
  bool ok = u != nullptr && curl_url_set(u, CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  if (u) curl_url_cleanup(u);
  if (!ok) address.clear();
  if (!opts_.platform) return;
  if (auto err = opts_.platform->OpenURL(address)) logf("[account] open browser: {}", err);
}

void Controller::Connect(const std::vector<std::string>& tunnelIDs) {
  std::string origin, token;
  orv::Context ctx;
  {
    std::lock_guard publishing(publishMu_);
    ConnectionState now;
    {
      std::lock_guard lock(mu_);
      // A set `runCancel_` is the mark of an existing connection task, so a second call is ignored
      // without an error, even while the first is still connecting or shutting down.
      if (runCancel_) return;
      auto [c, cancel] = orv::Context::WithCancel(orv::Context::Background());
      ctx = c;
      runCancel_ = cancel;
      connection_ = ConnectionState{};
      connection_.phase = ConnectionPhase::connecting;
      connection_.tunnelIDs = tunnelIDs;
      now = connection_;
      origin = opts_.apiURL;
      // Origin and token are copied under the lock, so a later Logout does not change what the
      // task works with.
      token = tokenPT_;
    }
    // Published before the task is spawned, so "connecting" is always announced ahead of the
    // task's own changes.
    publish(now);
  }
  // The task uses `this`, which stays valid because the destructor joins the group.
  tasks_->Spawn([this, ctx, origin = std::move(origin), token = std::move(token), ids = tunnelIDs] {
    runConnection(ctx, origin, token, ids);
  });
}

void Controller::runConnection(const orv::Context& ctx, const std::string& origin, const std::string& token,
                               const std::vector<std::string>& ids) {
  std::tm tm = LocalTm(now());
  logf("[{:02d}:{:02d}:{:02d}] handshaking {}", tm.tm_hour, tm.tm_min, tm.tm_sec, origin);
  // The handshake is not given `ctx`; a Disconnect during it takes effect once it has returned and
  // the engine receives the cancelled context.
  auto reply = Handshake(origin, token, ids, HandshakeOptions{opts_.caFile, opts_.handshakeTimeout});
  std::optional<std::string> failure;  // the error's text when the connection failed
  if (!reply) {
    logf("[handshake error] {}", reply.error());
    failure = reply.error().Text();
  } else {
    logf("[handshake ok] server={} proxies={}", reply->ServerAddr, reply->Proxies.size());
    {
      // This scope releases `publishMu_` before the engine starts. The engine runs for the life of
      // the connection, and holding the mutex that long would block other state changes.
      std::lock_guard publishing(publishMu_);
      ConnectionState now;
      {
        std::lock_guard lock(mu_);
        connection_.phase = ConnectionPhase::online;
        connection_.activeCount = static_cast<std::int64_t>(reply->Proxies.size());
        now = connection_;
      }
      publish(now);
    }
    orv::Error err = opts_.runEngine ? opts_.runEngine(ctx, *reply) : orv::Error::New(std::string(kNoEngine));
    // A cancelled run is the normal result of Disconnect, so it leaves `failure` unset and the
    // final phase is offline, as for a run without an error.
    if (!err || err.Is(orv::ErrCanceled())) {
      logf("[shutdown] orv client exited cleanly");
    } else {
      logf("[run error] {}", err);
      failure = err.Text();
    }
  }
  std::lock_guard publishing(publishMu_);
  ConnectionState now;
  {
    std::lock_guard lock(mu_);
    // Cleared in the same locked step as the state, so no reader sees a finished task with its old
    // phase or tunnel IDs. A Connect that arrives now waits for `publishMu_`, and its "connecting"
    // follows this final state.
    runCancel_ = {};
    connection_ = ConnectionState{};
    if (failure) {
      connection_.phase = ConnectionPhase::failed;
      connection_.lastError = std::string(orv::TrimSpace(*failure));
    }
    now = connection_;
  }
  publish(now);
}

// Returns at once when there is no connection task. Otherwise it blocks the caller until the task
// has cleared `runCancel_` or `disconnectWait` has passed. After a timeout the task may still be
// running, and Connect stays without effect until it ends.
void Controller::Disconnect() {
  orv::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = runCancel_;
  }
  if (!cancel) return;
  logf("[disconnect] cancelling…");
  // Called on a copy with `mu_` released, because the ending task needs that mutex to record its
  // final state.
  cancel();
  auto until = orv::Clock::now() + opts_.disconnectWait;
  while (orv::Clock::now() < until) {
    {
      std::lock_guard lock(mu_);
      if (!runCancel_) return;
    }
    std::this_thread::sleep_for(50ms);
  }
}

bool Controller::IsConnected() const {
  std::lock_guard lock(mu_);
  // True from the moment Connect accepts a request, so it includes the handshake and a shutdown in
  // progress, not only the online phase.
  return static_cast<bool>(runCancel_);
}

std::vector<std::string> Controller::ActiveTunnelIDs() const {
  std::lock_guard lock(mu_);
  // These are the IDs that were asked for, not the proxies the server granted; the list is empty
  // once the task has ended.
  return connection_.tunnelIDs;
}

}  // namespace zl
