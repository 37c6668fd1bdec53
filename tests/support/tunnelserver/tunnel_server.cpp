/*
 * Plays the server end of the tunnel protocol on loopback, with replies a test can script and a
 * record of what the client sent. One thread runs the io_context and every coroutine on it.
 * AcceptLoop passes a connection to Serve or ServeDirect, both lead to ServeLogin, and then Reader
 * handles incoming messages while Writer empties the session's queue. A public connection, probe
 * or hold queues a Pending entry and asks the client for a work connection, which takes the oldest
 * entry. Test threads share scripted replies and the record under mu, and post work on sessions to
 * the io_context.
 */
#include "support/tunnelserver/tunnel_server.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <deque>
#include <future>
#include <set>

#include "engine/client/frames.h"
#include "engine/lib/crypto.h"
#include "engine/msg/ctl.h"
#include "engine/proxy/async.h"
#include "engine/proxy/proxy.h"
#include "engine/transport/conn.h"
#include "engine/transport/runtime.h"
#include "engine/transport/yamux.h"

namespace zltest {

namespace msg = orv::msg;
using asio::ip::tcp;

namespace {

// FloodWorkConns sends at most this many ReqWorkConn at once (the capacity of a session's queue).
constexpr int kMaxFlood = 1000;

// State of one client connection, shared by its Reader, Writer and WorkConns coroutines and by the
// sessions list. It stays in that list after it ends, so users of the list have to ask Closed().
struct Session {
  int id = 0;
  std::shared_ptr<orv::yamux::Session> mux;  // none for a client without TCPMux
  std::unique_ptr<orv::Conn> ctl;
  orv::proxy::BoundedQueue<msg::Message> out{kMaxFlood};
  orv::proxy::Signal thaw;
  bool frozen = false;
  bool ended = false;  // without a multiplexer: the control connection is done

  // `ended` matters only without a multiplexer, and ServeDirect sets it once the control
  // connection has been closed.
  bool Closed() const { return mux ? mux->IsClosed() : ended; }
  void Close() {
    if (mux) {
      mux->Close();
    } else if (ctl) {
      ctl->Close();
    }
  }
};

// What the next work connection is wanted for. A public connection is joined to it, a probe waits
// for the client to close it, and `hold` parks it.
struct Pending {
  std::string proxy;
  orv::ConnPtr publicConn;  // empty for a probe
  std::shared_ptr<std::promise<bool>> probe;
  std::chrono::milliseconds within{0};
  bool hold = false;  // keep the work connection open without a public side
};

}  // namespace

struct TunnelServer::Impl {
  // Declared first and so destroyed last, after the acceptors and sessions that refer to it.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;

  // Guards the members from rec to publicPorts, which test threads and the io_context thread
  // share. cv is notified when rec or publicPorts changes, not when a scripted reply does.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Record rec;
  std::pair<Reply, std::string> loginReply{Reply::kAccept, ""};
  std::pair<Reply, std::string> defaultProxyReply{Reply::kAccept, ""};
  std::map<std::string, std::pair<Reply, std::string>> proxyReplies;
  std::string startErr;
  std::pair<Reply, std::string> pongReply{Reply::kAccept, ""};
  bool multiplexed = true;
  std::map<std::string, int> publicPorts;

  // Executor-only state.
  std::vector<std::shared_ptr<Session>> sessions;
  std::map<std::string, std::unique_ptr<tcp::acceptor>> publicAcceptors;
  std::deque<Pending> pending;
  std::set<orv::Conn*> held;
  int runCounter = 0;
  int sessionCounter = 0;

  // Changes the record and wakes the waiting tests. `f` runs with mu held, so it must not lock mu
  // or call Update again.
  template <class F>
  void Update(F&& f) {
    {
      std::lock_guard lock(mu);
      f(rec);
    }
    cv.notify_all();
  }

  // Searches from the back because closed sessions stay in the list: with sessions 1, 2 and 3 of
  // which 3 is closed, the result is 2.
  std::shared_ptr<Session> Newest() {
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
      if (!(*it)->Closed()) return *it;
    }
    return nullptr;
  }

