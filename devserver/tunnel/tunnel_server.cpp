/*
 * Runs the whole server as coroutines on one io_context driven by one thread, so sessions and
 * registrations are shared without locks. An engine connection goes through ServeTunnelConn and
 * ServeControl: its first yamux stream becomes the control channel, and later streams become idle
 * work connections. Control messages fill the registration maps, and the public accept loops look
 * tunnels up there. TakeWorkConn then pairs a public connection with an idle one, and Join carries
 * the bytes. A session lasts as long as its Reader; EndSession then withdraws what it registered.
 */
#include "devserver/tunnel/tunnel_server.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "devserver/common/crypto.h"
#include "devserver/common/timefmt.h"
#include "devserver/store/rules.h"
#include "engine/client/frames.h"
#include "engine/lib/crypto.h"
#include "engine/msg/ctl.h"
#include "engine/proxy/async.h"
#include "engine/proxy/proxy.h"
#include "engine/transport/conn.h"
#include "engine/transport/runtime.h"
#include "engine/transport/tls.h"
#include "engine/transport/yamux.h"

namespace zl::dev {

namespace msg = orv::msg;
using asio::ip::tcp;

namespace {

// Applies to each step separately, not to the login as a whole: first byte, TLS, first stream and
// Login message may each take 10 seconds, so nearly 40 can pass before a login is read.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr auto kWorkConnWait = std::chrono::seconds(10);
constexpr std::size_t kMaxHead = 64 * 1024;
// Caps both the connections requested at login and the length of a session's idle queue.
constexpr int kMaxPool = 50;

// Shared by the session's coroutines, each holding a shared_ptr, so it outlives EndSession until
// the last of them returns. They must therefore check `closed` after a suspension instead of
// relying on the session still being active.
struct Session {
  explicit Session(const asio::any_io_executor& ex) : arrived(ex) {}
  std::shared_ptr<orv::yamux::Session> mux;
  std::unique_ptr<orv::Conn> ctl;
  orv::proxy::BoundedQueue<msg::Message> out{1000};
  std::string run_id;
  std::string account_id;
  // Tunnel ids copied from the token at login; a later change to the grant takes effect at the
  // next login.
  std::set<std::string> granted;
  int pool_count = 1;
  std::deque<orv::ConnPtr> idle;  // work connections waiting for a public connection
  orv::Event arrived;             // a work connection joined `idle`
  bool closed = false;
};

// What one online tunnel needs for routing and teardown. The weak pointer keeps a registration
// from prolonging its session's life, so users must lock it and handle null.
struct Registration {
  std::weak_ptr<Session> session;
  std::string type;
  std::string subdomain;
  // tcp tunnels; shared with its accept loop, which still runs once after the close
  std::shared_ptr<tcp::acceptor> acceptor;
};

// Logs nothing and swallows a stray exception: one connection never takes the server down.
void Spawn(asio::io_context& ioc, asio::awaitable<void> co) {
  asio::co_spawn(ioc, std::move(co), [](std::exception_ptr) {});
}

// Gives the wait a value to return, like the other coroutines passed to WithTimeout.
asio::awaitable<bool> WaitEvent(orv::Event& e) {
  co_await e.Wait();
  co_return true;
}

// Skips the request line, then checks one header per CRLF. "GET / HTTP/1.1\r\nHost:
// App.Dev.test:8080\r\n\r\n" gives "app.dev.test:8080"; the port stays for RouteHost to strip. The
// result is empty when no Host line is found.
std::string HostOf(const std::string& head) {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    std::size_t start = pos + 2;
    std::size_t end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(start, end - start);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos && orv::ToLower(orv::TrimSpace(line.substr(0, colon))) == "host") {
      return orv::ToLower(orv::TrimSpace(line.substr(colon + 1)));
    }
    pos = end;
  }
  return {};
}

// Splits at the last colon because an IPv6 address contains colons itself: "[::1]:8080" gives host
// "::1" and port 8080. With no colon the whole text is the host and `port` keeps its previous
// value.
void SplitAddress(const std::string& addr, std::string& host, std::uint16_t& port) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    host = addr;
    return;
  }
  host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  port = static_cast<std::uint16_t>(std::atoi(addr.c_str() + colon + 1));
}

}  // namespace

