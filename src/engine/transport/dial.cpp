/*
 * Dials TCP connections and builds them up, step by step, into what the caller asked for.
 * DialContext() applies the options, runs the before-hooks, resolves the host, connects, and
 * passes the connection through the after-hooks in order of priority. Each after-hook takes
 * ownership of the connection and returns it, or a wrapper around it, for the next one. The proxy
 * handshakes and TLS are such hooks; before-hooks leave data for them in DialState::store.
 * SystemLookup() blocks a thread of its own and posts the answer back to the dial's executor.
 */
#include "engine/transport/dial.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "engine/transport/runtime.h"

namespace orv {

namespace {
// WithProxyAuth() stores under this key and ProxyStep() reads it back; both must use the same
// value type, ProxyAuth.
constexpr const char* kProxyAuthKey = "proxy_auth";

std::string Base64(const std::string& in) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
  // appends. Five bytes need 4 * 2 + 1 = 9; the call returns 8, and the resize drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}
}  // namespace

// Options run in the order given when the dial starts, so of two that set the same field the later
// wins, while hooks add up.
DialOption WithProtocol(std::string protocol) {
  return [p = std::move(protocol)](DialOptions& o) { o.protocol = p; };
}
DialOption WithTimeout(Clock::duration timeout) {
  return [timeout](DialOptions& o) { o.timeout = timeout; };
}
DialOption WithKeepAlive(Clock::duration period) {
  return [period](DialOptions& o) { o.keep_alive = period; };
}
DialOption WithLocalAddr(std::string laddr) {
  return [l = std::move(laddr)](DialOptions& o) { o.laddr = l; };
}
DialOption WithProxy(std::string type, std::string address) {
  return [t = std::move(type), a = std::move(address)](DialOptions& o) {
    o.proxy_type = t;
    o.proxy_address = a;
  };
}
DialOption WithProxyAuth(ProxyAuth auth) {
  // Takes the detour through a before-hook because DialState does not exist yet when options are
  // applied.
  return [auth](DialOptions& o) { o.before_hooks.push_back([auth](DialState& d) { d.store[kProxyAuthKey] = auth; }); };
}
DialOption WithBeforeHook(BeforeHook hook) {
  return [h = std::move(hook)](DialOptions& o) { o.before_hooks.push_back(h); };
}
DialOption WithAfterHook(AfterHook hook) {
  return [h = std::move(hook)](DialOptions& o) { o.after_hooks.push_back(h); };
}
DialOption WithResolver(Resolver resolver) {
  return [r = std::move(resolver)](DialOptions& o) { o.resolver = r; };
}

namespace {

// Lets look-up threads hand their answers to one execution context until it
// shuts down. The thread of a look-up that answers later drops the answer
// itself, so destroying an io_context never waits for a look-up.
class LookupGate : public asio::execution_context::service {
 public:
  // Asio keeps one service per context under this id, so all look-ups started on a context share
  // one State.
  static asio::execution_context::id id;  // NOLINT: Asio's service key
  // Held by shared_ptr on both sides: a detached look-up thread may still lock it after the
  // service is gone.
  struct State {
    std::mutex mu;
    bool open = true;
  };
  explicit LookupGate(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), state_(std::make_shared<State>()) {}
  std::shared_ptr<State> state() const { return state_; }