  void Send(const std::shared_ptr<Session>& s, msg::Message m) {
    // A missing session or a failed push loses the message without a report; a Pending entry
    // queued for it stays in place.
    if (s) (void)s->out.TryPush(m);
  }

  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(orv::kAwaitTuple);
      if (ec) co_return;
      orv::ConnPtr conn = std::make_unique<orv::TcpConn>(std::move(sock));
      bool mux = false;
      {
        std::lock_guard lock(mu);
        // Read for each accepted connection, so SetMultiplexed affects later connections and
        // leaves existing ones as they are.
        mux = multiplexed;
      }
      if (mux) {
        asio::co_spawn(ioc, Serve(std::move(conn)), asio::detached);
      } else {
        asio::co_spawn(ioc, ServeDirect(std::move(conn)), asio::detached);
      }
    }
  }

  asio::awaitable<void> Serve(orv::ConnPtr conn) {
    auto s = std::make_shared<Session>();
    s->id = ++sessionCounter;
    // Room for every stream a flood can make the client open at once: with the default backlog
    // (256), streams that arrive while this thread is busy elsewhere are refused, and the work
    // connections on them are lost for good.
    orv::yamux::Config cfg;
    cfg.accept_backlog = kMaxFlood + 64;
    s->mux = orv::yamux::Session::Server(std::move(conn), cfg);
    // Listed before the login is read, so DropSessions and the destructor can also close a client
    // that is still logging in.
    sessions.push_back(s);
    Update([](Record& r) { r.sessionsOpened++; });
    co_await ServeControl(s);
    // Writer runs detached and holds its own reference to the session; closing the queue lets its
    // Pop return nothing, which ends it.
    s->out.Close();
    s->mux->Close();
    Update([](Record& r) { r.sessionsClosed++; });
  }

  // A client without TCPMux: the first frame tells a control connection
  // (Login) from a work connection (NewWorkConn).
  asio::awaitable<void> ServeDirect(orv::ConnPtr conn) {
    msg::FrameReader fr;
    if (orv::Error err = co_await orv::client::ReadFrame(*conn, fr)) co_return;
    auto first = fr.Take();
    if (!first) co_return;
    if (auto* nwc = std::get_if<msg::NewWorkConn>(&*first)) {
      // The frame that identified the connection is already consumed, so it is passed along and
      // WorkConn's own read is skipped.
      co_await WorkConnAfter(std::move(conn), *nwc);
      co_return;
    }
    auto* login = std::get_if<msg::Login>(&*first);
    if (!login) co_return;
    auto s = std::make_shared<Session>();
    s->id = ++sessionCounter;
    s->ctl = std::move(conn);
    sessions.push_back(s);
    Update([](Record& r) { r.sessionsOpened++; });
    co_await ServeLogin(s, *login);
    s->out.Close();
    s->ctl->Close();
    s->ended = true;
    Update([](Record& r) { r.sessionsClosed++; });
  }

  asio::awaitable<void> ServeControl(std::shared_ptr<Session> s) {
    // The first stream is the control connection. WorkConns starts accepting only after the login
    // was answered, so it cannot take this one by mistake.
    auto first = co_await s->mux->Accept();
    if (first.ec) co_return;
    s->ctl = std::move(first.value);
    msg::Login login;
    if (orv::Error err = co_await orv::client::ReadMsgInto(*s->ctl, login)) co_return;
    co_await ServeLogin(s, login);
  }

  asio::awaitable<void> ServeLogin(std::shared_ptr<Session> s, msg::Login login) {
    std::pair<Reply, std::string> reply;
    {
      // The reply is copied before the login is recorded. A test that waits for the login and then
      // calls SetLoginReply therefore changes the next login, not this one.
      std::lock_guard lock(mu);
      reply = loginReply;
    }
    Update([&](Record& r) { r.logins.push_back(login); });
    // Returning is enough to drop the client, since both callers close the session afterwards.
    if (reply.first == Reply::kDrop) co_return;
    if (reply.first == Reply::kSilent) {
      co_await DrainUntilClosed(*s->ctl);
      co_return;
    }
    msg::LoginResp resp;
    resp.Version = "0.52.3";
    if (reply.first == Reply::kRefuse) {
      resp.Error = reply.second;
      (void)co_await orv::client::WriteFrame(*s->ctl, resp);
      // Keeps the connection open until the client leaves, so the refusal can be read before the
      // server closes its side.
      co_await DrainUntilClosed(*s->ctl);
      co_return;
    }
    // A client that brings a run ID keeps it across reconnects; one without gets srv-run-1, then
    // srv-run-2 and so on.
    resp.RunID = login.RunID.empty() ? "srv-run-" + std::to_string(++runCounter) : login.RunID;
    if (orv::Error err = co_await orv::client::WriteFrame(*s->ctl, resp)) co_return;

    // Writer is detached while Reader is awaited, so the session lasts as long as Reader does.
    // Both start after the plain login answer, because from here on the control connection is
    // encrypted.
    asio::co_spawn(ioc, Writer(s), asio::detached);
    // Without a multiplexer, work connections come in through AcceptLoop as separate TCP
    // connections.
    if (s->mux) asio::co_spawn(ioc, WorkConns(s), asio::detached);
    co_await Reader(s);
  }

  static asio::awaitable<void> DrainUntilClosed(orv::Conn& c) {
    char buf[512];
    for (;;) {
      auto r = co_await c.ReadSome(asio::buffer(buf));
      if (r.ec) co_return;
    }
  }

  // The one coroutine that writes to the control connection after login. Sealing and writing in
  // the same loop keeps the cipher stream in the order of the bytes on the wire, which a second
  // writer would break.
  asio::awaitable<void> Writer(std::shared_ptr<Session> s) {
    auto enc = orv::Encryptor::New(orv::DeriveCipherKey(""));
    if (!enc) co_return;
    for (;;) {
      auto m = co_await s->out.Pop();
      if (!m) co_return;
      auto packed = msg::Pack(*m);
      if (!packed) continue;
      std::string wire = enc->Seal(*packed);
      auto r = co_await s->ctl->Write(asio::buffer(wire));
      if (r.ec) co_return;
    }
  }

  asio::awaitable<void> Reader(std::shared_ptr<Session> s) {
    auto dec = orv::Decryptor::New(orv::DeriveCipherKey(""));
    if (!dec) co_return;
    // The client's encrypted stream starts with its IV. It is read in full, recorded for tests,
    // and given to the decryptor ahead of any message bytes.
    std::string iv(orv::kCipherIvSize, '\0');
    auto ivr = co_await s->ctl->ReadFull(asio::buffer(iv));
    if (ivr.ec) co_return;
    Update([&](Record& r) { r.clientIvs.push_back(iv); });
    (void)dec->Open(std::span<char>(iv.data(), iv.size()));
    msg::FrameReader fr;
    std::vector<char> buf(4096);
    std::string pending_bytes;
    for (;;) {
      // Checked before each read, so a read already waiting when Freeze is called still delivers
      // its bytes, and the session stops reading after that.
      if (s->frozen) co_await s->thaw.Wait();
      auto r = co_await s->ctl->ReadSome(asio::buffer(buf));
      // Bytes are handled before the error is looked at, so messages that arrive together with the
      // end of the stream still count.
      if (r.n > 0) {
        auto plain = dec->Open(std::span<char>(buf.data(), r.n));
        if (!plain) co_return;
        pending_bytes.append(plain->data(), plain->size());
        std::size_t off = 0;
        // Reads do not line up with messages. If 150 bytes hold a message of 100 and the start of
        // another, `off` passes 100 when the first is handled and reaches 150 with the second
        // unfinished; `fr` keeps that part for the next read.
        while (off < pending_bytes.size()) {
          auto used = fr.Feed(std::span<const char>(pending_bytes.data() + off, pending_bytes.size() - off));
          if (!used) co_return;
          off += *used;
          if (fr.Done()) {
            auto m = fr.Take();
            if (!m) co_return;
            OnMessage(s, *m);
          }
        }
        pending_bytes.erase(0, off);
      }
      if (r.ec) co_return;
    }
  }

  // Records each message before answering it, so a test sees the request even when the scripted
  // reply is silence. Message types not named here are ignored.
  void OnMessage(const std::shared_ptr<Session>& s, const msg::Message& m) {
    if (const auto* np = std::get_if<msg::NewProxy>(&m)) {
      Update([&](Record& r) {
        r.newProxies.push_back(*np);
        r.newProxyTimes.push_back(std::chrono::steady_clock::now());
      });
      std::pair<Reply, std::string> reply;
      {
        std::lock_guard lock(mu);
        auto it = proxyReplies.find(np->ProxyName);
        reply = it != proxyReplies.end() ? it->second : defaultProxyReply;
      }
      if (reply.first == Reply::kSilent) return;
      msg::NewProxyResp resp;
      resp.ProxyName = np->ProxyName;
      // A drop is answered like a refusal here, with the error text; the control connection stays
      // up.
      if (reply.first == Reply::kRefuse || reply.first == Reply::kDrop) {
        resp.Error = reply.second;
      } else {
        // Just a colon and the port, such as :40001 when the public listener got port 40001.
        resp.RemoteAddr = ":" + std::to_string(EnsurePublic(np->ProxyName));
      }
      Send(s, resp);
    } else if (const auto* cp = std::get_if<msg::CloseProxy>(&m)) {
      // Recorded only: the proxy's public listener stays open and keeps its port.
      Update([&](Record& r) { r.closeProxies.push_back(*cp); });
    } else if (std::holds_alternative<msg::Ping>(m)) {
      Update([](Record& r) { r.pings++; });
      std::pair<Reply, std::string> reply;
      {
        std::lock_guard lock(mu);
        reply = pongReply;
      }
      if (reply.first == Reply::kSilent) return;
      msg::Pong pong;
      // Only a refusal carries an error, so kDrop produces an ordinary pong.
      if (reply.first == Reply::kRefuse) pong.Error = reply.second;
      Send(s, pong);
    }
  }

  // Returns the proxy's public port, opening its listener on first use. A proxy registered again,
  // for instance after a reconnect, gets the same listener and port.
  int EnsurePublic(const std::string& name) {
    auto& acc = publicAcceptors[name];
    if (!acc) {
      acc = std::make_unique<tcp::acceptor>(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      int port = acc->local_endpoint().port();
      {
        std::lock_guard lock(mu);
        publicPorts[name] = port;
      }
      cv.notify_all();
      // The loop borrows a raw pointer. The map owns the acceptor and drops it only in the
      // destructor, after the thread has ended.
      asio::co_spawn(ioc, PublicLoop(name, acc.get()), asio::detached);
    }
    return acc->local_endpoint().port();
  }

  asio::awaitable<void> PublicLoop(std::string name, tcp::acceptor* acc) {
    for (;;) {
      auto [ec, sock] = co_await acc->async_accept(orv::kAwaitTuple);
      if (ec) co_return;
      // Queued before the request goes out, so the entry is there when the work connection
      // arrives. With no live session it waits for whichever work connection comes next.
      pending.push_back(Pending{name, std::make_unique<orv::TcpConn>(std::move(sock)), nullptr, {}});
      Send(Newest(), msg::ReqWorkConn{});
    }
  }

  asio::awaitable<void> Hold(orv::ConnPtr work);

  asio::awaitable<void> WorkConns(std::shared_ptr<Session> s) {
    for (;;) {
      auto st = co_await s->mux->Accept();
      if (st.ec) co_return;
      asio::co_spawn(ioc, WorkConn(orv::ConnPtr(std::move(st.value))), asio::detached);
    }
  }

  asio::awaitable<void> WorkConn(orv::ConnPtr work) {
    msg::NewWorkConn nwc;
    if (orv::Error err = co_await orv::client::ReadMsgInto(*work, nwc)) co_return;
    co_await WorkConnAfter(std::move(work), nwc);
  }

  asio::awaitable<void> WorkConnAfter(orv::ConnPtr work, msg::NewWorkConn nwc) {
    Update([&](Record& r) { r.workConns.push_back(nwc); });
    // An unrequested work connection is recorded and then released, since nothing waits for it.
    if (pending.empty()) co_return;
    // Matching goes by arrival and not by proxy name: if A was queued before B, the first work
    // connection serves A, whichever request caused it.
    Pending p = std::move(pending.front());
    pending.pop_front();
    msg::StartWorkConn start;
    start.ProxyName = p.proxy;
    // Probes leave out the scripted error, so they test the client's handling of a normal start.
    if (!p.probe) {
      std::lock_guard lock(mu);
      start.Error = startErr;
    }
    // The public client's address, as a tunnel server names it.
    if (p.publicConn) {
      const std::string addr = p.publicConn->RemoteAddress();
      // The last colon separates the port, as an IPv6 address has colons of its own: [::1]:5000
      // becomes address ::1 and port 5000.
      const std::size_t colon = addr.rfind(':');
      if (colon != std::string::npos) {
        start.SrcAddr = addr.substr(0, colon);
        if (start.SrcAddr.size() >= 2 && start.SrcAddr.front() == '[') {
          start.SrcAddr = start.SrcAddr.substr(1, start.SrcAddr.size() - 2);
        }
        start.SrcPort = static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1)));
      }
    }
    if (orv::Error err = co_await orv::client::WriteFrame(*work, start)) co_return;
    if (p.hold) {
      co_await Hold(std::move(work));
      co_return;
    }
    if (p.probe) {
      char b[64];
      auto r = co_await orv::WithTimeout(work->ReadSome(asio::buffer(b)), p.within);
      // True only if the read failed within the limit, meaning the connection ended. A time-out
      // leaves `r` empty and arriving data leaves `ec` unset, so both give false.
      p.probe->set_value(r.has_value() && r->ec);
      co_return;
    }
    // The client has been told the error; returning releases the work connection and the public
    // one together.
    if (!start.Error.empty()) co_return;
    co_await orv::proxy::Join(*p.publicConn, *work);
  }
};