struct TunnelServer::Impl {
  Impl(Store& s, TunnelServerConfig c) : store(s), cfg(std::move(c)) {}

  Store& store;
  TunnelServerConfig cfg;
  asio::io_context ioc;
  std::shared_ptr<orv::TLSConfig> tls;
  tcp::acceptor tunnel_acceptor{ioc};
  tcp::acceptor http_acceptor{ioc};
  std::thread thread;
  // Set on the io thread before the listeners close, so an accept loop can tell shutdown from a
  // failed accept that it should retry.
  bool stopped = false;

  // Executor-only state.
  std::vector<std::shared_ptr<Session>> sessions;
  std::map<std::string, Registration> proxies;  // by tunnel id
  // Lower-cased subdomain to tunnel id, for http tunnels only; RouteHost relies on the lower case.
  std::map<std::string, std::string> by_subdomain;

  // Queues for Writer instead of writing directly, which keeps a single writer on the encrypted
  // control stream. The push result is ignored, so a message the queue does not accept is dropped.
  void Send(const std::shared_ptr<Session>& s, msg::Message m) {
    if (s && !s->closed) (void)s->out.TryPush(m);
  }

  // The store's copy of the status is informational here: a failed update is ignored and routing
  // goes by `proxies`.
  void SetState(const std::string& id, const char* status) {
    TunnelStatePatch p;
    p.status = status;
    (void)store.UpdateTunnelState(id, p);
  }

  // Each connection gets its own coroutine, so a slow handshake does not hold up the next accept.
  asio::awaitable<void> AcceptTunnels() {
    for (;;) {
      auto [ec, sock] = co_await tunnel_acceptor.async_accept(orv::kAwaitTuple);
      if (ec) {
        if (stopped) co_return;
        continue;
      }
      Spawn(ioc, ServeTunnelConn(std::move(sock)));
    }
  }

  // TLS (after an optional 0x17 byte), yamux server role, then the control stream.
  asio::awaitable<void> ServeTunnelConn(tcp::socket sock) {
    // Small control messages go out at once; Nagle would hold each one back until the peer's
    // delayed acknowledgement of the previous write (tens of milliseconds per exchange).
    asio::error_code nec;
    sock.set_option(tcp::no_delay(true), nec);
    // The byte is only peeked at, so a connection that starts directly with TLS still has its
    // first record intact for the handshake.
    auto peeked = co_await orv::WithTimeout(PeekFirst(sock), kHandshakeTimeout);
    if (!peeked || *peeked < 0) co_return;
    if (*peeked == 0x17) {
      std::uint8_t b;
      asio::error_code ec;
      // Cannot block, since the peek has just shown that a byte is waiting.
      sock.read_some(asio::buffer(&b, 1), ec);
      if (ec) co_return;
    }
    auto conn =
        std::make_unique<orv::TlsConn>(std::make_unique<orv::TcpConn>(std::move(sock)), tls, orv::TlsRole::kServer);
    auto hs = co_await orv::WithTimeout(conn->Handshake(), kHandshakeTimeout);
    // An empty result means the timeout passed; a set one holds the handshake's error, if there
    // was one.
    if (!hs || *hs) co_return;
    auto s = std::make_shared<Session>(ioc.get_executor());
    s->mux = orv::yamux::Session::Server(std::move(conn));
    // Listed before login so that Stop can also close sessions that are still logging in.
    sessions.push_back(s);
    co_await ServeControl(s);
    // Reached for a refused or failed login as well as for a session that ran, so cleanup has to
    // cope with a session that registered nothing.
    EndSession(s);
  }