 private:
  // Runs when the execution context shuts down. Taking the lock waits for an Answer() that is just
  // posting, and each later one finds the gate closed, so nothing is posted to a context that no
  // longer exists.
  void shutdown() override {
    std::lock_guard lock(state_->mu);
    state_->open = false;
  }
  std::shared_ptr<State> state_;
};
asio::execution_context::id LookupGate::id;

// getaddrinfo on the calling thread.
Result<Endpoints> LookupNow(const std::string& host, const std::string& port) {
  // A context of its own gives the resolver something to live on; it is not run, since the resolve
  // below is synchronous.
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  asio::error_code ec;
  auto results = resolver.resolve(host, port, ec);
  if (ec) return FromErrorCode(ec);
  Endpoints eps;
  for (const auto& e : results) eps.push_back(e.endpoint());
  return eps;
}

}  // namespace

void SystemLookup(const asio::any_io_executor& ex, std::string host, std::string port, LookupDone done) {
  // Shared by the thread and the caller, so that `done` is still at hand when the thread cannot be
  // started.
  struct Job {
    asio::any_io_executor ex;
    std::shared_ptr<LookupGate::State> gate;
    std::string host, port;
    LookupDone done;
    // Posts while holding the lock, so the context cannot shut down between the check and the
    // post. `done` is moved out, which makes this good for one call per job.
    void Answer(Result<Endpoints> r) {
      std::lock_guard lock(gate->mu);
      if (!gate->open) return;
      asio::post(ex, [r = std::move(r), d = std::move(done)]() mutable { d(std::move(r)); });
    }
  };
  auto& ctx = asio::query(ex, asio::execution::context_as<asio::execution_context&>);
  auto job = std::make_shared<Job>(
      Job{ex, asio::use_service<LookupGate>(ctx).state(), std::move(host), std::move(port), std::move(done)});
  // Starting a thread can throw when the system is out of them. That failure takes the same posted
  // path as an answer, so `done` does not run inside this call.
  try {
    std::thread([job] { job->Answer(LookupNow(job->host, job->port)); }).detach();
  } catch (const std::system_error& e) {
    job->Answer(errorf("no thread for the name look-up: {}", e.what()));
  }
}

AfterHook TLSStep(std::shared_ptr<TLSConfig> cfg, std::uint64_t priority) {
  // Only wraps the connection; no handshake is awaited here. The TlsConn owns what it wraps, so
  // closing or dropping it takes care of the layers below.
  return AfterHook{priority, [cfg](DialState&, ConnPtr c, const std::string&) -> asio::awaitable<Result<ConnPtr>> {
                     co_return ConnPtr(std::make_unique<TlsConn>(std::move(c), cfg));
                   }};
}

DialOption WithTLSConfig(std::shared_ptr<TLSConfig> cfg) {
  return WithAfterHook(TLSStep(std::move(cfg), kHighestPriority));
}

// Takes the host without brackets: "::1" and 7000 give "[::1]:7000", which SplitHostPort() undoes.
std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool SplitHostPort(const std::string& addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    // The "]" must be followed directly by ":". For "[::1]:80" close is 4, the host is the 3
    // characters from index 1 and the port starts at index 6.
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
    return true;
  }
  auto colon = addr.rfind(':');
  // Without brackets exactly one colon is allowed, as "::1:80" could be split in more than one
  // way. A false return leaves host and port untouched.
  if (colon == std::string::npos || addr.find(':') != colon) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  return true;
}

asio::awaitable<Error> HttpConnect(Conn& conn, const std::string& target, const ProxyAuth& auth) {
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nUser-Agent: Mozilla/5.0\r\n";
  if (auth.enable) req += "Proxy-Authorization: Basic " + Base64(auth.username + ":" + auth.password) + "\r\n";
  req += "\r\n";
  auto w = co_await conn.Write(asio::buffer(req));
  if (w.ec) co_return FromErrorCode(w.ec);
  // Read the head one byte at a time so that nothing after it is consumed.
  std::string head;
  // Asks before each read whether the head is complete, or already malformed, so the loop stops
  // right at its last byte. What follows belongs to the tunnel and has to stay in the connection
  // for the next hook.
  for (;;) {
    auto complete = ConnectResponseHeadComplete(head);
    if (!complete) co_return complete.error();
    if (*complete) break;
    char c;
    auto r = co_await conn.ReadSome(asio::buffer(&c, 1));
    if (r.ec) co_return FromErrorCode(r.ec);
    head.push_back(c);
  }
  auto status = ParseConnectResponse(head);
  if (!status) co_return status.error();
  if (*status != 200) co_return errorf("DialTcpByHttpProxy error, StatusCode [{}]", *status);
  co_return Error();
}