// Impl::Hold keeps a work connection until ReleaseHeld or the client closes it.
asio::awaitable<void> TunnelServer::Impl::Hold(orv::ConnPtr work) {
  held.insert(work.get());
  Update([](Record& r) { r.heldWorkConns++; });
  char buf[512];
  for (;;) {
    auto r = co_await work->ReadSome(asio::buffer(buf));
    if (r.ec) break;
  }
  // Erased while `work` is still alive, so ReleaseHeld does not meet a pointer to a destroyed
  // connection.
  held.erase(work.get());
  Update([](Record& r) { r.heldWorkConns--; });
}

TunnelServer::TunnelServer() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  // Listening starts before the thread does, so port_ is valid when the constructor returns and an
  // early client simply waits to be accepted.
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->ioc, impl_->AcceptLoop(), asio::detached);
  impl_->thread = std::thread([this] {
    // Keeps run() from returning when no operation is outstanding, so work posted later still
    // finds a running thread.
    auto guard = asio::make_work_guard(impl_->ioc);
    impl_->ioc.run();
  });
}

TunnelServer::~TunnelServer() {
  // Sessions and acceptors belong to the io_context thread, so closing them is posted there.
  // stop() then ends run() without waiting for the coroutines to finish.
  asio::post(impl_->ioc, [this] {
    impl_->acceptor.close();
    for (auto& [n, a] : impl_->publicAcceptors) a->close();
    for (auto& s : impl_->sessions) {
      s->thaw.Fire();
      s->Close();
    }
    impl_->ioc.stop();
  });
  impl_->thread.join();
  // After the join no other thread can touch this state, so it is cleared here directly.
  impl_->pending.clear();
  impl_->sessions.clear();
  impl_->publicAcceptors.clear();
}