  // Returns the byte as 0 to 255, or -1 on error or end of stream, which is why the result is an
  // int.
  static asio::awaitable<int> PeekFirst(tcp::socket& sock) {
    auto [ec] = co_await sock.async_wait(tcp::socket::wait_read, orv::kAwaitTuple);
    if (ec) co_return -1;
    std::uint8_t b = 0;
    asio::error_code pec;
    std::size_t n = sock.receive(asio::buffer(&b, 1), tcp::socket::message_peek, pec);
    if (pec || n != 1) co_return -1;
    co_return b;
  }

  // `closed` is set first so that Send and TakeWorkConn stop using the session. Waiters are woken
  // after the idle queue is emptied, and give up on their next pass instead of sitting out their
  // timeout.
  void EndSession(const std::shared_ptr<Session>& s) {
    s->closed = true;
    s->out.Close();
    s->mux->Close();
    s->idle.clear();
    s->arrived.NotifyAll();
    for (auto it = proxies.begin(); it != proxies.end();) {
      // A tunnel taken over by a newer session points to that one and is left alone, so the late
      // end of an old connection does not take the tunnel offline.
      if (it->second.session.lock() == s || it->second.session.expired()) {
        Unregister(it->first, it->second);
        it = proxies.erase(it);
      } else {
        ++it;
      }
    }
    std::erase(sessions, s);
  }

  // Leaves the entry in `proxies`, because `id` and `r` may refer into it; the caller erases it
  // afterwards. Closing the acceptor also ends its AcceptTcp loop.
  void Unregister(const std::string& id, Registration& r) {
    if (r.acceptor) {
      asio::error_code ec;
      r.acceptor->close(ec);
    }
    if (!r.subdomain.empty()) by_subdomain.erase(r.subdomain);
    SetState(id, "offline");
  }

  // The login decides the session's account and grant; refusals carry the reason.
  std::string CheckLogin(const msg::Login& login, Session& s) {
    auto it = login.Metas.find("client_token");
    if (it == login.Metas.end() || it->second.empty()) return "invalid client token";
    auto grant = store.ClientTokenOwner(it->second);
    if (!grant.ok()) return "internal error";
    if (!grant.value()) return "invalid client token";
    auto account = store.FindAccount(grant.value()->account_id);
    if (!account.ok()) return "internal error";
    if (!account.value()) return "invalid client token";
    if (std::string problem = AccessProblem(*account.value(), UnixNow()); !problem.empty()) return problem;
    s.account_id = account.value()->id;
    s.granted = std::set<std::string>(grant.value()->tunnel_ids.begin(), grant.value()->tunnel_ids.end());
    return {};
  }

  asio::awaitable<void> ServeControl(std::shared_ptr<Session> s) {
    // The first stream the engine opens is the control channel. AcceptWorkConns must start only
    // after this accept, or it could take that stream.
    auto first = co_await orv::WithTimeout(s->mux->Accept(), kHandshakeTimeout);
    if (!first || first->ec) co_return;
    s->ctl = std::move(first->value);
    msg::Login login;
    auto read = co_await orv::WithTimeout(orv::client::ReadMsgInto(*s->ctl, login), kHandshakeTimeout);
    if (!read || *read) co_return;
    msg::LoginResp resp;
    resp.Version = "0.52.3";
    resp.Error = CheckLogin(login, *s);
    if (!resp.Error.empty()) {
      // The refusal must reach the engine before the session goes: wait for it to hang up.
      if (orv::Error err = co_await orv::client::WriteFrame(*s->ctl, resp)) co_return;
      (void)co_await orv::WithTimeout(DrainUntilClosed(*s->ctl), kHandshakeTimeout);
      co_return;
    }
    // A reconnecting engine keeps its run id; a new one gets a fresh one.
    s->run_id = login.RunID.empty() || login.RunID.size() > 64 ? "run-" + RandomHex(8) : login.RunID;
    resp.RunID = s->run_id;
    // The engine's wish is limited to 0 through 50: 80 becomes 50 and -3 becomes 0. With 0,
    // nothing is requested ahead and TakeWorkConn asks when a public connection arrives.
    s->pool_count = std::clamp(login.PoolCount, 0, kMaxPool);
    // Written directly, before Writer starts: the login exchange is not encrypted with the control
    // cipher, and two coroutines must not write to the stream at once.
    if (orv::Error err = co_await orv::client::WriteFrame(*s->ctl, resp)) co_return;

    Spawn(ioc, Writer(s));
    Spawn(ioc, AcceptWorkConns(s));
    for (int i = 0; i < s->pool_count; ++i) Send(s, msg::ReqWorkConn{});
    // Awaited, not spawned: its return ends ServeControl and with it the session.
    co_await Reader(s);
  }