asio::awaitable<Error> Socks5Connect(Conn& conn, const std::string& target, const ProxyAuth& auth) {
  std::string host, port_text;
  if (!SplitHostPort(target, host, port_text)) co_return errorf("socks5: bad target address {}", target);
  // Text that is no number gives 0 and falls under the range check, so service names are not
  // accepted here.
  int port = std::atoi(port_text.c_str());
  if (port <= 0 || port > 65535) co_return errorf("socks5: bad port in {}", target);
  // Version 5, the number of methods, then the methods: 0 is no authentication, 2 is user name and
  // password. The second is offered only with credentials at hand.
  std::vector<std::uint8_t> greet = {5, 1, 0};
  if (auth.enable) greet = {5, 2, 0, 2};
  auto w = co_await conn.Write(asio::buffer(greet));
  if (w.ec) co_return FromErrorCode(w.ec);
  std::uint8_t choice[2];
  auto r = co_await conn.ReadFull(asio::buffer(choice));
  if (r.ec) co_return FromErrorCode(r.ec);
  if (choice[0] != 5) co_return Error::New("socks5: unexpected protocol version");
  // A proxy that picks method 2 without having been offered it ends up in the branch below and is
  // refused.
  if (choice[1] == 2 && auth.enable) {
    // Each length travels in a single byte; a longer value would be cut by the casts below and
    // garble the message.
    if (auth.username.size() > 255 || auth.password.size() > 255) co_return Error::New("socks5: credentials too long");
    // The leading 1 is the version of the user name/password exchange, which is separate from the
    // SOCKS version 5.
    std::vector<std::uint8_t> up{1, static_cast<std::uint8_t>(auth.username.size())};
    up.insert(up.end(), auth.username.begin(), auth.username.end());
    up.push_back(static_cast<std::uint8_t>(auth.password.size()));
    up.insert(up.end(), auth.password.begin(), auth.password.end());
    w = co_await conn.Write(asio::buffer(up));
    if (w.ec) co_return FromErrorCode(w.ec);
    std::uint8_t status[2];
    r = co_await conn.ReadFull(asio::buffer(status));
    if (r.ec) co_return FromErrorCode(r.ec);
    if (status[1] != 0) co_return Error::New("socks5: username/password authentication failed");
  } else if (choice[1] != 0) {
    co_return Error::New("socks5: no acceptable authentication method");
  }
  // Version 5, command 1 (connect) and a reserved zero; the address type follows: 1 for IPv4, 4
  // for IPv6, 3 for a name.
  std::vector<std::uint8_t> req{5, 1, 0};
  asio::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec && ip.is_v4()) {
    req.push_back(1);
    auto b = ip.to_v4().to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  } else if (!ec && ip.is_v6()) {
    req.push_back(4);
    auto b = ip.to_v6().to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  } else {
    // A name goes out as it is and the proxy resolves it, so no look-up of the target happens on
    // this side. Its length has to fit in one byte.
    if (host.empty() || host.size() > 255) co_return errorf("socks5: bad host name {}", host);
    req.push_back(3);
    req.push_back(static_cast<std::uint8_t>(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  // High byte first: 7000 is 0x1b58 and goes out as 0x1b, 0x58.
  req.push_back(static_cast<std::uint8_t>(port >> 8));
  req.push_back(static_cast<std::uint8_t>(port));
  w = co_await conn.Write(asio::buffer(req));
  if (w.ec) co_return FromErrorCode(w.ec);
  std::uint8_t reply[kMaxSocks5Reply];
  std::size_t have = 0, need = 0;
  while (need == 0 || have < need) {
    // The reply's length depends on its address type and, for a name, on the length in the fifth
    // byte, so five bytes are read first. Once need is known, just the rest is asked for: with a
    // need of 10 another 5. Reading more would swallow bytes of the tunnel.
    std::size_t want = need == 0 ? (have < 5 ? 5 - have : 1) : need - have;
    r = co_await conn.ReadFull(asio::buffer(reply + have, want));
    if (r.ec) co_return FromErrorCode(r.ec);
    have += r.n;
    auto size = Socks5ReplySize(reply, have);
    if (!size) co_return size.error();
    need = *size;
  }
  co_return Error();
}

namespace {

// Priority 0 runs the handshake ahead of the steps that talk to the server itself. `addr` is the
// address given to DialContext(), the real target, not the proxy's. A failed handshake drops `c`,
// which closes the connection.
AfterHook ProxyStep(const std::string& type) {
  return AfterHook{0, [type](DialState& d, ConnPtr c, const std::string& addr) -> asio::awaitable<Result<ConnPtr>> {
                     ProxyAuth auth;
                     if (auto it = d.store.find(kProxyAuthKey); it != d.store.end()) {
                       auth = std::any_cast<ProxyAuth>(it->second);
                     }
                     Error err;
                     if (type == "http") {
                       err = co_await HttpConnect(*c, addr, auth);
                     } else if (type == "socks5") {
                       err = co_await Socks5Connect(*c, addr, auth);
                     } else {
                       err = Error::New("ntlm proxy is not supported");
                     }
                     if (err) co_return err;
                     co_return std::move(c);
                   }};
}

// Connects a TCP socket to the first of `eps` that answers; the caller
// cancels through `sock` (closing it).
asio::awaitable<Error> ConnectTcp(asio::ip::tcp::socket& sock, const std::string& address, const Endpoints& eps,
                                  const DialOptions& o) {
  // Stays in place when `eps` is empty, so that case still reports an error.
  asio::error_code last = asio::error::host_not_found;
  for (const auto& ep : eps) {
    asio::error_code ec;
    // Every attempt starts on a new socket: the last one may have failed half-way, and the next
    // endpoint may be of the other IP version.
    if (sock.is_open()) sock.close(ec);
    sock.open(ep.protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    if (!o.laddr.empty()) {
      auto local = asio::ip::make_address(o.laddr, ec);
      // Port 0 lets the system choose. An unusable local address ends the whole dial, without a
      // try at the other endpoints.
      if (!ec) sock.bind({local, 0}, ec);
      if (ec) co_return errorf("dial tcp {}: bind {}: {}", address, o.laddr, FromErrorCode(ec));
    }
    auto [cec] = co_await sock.async_connect(ep, kAwaitTuple);
    if (!cec) co_return Error();
    last = cec;
    // Aborted means the time-out or the cancelled run closed the socket; going on would open it
    // again for the next endpoint and outlive that close.
    if (cec == asio::error::operation_aborted) break;
  }
  co_return errorf("dial tcp {}: {}", address, FromErrorCode(last));
}

// The answer of a name look-up, and the dial's wake-up while it waits for it.
struct Lookup {
  // Empty until the resolver has answered; then it holds either endpoints or the look-up's own
  // error.
  std::optional<Result<Endpoints>> result;
  asio::steady_timer* waiter = nullptr;
};

// A numeric host and port need no look-up.
std::optional<asio::ip::tcp::endpoint> NumericEndpoint(const std::string& host, const std::string& port) {
  asio::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  // Five characters at most, so n stays below 100000 and cannot overflow. What is not plainly
  // numeric, such as the port "http", is no error here but goes to the resolver.
  if (ec || port.empty() || port.size() > 5) return std::nullopt;
  unsigned n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > 65535) return std::nullopt;
  return asio::ip::tcp::endpoint(ip, static_cast<unsigned short>(n));
}

void SetKeepAlive(asio::ip::tcp::socket& sock, Clock::duration period) {
  asio::error_code ec;
  // Negative leaves the socket as it is. Zero, or anything under a second, turns keep-alive on
  // with the system's timings. From one second up the value is both the idle time and the gap
  // between probes.
  if (period < Clock::duration::zero()) return;
  sock.set_option(asio::socket_base::keep_alive(true), ec);
  auto secs = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(period).count());
  if (secs <= 0) return;
  int fd = sock.native_handle();
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

}  // namespace

asio::awaitable<Result<ConnPtr>> DialContext(Context ctx, std::string address, std::vector<DialOption> options) {
  DialOptions o;
  for (auto& opt : options) opt(o);
  DialState d{ctx, {}};
  for (auto& hook : o.before_hooks) hook(d);

  std::string dial_addr = address;
  if (!o.proxy_address.empty()) {
    if (o.proxy_type != "http" && o.proxy_type != "socks5" && o.proxy_type != "ntlm") {
      co_return errorf("ProxyType must be http or socks5 or ntlm, not [{}]", o.proxy_type);
    }
    dial_addr = o.proxy_address;
    // `address` stays the real target while dial_addr now names the proxy. The step is added last,
    // but the sort by priority decides when it runs.
    o.after_hooks.push_back(ProxyStep(o.proxy_type));
  }
  if (o.protocol != "tcp") co_return errorf("unsupport protocol: {}", o.protocol);
  if (ctx.Done()) co_return ctx.Err();

  std::string host, port;
  if (!SplitHostPort(dial_addr, host, port)) co_return errorf("dial tcp {}: missing port in address", dial_addr);

  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket sock(ex);
  // A cancelled run or the time-out ends the wait for the look-up and closes
  // the socket, which ends the connect. One time-out covers both.
  asio::steady_timer wake(ex, Clock::time_point::max());
  // Tells a time-out from a cancelled run; both close the socket and would otherwise show up as
  // the same aborted connect.
  bool timed_out = false;
  ContextWatch watch(ctx, ex, [&sock, &wake] {
    asio::error_code ec;
    sock.close(ec);
    wake.cancel();
  });
  asio::steady_timer timer(ex, o.timeout);
  timer.async_wait([&](asio::error_code ec) {
    // An error here means the timer was cancelled because the dial is over, so the socket must be
    // left alone.
    if (ec) return;
    timed_out = true;
    sock.close(ec);
    wake.cancel();
  });

  Error err;
  Endpoints eps;
  if (auto numeric = NumericEndpoint(host, port)) {
    eps.push_back(*numeric);
  } else {
    // The look-up may run on: the dial only stops waiting for it.
    auto lookup = std::make_shared<Lookup>();
    lookup->waiter = &wake;
    // A late answer can come when this frame and its `wake` timer are gone. Clearing the pointer
    // on every way out of the block keeps that answer from touching them; the Lookup itself lives
    // on in the callback.
    struct Unhook {
      Lookup& l;
      ~Unhook() { l.waiter = nullptr; }
    } unhook{*lookup};
    Resolver resolve = o.resolver ? o.resolver : Resolver(SystemLookup);
    // Neither the result nor the waiter is locked, so a resolver has to answer on the dial's
    // executor, as SystemLookup() does by posting. An answer given before the call returns is fine
    // too: the loop below then does not wait.
    resolve(ex, host, port, [lookup](Result<Endpoints> r) {
      lookup->result.emplace(std::move(r));
      if (lookup->waiter) lookup->waiter->cancel();
    });
    // The timer has no expiry that matters, so a wake-up says only that something happened; the
    // three conditions tell what.
    while (!lookup->result && !timed_out && !ctx.Done()) {
      co_await wake.async_wait(kAwaitTuple);
      auto cs = co_await asio::this_coro::cancellation_state;
      if (Cancelled(cs)) co_return errorf("dial tcp {}: {}", dial_addr, FromErrorCode(asio::error::operation_aborted));
    }
    // The outer test asks whether an answer came, the inner one whether it was an error.
    if (lookup->result && !*lookup->result) {
      err = errorf("dial tcp {}: lookup {}: {}", dial_addr, host, lookup->result->error());
    } else if (lookup->result) {
      eps = std::move(lookup->result->value());
    }
  }
  // Skipped after a time-out or cancellation, since ConnectTcp() would open the closed socket
  // again.
  if (!err && !timed_out && !ctx.Done()) err = co_await ConnectTcp(sock, dial_addr, eps, o);
  // Both callbacks hold references to `sock`, which is moved into the TcpConn below, so they have
  // to be disarmed first.
  timer.cancel();
  watch.Reset();
  // Asked in this order because a cancelled run or a time-out also leaves a bare "aborted" in err;
  // the cause makes the better message.
  if (ctx.Done()) co_return errorf("dial tcp {}: {}", dial_addr, ctx.Err());
  if (timed_out) co_return errorf("dial tcp {}: i/o timeout", dial_addr);
  if (err) co_return err;
  asio::error_code ec;
  sock.set_option(asio::ip::tcp::no_delay(true), ec);
  SetKeepAlive(sock, o.keep_alive);
  ConnPtr conn = std::make_unique<TcpConn>(std::move(sock));

  // Lower numbers run first, so the proxy step (0) comes before a hook of priority 10. Being
  // stable, the sort keeps hooks of equal priority in the order they were added.
  std::stable_sort(o.after_hooks.begin(), o.after_hooks.end(),
                   [](const AfterHook& a, const AfterHook& b) { return a.Priority < b.Priority; });
  for (auto& hook : o.after_hooks) {
    // Taken before the move below, as `conn` is empty while the hook owns the connection. Closing
    // it on cancellation makes the hook's pending I/O fail, which ends the hook.
    Conn* raw = conn.get();
    ContextWatch abort(ctx, ex, [raw] { raw->Close(); });
    auto next = co_await hook.Hook(d, std::move(conn), address);
    if (!next) {
      // A hook that failed because of the cancellation reports that, not the I/O error the close
      // left behind.
      if (ctx.Done()) co_return errorf("dial tcp {}: {}", dial_addr, ctx.Err());
      co_return next.error();
    }
    conn = std::move(next).value();
    // The hook may have finished just as the run was cancelled; the watch closed the connection it
    // was given, and this closes what the hook returned.
    if (ctx.Done()) {
      conn->Close();
      co_return errorf("dial tcp {}: {}", dial_addr, ctx.Err());
    }
  }
  co_return std::move(conn);
}

}  // namespace orv