void TunnelServer::SetLoginReply(Reply r, std::string text) {
  std::lock_guard lock(impl_->mu);
  impl_->loginReply = {r, std::move(text)};
}

void TunnelServer::SetProxyReply(const std::string& proxy, Reply r, std::string text) {
  std::lock_guard lock(impl_->mu);
  // An empty name sets the reply for proxies that have none of their own.
  if (proxy.empty()) {
    impl_->defaultProxyReply = {r, std::move(text)};
  } else {
    impl_->proxyReplies[proxy] = {r, std::move(text)};
  }
}

void TunnelServer::SetStartWorkConnError(std::string text) {
  std::lock_guard lock(impl_->mu);
  impl_->startErr = std::move(text);
}

void TunnelServer::SetPongReply(Reply r, std::string text) {
  std::lock_guard lock(impl_->mu);
  impl_->pongReply = {r, std::move(text)};
}

void TunnelServer::SetMultiplexed(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->multiplexed = on;
}

void TunnelServer::DropSessions() {
  asio::post(impl_->ioc, [this] {
    for (auto& s : impl_->sessions) {
      // A frozen Reader waits on this signal and not on the socket, so closing alone would not
      // wake it.
      s->thaw.Fire();
      s->Close();
    }
  });
}

void TunnelServer::Freeze() {
  asio::post(impl_->ioc, [this] {
    // Marks the sessions that exist when this runs; a client that connects afterwards is served
    // normally.
    for (auto& s : impl_->sessions) s->frozen = true;
  });
}