  static asio::awaitable<bool> DrainUntilClosed(orv::Conn& c) {
    char buf[512];
    for (;;) {
      auto r = co_await c.ReadSome(asio::buffer(buf));
      if (r.ec) co_return true;
    }
  }

  // One encryptor serves the stream's whole life, so messages are sealed and written strictly in
  // queue order. Closing the queue ends the loop; closing the mux afterwards makes Reader's
  // pending read finish too, so a write failure ends the session.
  asio::awaitable<void> Writer(std::shared_ptr<Session> s) {
    auto enc = orv::Encryptor::New(orv::DeriveCipherKey(""));
    if (!enc) co_return;
    for (;;) {
      auto m = co_await s->out.Pop();
      if (!m) break;
      auto packed = msg::Pack(*m);
      if (!packed) continue;
      std::string wire = enc->Seal(*packed);
      auto r = co_await s->ctl->Write(asio::buffer(wire));
      if (r.ec) break;
    }
    s->mux->Close();
  }

  // Reads do not line up with messages: one may bring half a frame or several. The frame reader
  // keeps partial state between feeds, and the inner loop runs until all decrypted bytes are
  // consumed. A decryption, framing or decoding error ends the session.
  asio::awaitable<void> Reader(std::shared_ptr<Session> s) {
    auto dec = orv::Decryptor::New(orv::DeriveCipherKey(""));
    if (!dec) co_return;
    msg::FrameReader fr;
    std::vector<char> buf(4096);
    std::string pending;
    for (;;) {
      auto r = co_await s->ctl->ReadSome(asio::buffer(buf));
      // Bytes are handled before the error is checked, so data delivered together with the end of
      // the stream is not lost.
      if (r.n > 0) {
        auto plain = dec->Open(std::span<char>(buf.data(), r.n));
        if (!plain) co_return;
        pending.append(plain->data(), plain->size());
        std::size_t off = 0;
        while (off < pending.size()) {
          auto used = fr.Feed(std::span<const char>(pending.data() + off, pending.size() - off));
          if (!used) co_return;
          off += *used;
          if (fr.Done()) {
            auto m = fr.Take();
            if (!m) co_return;
            OnMessage(s, *m);
          }
        }
        pending.erase(0, off);
      }
      if (r.ec) co_return;
    }
  }

  // A refused registration is answered with an error text and leaves the session running. Message
  // types not handled here are ignored.
  void OnMessage(const std::shared_ptr<Session>& s, const msg::Message& m) {
    if (const auto* np = std::get_if<msg::NewProxy>(&m)) {
      msg::NewProxyResp resp;
      resp.ProxyName = np->ProxyName;
      auto addr = RegisterProxy(s, *np);
      if (addr.ok()) {
        resp.RemoteAddr = addr.value();
      } else {
        resp.Error = addr.error().Text();
      }
      Send(s, resp);
    } else if (const auto* cp = std::get_if<msg::CloseProxy>(&m)) {
      auto it = proxies.find(cp->ProxyName);
      // A session may close only its own registration, not one that another session has since
      // taken over.
      if (it != proxies.end() && it->second.session.lock() == s) {
        Unregister(it->first, it->second);
        proxies.erase(it);
      }
    } else if (std::holds_alternative<msg::Ping>(m)) {
      Send(s, msg::Pong{});
    }
  }

