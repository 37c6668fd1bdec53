/*
 * Registers a set of tunnel definitions over a control session and carries incoming work
 * connections to their local services. Reload turns definitions into wrappers, and each wrapper's
 * timed check queues NewProxy through the manager's event handler, again after a delay if no
 * answer comes. The answer returns through StartProxy and moves the wrapper to running or to an
 * error phase that is retried later. Work connections are taken only in the running phase; each
 * gets its own coroutine, which dials the local address and copies both ways until one side ends.
 * The phase text in the wrapper's status is the state these steps share.
 */
#include "engine/proxy/proxy.h"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <string>

#include "engine/lib/pool.h"
#include "engine/transport/runtime.h"

namespace orv::proxy {

namespace {

// A copy starts with a small buffer, so that the many quiet connections a tunnel may hold
// stay cheap, and moves to a larger one each time a read fills it, so that a bulk transfer
// needs fewer reads, frames and wake-ups per byte. Where the source can wait for bytes
// without a system call (a yamux stream holds what has arrived), the buffer is taken only
// once there is something to read and given back after a read that did not fill it: a
// quiet connection then holds no copy buffer in that direction.
constexpr std::size_t kCopyBufferFirst = 4 * 1024;
constexpr std::size_t kCopyBufferMax = 64 * 1024;

// Runs until a read or write ends the copy, then closes both connections, which is what makes the
// opposite copy end as well. The references must stay valid until then; Join sees to that by
// awaiting both copies. `count` grows only once a whole chunk is written, so the part of a chunk
// that went out before a failed write is not counted.
asio::awaitable<void> CopyOneWay(Conn& src, Conn& dst, std::int64_t& count, std::vector<Error>& errors,
                                 inspect::ConnTap* tap, inspect::Direction dir) {
  const auto ex = co_await asio::this_coro::executor;
  const bool waitFirst = src.WaitsReadableCheaply();
  std::size_t size = kCopyBufferFirst;
  // Empty means no buffer is held; the next read takes one of the current `size`.
  std::optional<PooledBuffer> buf;
  Error err;
  for (;;) {
    if (waitFirst) {
      co_await src.WaitReadable();
      // A wait cut short by cancellation ends the copy, as a cancelled read does.
      if (Cancelled(co_await asio::this_coro::cancellation_state)) break;
    }
    if (!buf) buf.emplace(size);
    IoResult r = co_await src.ReadSome(asio::buffer(buf->data(), buf->size()));
    // Bytes are handled before the error, so data that arrives together with an end of stream is
    // still forwarded.
    if (r.n > 0) {
      if (tap) tap->Read(dir, std::span<const char>(buf->data(), r.n));
      IoResult w = co_await dst.Write(asio::buffer(buf->data(), r.n));
      // The capture parses the chunk once it is on its way: a write to a socket has handed
      // it to the kernel by now, and the peer handles it while this thread parses. Bytes
      // queued for an idle writer are let go out first; a busy writer sends them with the
      // rest of its batch after the parse anyway.
      if (tap && tap->Parses()) {
        if (!w.ec && dst.WriteWaitsAlone()) co_await asio::post(ex, asio::use_awaitable);
        tap->Forwarded(dir);
      }
      if (w.ec) {
        // An aborted operation is what the opposite copy's Close() causes here, so it counts as a
        // normal end and is not reported.
        if (w.ec != asio::error::operation_aborted) err = FromErrorCode(w.ec);
        break;
      }
      count += static_cast<std::int64_t>(r.n);
      // With full reads the size goes 4, 16, 64 KiB and stays there. It never shrinks within one
      // copy, so a buffer given back after a short read is taken again at the size reached.
      if (r.n == size && size < kCopyBufferMax) {
        size = std::min(size * 4, kCopyBufferMax);
        buf.reset();
      } else if (waitFirst && r.n < size) {
        buf.reset();
      }
    }
    if (r.ec) {
      if (!IsEOF(r.ec) && r.ec != asio::error::operation_aborted) err = FromErrorCode(r.ec);
      // Only a real end of stream is reported to the tap; a reset or a cancelled read is not.
      if (tap && IsEOF(r.ec)) tap->OnEof(dir);
      break;
    }
  }
  src.Close();
  dst.Close();
  if (err) errors.push_back(std::move(err));
}

// A colon in the host marks an IPv6 literal, which needs brackets to keep the port apart: "::1"
// and 80 give "[::1]:80", "localhost" and 80 give "localhost:80".
std::string HostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace

asio::awaitable<JoinResult> Join(Conn& a, Conn& b, inspect::ConnTap* tap) {
  using namespace asio::experimental::awaitable_operators;
  JoinResult r;
  // Both copies run interleaved and the await ends when both have returned. They share one error
  // list without a lock because they run on the same executor.
  co_await (CopyOneWay(a, b, r.aToB, r.errors, tap, inspect::Direction::kResponse) &&
            CopyOneWay(b, a, r.bToA, r.errors, tap, inspect::Direction::kRequest));
  // Closed after both copies have returned, so neither can still hand it a chunk.
  if (tap) tap->Close();
  co_return r;
}

asio::awaitable<Result<ConnPtr>> DialTcp(std::string host, int port, Clock::duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  // Built from the host as given, before the loopback default is filled in: an empty host with
  // port 8080 shows as ":8080" in errors.
  const std::string target = HostPort(host, port);
  std::string h = host.empty() ? "127.0.0.1" : host;
  std::vector<asio::ip::tcp::endpoint> eps;
  asio::error_code ec;
  // A literal address parses here and skips the resolver; a parse error just means the host is a
  // name to look up.
  auto addr = asio::ip::make_address(h, ec);
  if (!ec) {
    eps.emplace_back(addr, static_cast<unsigned short>(port));
  } else {
    asio::ip::tcp::resolver resolver(ex);
    // The lookup and the connect below are each given the full `timeout`.
    auto res = co_await WithTimeout(resolver.async_resolve(h, std::to_string(port), kAwaitTuple), timeout);
    if (!res) co_return Error::New("dial tcp " + target + ": i/o timeout");
    auto& [rec, results] = *res;
    if (rec) co_return Error::New("dial tcp " + target + ": " + rec.message());
    for (const auto& e : results) eps.push_back(e.endpoint());
  }
  asio::ip::tcp::socket socket(ex);
  // The endpoints are tried in turn until one connects, and a single timeout covers the whole
  // list.
  auto res = co_await WithTimeout(asio::async_connect(socket, eps, kAwaitTuple), timeout);
  if (!res) co_return Error::New("dial tcp " + target + ": i/o timeout");
  auto& [cec, ep] = *res;
  if (cec) co_return Error::New("dial tcp " + target + ": " + cec.message());
  // Sends small writes at once instead of holding them back to be merged. The result is not looked
  // at, so a socket that refuses the option is still used.
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  co_return ConnPtr(std::make_unique<TcpConn>(std::move(socket)));
}

asio::awaitable<void> GeneralTCPProxy::InWorkConn(ConnPtr conn, msg::StartWorkConn m) {
  const auto& base = cfg_->GetBaseConfig();
  xl_.Tracef("handle tcp work connection, use_encryption: %t, use_compression: %t", base.Transport.UseEncryption,
             base.Transport.UseCompression);
  // Encryption, compression, PROXY protocol headers and plugins are not
  // configured by this client; the work connection carries the raw bytes.
  auto local = co_await DialTcp(base.LocalIP, base.LocalPort, timings_.localDialTimeout);
  // This coroutine owns the work connection, so a failed dial closes it rather than leaving the
  // far end waiting for bytes.
  if (!local) {
    conn->Close();
    xl_.Errorf("connect to local service [%s:%d] error: %v", base.LocalIP, base.LocalPort, local.error());
    co_return;
  }
  ConnPtr localConn = std::move(local.value());
  xl_.Debugf("join connections, localConn(l[%s] r[%s]) workConn(l[%s] r[%s])", localConn->LocalAddress(),
             localConn->RemoteAddress(), conn->LocalAddress(), conn->RemoteAddress());
  std::unique_ptr<inspect::ConnTap> tap;
  // Without an inspector `tap` stays null and Join copies without reporting. A definition without
  // a "tunnel_id" entry is reported with an empty id.
  if (inspector_) {
    auto tunnelId = base.Metadatas.find("tunnel_id");
    tap = inspector_->OpenConnection(
        inspect::ConnectionInfo{base.Name, tunnelId != base.Metadatas.end() ? tunnelId->second : std::string(),
                                base.Type, inspect::JoinHostPort(m.SrcAddr, m.SrcPort)},
        base.Type == "http");
  }
  // Join takes plain references; both connections and the tap live in this frame, which stays
  // suspended until the join is over.
  JoinResult jr = co_await Join(*localConn, *conn, tap.get());
  xl_.Debugf("join connections closed");
  if (!jr.errors.empty()) xl_.Tracef("join connections errors: %v", jr.errors);
}

Wrapper::Wrapper(asio::any_io_executor ex, const log::Logger& runLogger,
                 std::shared_ptr<const config::ProxyConfigurer> cfg, EventHandler handler, Timings timings,
                 std::shared_ptr<inspect::Inspector> inspector)
    : ex_(std::move(ex)), handler_(std::move(handler)), timings_(timings), xl_(runLogger.Spawn()) {
  const auto& base = cfg->GetBaseConfig();
  status_.Name = base.Name;
  status_.Type = base.Type;
  status_.Phase = std::string(kPhaseNew);
  // Takes its share before `cfg` is moved into the runtime object below. CheckPass and Cfg()
  // dereference it without a null check.
  status_.Cfg = cfg;
  xl_.AppendPrefix(base.Name);
  // tcp, http, https, stcp and tcpmux share the plain forwarding runtime; the
  // other kinds are never configured by this client and forward the same way.
  pxy_ = std::make_unique<GeneralTCPProxy>(std::move(cfg), xl_, timings_, std::move(inspector));
}

void Wrapper::SetPhase(std::string_view phase) { status_.Phase = std::string(phase); }

// Needs a wrapper already owned by a shared_ptr, so it cannot run from the constructor. `self` is
// a parameter and not a capture because the temporary lambda is gone while the coroutine runs; it
// keeps the wrapper alive until CheckLoop returns, even after the manager has dropped it.
void Wrapper::Start() {
  asio::co_spawn(
      ex_,
      [](std::shared_ptr<Wrapper> self) -> asio::awaitable<void> { co_await self->CheckLoop(); }(shared_from_this()),
      asio::detached);
}

asio::awaitable<void> Wrapper::CheckLoop() {
  while (!closed_) {
    CheckPass();
    co_await wake_.WaitUntil(Clock::now() + timings_.statusCheckInterval);
  }
}

void Wrapper::CheckPass() {
  const auto now = timings_.Now();
  const auto& phase = status_.Phase;
  // The delays are checked only on a pass, so they round up to the next one: with the default 3 s
  // interval and 20 s resend delay, passes at 18 s and 21 s after a send mean the resend goes out
  // at 21 s. A running or closed proxy matches nothing here.
  if (phase == kPhaseNew || phase == kPhaseCheckFailed ||
      (phase == kPhaseWaitStart && now > lastSendStartMsg_ + timings_.resendAfter) ||
      (phase == kPhaseStartErr && now > lastStartErr_ + timings_.retryAfterError)) {
    // Logged before SetPhase because `phase` refers to status_.Phase and would already show the
    // new value afterwards.
    xl_.Tracef("change status from [%s] to [%s]", phase, kPhaseWaitStart);
    SetPhase(kPhaseWaitStart);
    msg::NewProxy m;
    status_.Cfg->MarshalToMsg(m);
    // Set whether or not the message gets queued: the handler's result is ignored, and a lost
    // message is sent again after `resendAfter`.
    lastSendStartMsg_ = now;
    (void)handler_(StartProxyPayload{std::move(m)});
  }
}

// `closed_` is set before the wake-up, so the check loop sees it when it resumes and ends without
// another pass. The closed phase also makes SetRunningStatus turn away an answer that arrives
// late.
void Wrapper::Stop() {
  closed_ = true;
  wake_.NotifyAll();
  pxy_->Close();
  SetPhase(kPhaseClosed);
  msg::CloseProxy m;
  m.ProxyName = status_.Name;
  (void)handler_(CloseProxyPayload{std::move(m)});
}

Error Wrapper::SetRunningStatus(const std::string& remoteAddr, const std::string& errText) {
  // Answers count only while one is awaited; a late or repeated one gets an error and changes
  // nothing.
  if (status_.Phase != kPhaseWaitStart) return Error::New("status not wait start, ignore start message");
  status_.RemoteAddr = remoteAddr;
  if (!errText.empty()) {
    SetPhase(kPhaseStartErr);
    status_.Err = errText;
    // Starts the `retryAfterError` delay, after which CheckPass registers again.
    lastStartErr_ = timings_.Now();
    return Error::New(errText);
  }
  // The server has accepted by now, so a runtime that fails to start must withdraw the
  // registration with CloseProxy before going the same way as a refusal.
  if (Error err = pxy_->Run()) {
    msg::CloseProxy m;
    m.ProxyName = status_.Name;
    (void)handler_(CloseProxyPayload{std::move(m)});
    SetPhase(kPhaseStartErr);
    status_.Err = err.Text();
    lastStartErr_ = timings_.Now();
    return err;
  }
  SetPhase(kPhaseRunning);
  // Drops the text left by an earlier failed attempt.
  status_.Err.clear();
  return {};
}

void Wrapper::InWorkConn(ConnPtr conn, msg::StartWorkConn m) {
  if (status_.Phase != kPhaseRunning || closed_) {
    conn->Close();
    return;
  }
  xl_.Debugf("start a new work connection, localAddr: %s remoteAddr: %s", conn->LocalAddress(), conn->RemoteAddress());
  // `self` keeps the wrapper and its runtime object alive for the whole connection, even if Reload
  // removes the proxy meanwhile.
  asio::co_spawn(
      ex_,
      [](std::shared_ptr<Wrapper> self, ConnPtr c, msg::StartWorkConn sm) -> asio::awaitable<void> {
        co_await self->pxy_->InWorkConn(std::move(c), std::move(sm));
      }(shared_from_this(), std::move(conn), std::move(m)),
      asio::detached);
}

// The transporter is held by reference and must outlive the manager, since the destructor still
// queues CloseProxy messages through it.
Manager::Manager(asio::any_io_executor ex, MessageTransporter& transporter, const log::Logger& runLogger,
                 Timings timings, std::shared_ptr<inspect::Inspector> inspector)
    : ex_(std::move(ex)),
      transporter_(transporter),
      xl_(runLogger),
      timings_(timings),
      inspector_(std::move(inspector)) {}

Manager::~Manager() { Close(); }

// Removes first and adds second. A changed definition goes through both steps, so its CloseProxy
// is queued before the NewProxy of the wrapper that replaces it; an equal one keeps its wrapper,
// phase and connections.
void Manager::Reload(const std::vector<std::shared_ptr<const config::ProxyConfigurer>>& definitions) {
  std::map<std::string, std::shared_ptr<const config::ProxyConfigurer>> index;
  for (const auto& d : definitions) index[d->GetBaseConfig().Name] = d;

  std::vector<std::string> removed;
  for (auto it = proxies_.begin(); it != proxies_.end();) {
    auto found = index.find(it->first);
    if (found == index.end() || !it->second->Cfg().Equals(*found->second)) {
      // Holds a share across the erase, which could otherwise destroy the wrapper before Stop().
      auto w = it->second;
      it = proxies_.erase(it);
      w->Stop();
      removed.push_back(w->GetStatus().Name);
    } else {
      ++it;
    }
  }
  if (!removed.empty()) xl_.Infof("proxy removed: %s", removed);

  std::vector<std::string> added;
  for (const auto& d : definitions) {
    const std::string& name = d->GetBaseConfig().Name;
    if (proxies_.contains(name)) continue;
    // The handler captures the manager by plain pointer. That holds because wrappers are stopped
    // before the manager goes away, and a stopped wrapper's loop ends without calling it again.
    auto w = std::make_shared<Wrapper>(
        ex_, xl_, d, [this](EventPayload p) { return HandleEvent(std::move(p)); }, timings_, inspector_);
    proxies_[name] = w;
    added.push_back(name);
    w->Start();
  }
  if (!added.empty()) xl_.Infof("proxy added: %s", added);
}

Error Manager::StartProxy(const std::string& name, const std::string& remoteAddr, const std::string& errText) {
  auto it = proxies_.find(name);
  if (it == proxies_.end()) return Error::New("proxy [" + name + "] not found");
  return it->second->SetRunningStatus(remoteAddr, errText);
}

void Manager::HandleWorkConn(const std::string& name, ConnPtr conn, msg::StartWorkConn m) {
  auto it = proxies_.find(name);
  // The name may have been removed by a Reload while the connection was on its way; it is closed
  // because nobody else would take it.
  if (it == proxies_.end()) {
    conn->Close();
    return;
  }
  it->second->InWorkConn(std::move(conn), std::move(m));
}

Error Manager::HandleEvent(EventPayload payload) {
  return std::visit(
      [this](auto& p) -> Error {
        using P = std::decay_t<decltype(p)>;
        // Whatever is not a start payload is sent as a close, so a new kind of payload needs its
        // own branch here.
        if constexpr (std::is_same_v<P, StartProxyPayload>) {
          return transporter_.Send(std::move(p.NewProxyMsg));
        } else {
          return transporter_.Send(std::move(p.CloseProxyMsg));
        }
      },
      payload);
}

void Manager::Close() {
  // The map is emptied before the wrappers are stopped, so a second call, such as the destructor's
  // after an explicit Close(), finds nothing to stop.
  auto proxies = std::move(proxies_);
  proxies_.clear();
  for (auto& [name, w] : proxies) w->Stop();
}

// Returns copies, ordered by name as the map keeps them; later phase changes do not show in them.
std::vector<WorkingStatus> Manager::GetAllProxyStatus() const {
  std::vector<WorkingStatus> out;
  for (const auto& [name, w] : proxies_) out.push_back(w->GetStatus());
  return out;
}

}  // namespace orv::proxy