void TunnelServer::SendToClient(msg::Message m) {
  // The receiver is chosen when the posted work runs, so a reconnect in between moves the message
  // to the new session.
  asio::post(impl_->ioc, [this, m = std::move(m)] { impl_->Send(impl_->Newest(), m); });
}

// Blocks the caller, so it must not run on the io_context thread, which has to produce the result.
// The promise is shared, so an answer after the wait gave up still has a valid place to go.
bool TunnelServer::ProbeWorkConn(const std::string& proxy, std::chrono::milliseconds within) {
  auto promise = std::make_shared<std::promise<bool>>();
  auto fut = promise->get_future();
  asio::post(impl_->ioc, [this, proxy, promise, within] {
    impl_->pending.push_back(Pending{proxy, nullptr, promise, within});
    impl_->Send(impl_->Newest(), msg::ReqWorkConn{});
  });
  // `within` starts once the client's work connection has been answered; the extra 30 seconds
  // cover its arrival. False can also mean that none came.
  if (fut.wait_for(within + std::chrono::seconds(30)) != std::future_status::ready) return false;
  return fut.get();
}

void TunnelServer::FloodWorkConns(const std::string& proxy, int n) {
  asio::post(impl_->ioc, [this, proxy, n] {
    auto s = impl_->Newest();
    // The loop does not yield, so Writer cannot empty the queue meanwhile. Keep `n` within
    // kMaxFlood: requests that do not fit are lost while their entries stay queued.
    for (int i = 0; i < n; ++i) {
      Pending p;
      p.proxy = proxy;
      p.hold = true;
      impl_->pending.push_back(std::move(p));
      impl_->Send(s, msg::ReqWorkConn{});
    }
  });
}