  // ProxyName is the tunnel id. The tunnel and account are read again here, so changes since login
  // count. These checks come before the takeover, so a request they refuse leaves the current
  // registration working.
  orv::Result<std::string> RegisterProxy(const std::shared_ptr<Session>& s, const msg::NewProxy& np) {
    const std::string& id = np.ProxyName;
    if (!s->granted.contains(id)) return orv::errorf("proxy {} is not granted to this client", orv::Quote(id));
    auto t = store.FindTunnel(id);
    if (!t.ok()) return orv::Error::New("internal error");
    if (!t.value() || t.value()->account_id != s->account_id) return orv::Error::New("tunnel not found");
    auto owner = store.FindAccount(s->account_id);
    if (!owner.ok() || !owner.value()) return orv::Error::New("internal error");
    const Tunnel& tun = *t.value();
    if (!TunnelRunnable(tun, *owner.value(), UnixNow())) return orv::errorf("tunnel {} is not runnable", id);
    if (np.ProxyType != tun.type) return orv::errorf("tunnel {} is of type {}", id, tun.type);

    // A new registration of the same tunnel (a reconnecting engine) takes over.
    if (auto old = proxies.find(id); old != proxies.end()) {
      // Must precede the bind below: the old acceptor may still hold the same port.
      Unregister(old->first, old->second);
      proxies.erase(old);
    }
    Registration reg;
    reg.session = s;
    reg.type = tun.type;
    if (tun.type == "http") {
      reg.subdomain = orv::ToLower(tun.subdomain);
      by_subdomain[reg.subdomain] = id;
    } else if (tun.type == "tcp") {
      if (!tun.remote_port) return orv::Error::New("tunnel has no remote port");
      auto acc = std::make_shared<tcp::acceptor>(ioc);
      asio::error_code ec;
      tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(*tun.remote_port));
      acc->open(ep.protocol(), ec);
      // Each step runs only if the one before succeeded, so `ec` keeps the first failure for the
      // message.
      if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec) acc->bind(ep, ec);
      if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) return orv::errorf("port {} is unavailable: {}", *tun.remote_port, ec.message());
      Spawn(ioc, AcceptTcp(id, acc));
      reg.acceptor = std::move(acc);
    } else {
      return orv::errorf("unsupported proxy type {}", orv::Quote(tun.type));
    }
    // Recorded only once the port is listening, so "online" is not reported for a tcp tunnel whose
    // bind failed.
    proxies[id] = std::move(reg);
    SetState(id, "online");
    return TunnelPublicUrl(tun, cfg.domain, cfg.http_port);
  }

  asio::awaitable<void> AcceptWorkConns(std::shared_ptr<Session> s) {
    for (;;) {
      auto st = co_await s->mux->Accept();
      if (st.ec) co_return;
      Spawn(ioc, WorkConn(s, orv::ConnPtr(std::move(st.value))));
    }
  }

  // The run id ties the stream to its session. `closed` is checked again after the read, because a
  // connection queued after EndSession emptied `idle` would never be used. Returning early
  // destroys `work`, which drops surplus connections.
  asio::awaitable<void> WorkConn(std::shared_ptr<Session> s, orv::ConnPtr work) {
    msg::NewWorkConn nwc;
    auto read = co_await orv::WithTimeout(orv::client::ReadMsgInto(*work, nwc), kHandshakeTimeout);
    if (!read || *read || nwc.RunID != s->run_id || s->closed) co_return;
    if (s->idle.size() >= static_cast<std::size_t>(kMaxPool)) co_return;
    s->idle.push_back(std::move(work));
    s->arrived.NotifyAll();
  }

  // A work connection of the tunnel's session with StartWorkConn already sent, or none
  // after kWorkConnWait.
  asio::awaitable<orv::ConnPtr> TakeWorkConn(std::string id, const orv::Conn& pub) {
    // A fixed deadline keeps repeated wake-ups from extending the wait: a caller woken after 4
    // seconds that finds the queue empty again waits at most 6 more.
    auto deadline = orv::Clock::now() + kWorkConnWait;
    bool asked = false;
    for (;;) {
      // Looked up again on each pass, since the tunnel may have closed or moved to another session
      // during the wait.
      auto it = proxies.find(id);
      if (it == proxies.end()) co_return nullptr;
      auto s = it->second.session.lock();
      if (!s || s->closed) co_return nullptr;
      while (!s->idle.empty()) {
        // Taken off the queue before any suspension, so two public connections cannot get the same
        // one. If the write below fails, this connection is dropped and the next idle one is
        // tried.
        orv::ConnPtr work = std::move(s->idle.front());
        s->idle.pop_front();
        // One more in place of the one taken.
        Send(s, msg::ReqWorkConn{});
        msg::StartWorkConn start;
        start.ProxyName = id;
        SplitAddress(pub.RemoteAddress(), start.SrcAddr, start.SrcPort);
        SplitAddress(pub.LocalAddress(), start.DstAddr, start.DstPort);
        if (orv::Error err = co_await orv::client::WriteFrame(*work, start)) continue;
        co_return work;
      }
      if (!asked) {
        // Asked once per public connection, to cover an empty pool.
        Send(s, msg::ReqWorkConn{});
        asked = true;
      }
      auto left = deadline - orv::Clock::now();
      if (left <= orv::Clock::duration::zero()) co_return nullptr;
      (void)co_await orv::WithTimeout(WaitEvent(s->arrived), left);
    }
  }

  asio::awaitable<void> AcceptTcp(std::string id, std::shared_ptr<tcp::acceptor> acc) {
    for (;;) {
      auto [ec, sock] = co_await acc->async_accept(orv::kAwaitTuple);
      if (ec) {
        // Unregister closes the acceptor to stop this loop; other accept errors are retried.
        if (!acc->is_open()) co_return;
        continue;
      }
      sock.set_option(tcp::no_delay(true), ec);  // as the engine does on its local side
      Spawn(ioc, ServeTcp(id, std::make_unique<orv::TcpConn>(std::move(sock))));
    }
  }

  // Without a work connection the public one is closed with no reply, as raw TCP has no place for
  // an error message.
  asio::awaitable<void> ServeTcp(std::string id, orv::ConnPtr pub) {
    orv::ConnPtr work = co_await TakeWorkConn(id, *pub);
    if (!work) co_return;
    co_await orv::proxy::Join(*pub, *work);
  }

  asio::awaitable<void> AcceptHttp() {
    for (;;) {
      auto [ec, sock] = co_await http_acceptor.async_accept(orv::kAwaitTuple);
      if (ec) {
        if (stopped) co_return;
        continue;
      }
      sock.set_option(tcp::no_delay(true), ec);  // as the engine does on its local side
      Spawn(ioc, ServeHttp(std::make_unique<orv::TcpConn>(std::move(sock))));
    }
  }

  // `head` may also hold the start of the body. The limit is tested before each read of up to 4096
  // bytes, so it can reach 69632 bytes.
  static asio::awaitable<bool> ReadHead(orv::Conn& c, std::string& head) {
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (head.size() > kMaxHead) co_return false;
      auto r = co_await c.ReadSome(asio::buffer(buf));
      head.append(buf, r.n);
      if (r.ec) co_return head.find("\r\n\r\n") != std::string::npos;
    }
    co_return true;
  }

  static asio::awaitable<void> Reply(orv::Conn& c, int status, const char* reason, const std::string& body) {
    std::string text = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        status, reason, body.size(), body);
    (void)co_await c.Write(asio::buffer(text));
    (void)co_await c.ShutdownWrite();
  }

  // The tunnel an HTTP Host header names: SUB.DOMAIN with an optional port.
  std::string RouteHost(std::string host) const {
    if (!host.empty() && host.front() == '[') return {};
    // With domain "dev.test", "app.dev.test:8080" loses its port, matches ".dev.test" and looks up
    // "app". The bare domain and "xdev.test" do not match, because the dot is part of the suffix.
    if (auto colon = host.find(':'); colon != std::string::npos) host.resize(colon);
    std::string suffix = "." + orv::ToLower(cfg.domain);
    if (host.size() <= suffix.size() || host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return {};
    }
    auto it = by_subdomain.find(host.substr(0, host.size() - suffix.size()));
    return it == by_subdomain.end() ? std::string() : it->second;
  }

  // The route is chosen once, from the first request; later requests on the same connection follow
  // it. A head that is too slow, too long or cut off closes the connection without a reply.
  asio::awaitable<void> ServeHttp(orv::ConnPtr pub) {
    std::string head;
    auto got = co_await orv::WithTimeout(ReadHead(*pub, head), std::chrono::seconds(30));
    if (!got || !*got) co_return;
    std::string id = RouteHost(HostOf(head));
    if (id.empty()) {
      co_await Reply(*pub, 404, "Not Found",
                     "<!doctype html><html><head><title>Tunnel not found</title></head><body>"
                     "<h1>Tunnel not found</h1><p>No tunnel is online at this address.</p></body></html>\n");
      co_return;
    }
    orv::ConnPtr work = co_await TakeWorkConn(id, *pub);
    if (!work) {
      co_await Reply(*pub, 502, "Bad Gateway",
                     "<!doctype html><html><head><title>Tunnel unavailable</title></head><body>"
                     "<h1>Tunnel unavailable</h1><p>The tunnel's client did not answer in time.</p></body></html>\n");
      co_return;
    }
    // Everything read so far, including any body bytes, must go ahead of Join, which only sees
    // what is still unread.
    auto w = co_await work->Write(asio::buffer(head));
    if (w.ec) co_return;
    co_await orv::proxy::Join(*pub, *work);
  }
};