void TunnelServer::ReleaseHeld() {
  asio::post(impl_->ioc, [this] {
    const auto held = impl_->held;  // closing may end a holder at once
    for (orv::Conn* c : held) c->Close();
  });
}

std::optional<int> TunnelServer::PublicPort(const std::string& proxy, std::chrono::milliseconds wait) {
  std::unique_lock lock(impl_->mu);
  // The port appears when the client's registration is accepted, so a refused or unanswered proxy
  // runs into the time-out.
  if (!impl_->cv.wait_for(lock, wait, [&] { return impl_->publicPorts.contains(proxy); })) return std::nullopt;
  return impl_->publicPorts[proxy];
}

TunnelServer::Record TunnelServer::Snapshot() const {
  std::lock_guard lock(impl_->mu);
  return impl_->rec;
}

bool TunnelServer::WaitFor(const std::function<bool(const Record&)>& pred, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // `pred` runs with mu held, so it must use its argument and not call Snapshot, LiveSessions or
  // the setters.
  return impl_->cv.wait_for(lock, timeout, [&] { return pred(impl_->rec); });
}

int TunnelServer::LiveSessions() const {
  std::lock_guard lock(impl_->mu);
  // Counts a multiplexed client from its connection on, even before login, but a direct one only
  // once its Login frame was read.
  return impl_->rec.sessionsOpened - impl_->rec.sessionsClosed;
}

}  // namespace zltest