TunnelServer::TunnelServer() = default;

orv::Result<std::unique_ptr<TunnelServer>> TunnelServer::Start(Store& store, TunnelServerConfig cfg) {
  std::unique_ptr<TunnelServer> t(new TunnelServer());
  t->impl_ = std::make_unique<Impl>(store, std::move(cfg));
  Impl& m = *t->impl_;
  auto tls = orv::NewServerTLSConfig(m.cfg.cert_path, m.cfg.key_path);
  if (!tls) return orv::errorf("tunnel TLS certificate: {}", tls.error());
  m.tls = std::move(*tls);
  asio::error_code ec;
  for (auto [acc, fd, what] : {std::tuple{&m.tunnel_acceptor, m.cfg.tunnel_fd, "tunnel"},
                               std::tuple{&m.http_acceptor, m.cfg.http_fd, "http"}}) {
    // The acceptor owns the duplicate once assign succeeds; until then it has to be closed by
    // hand.
    int own = ::dup(fd);
    if (own < 0) return orv::errorf("take over the {} port: {}", what, std::strerror(errno));
    acc->assign(tcp::v4(), own, ec);
    if (ec) {
      ::close(own);
      return orv::errorf("take over the {} port: {}", what, ec.message());
    }
  }
  Spawn(m.ioc, m.AcceptTunnels());
  Spawn(m.ioc, m.AcceptHttp());
  m.thread = std::thread([&m] {
    // Keeps run() from returning when no work is pending; only Stop ends it.
    auto guard = asio::make_work_guard(m.ioc);
    m.ioc.run();
  });
  return t;
}

TunnelServer::~TunnelServer() { Stop(); }

// Must be called from outside the server's own thread, because it joins it. After a failed Start
// no thread exists and it returns at once.
void TunnelServer::Stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  Impl& m = *impl_;
  // Posted so that the shared state is touched on the io thread. Once the context stops, suspended
  // coroutines do not resume, so EndSession cannot be counted on and tunnels are marked offline
  // here.
  asio::post(m.ioc, [&m] {
    m.stopped = true;
    asio::error_code ec;
    m.tunnel_acceptor.close(ec);
    m.http_acceptor.close(ec);
    for (auto& [id, r] : m.proxies) {
      if (r.acceptor) r.acceptor->close(ec);
      m.SetState(id, "offline");
    }
    for (auto& s : m.sessions) {
      s->closed = true;
      s->out.Close();
      s->mux->Close();
    }
    m.ioc.stop();
  });
  m.thread.join();
  // The thread has ended, so the maps can be cleared from the caller's thread.
  m.sessions.clear();
  m.proxies.clear();
  m.by_subdomain.clear();
}

}  // namespace zl::dev
