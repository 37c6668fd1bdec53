/*
 * Runs one logged-in session with the tunnel server over its encrypted control connection. Reader
 * decrypts frames into `readCh_`, MsgHandler acts on them and adds heartbeats, and Writer encrypts
 * what `sendCh_` holds; the proxies send through that same queue. When Reader ends, Worker takes
 * the rest down in a fixed order, so closing the connection is how other code ends the session.
 * The coroutines hold shared pointers to the Control, which therefore has to be owned by one
 * before Run.
 */
#include "engine/client/control.h"

#include <execinfo.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cstdlib>
#include <exception>
#include <string>

#include "engine/client/frames.h"
#include "engine/lib/io.h"
#include "engine/msg/ctl.h"
#include "engine/transport/runtime.h"

namespace orv::client {

namespace {

// The current call stack on one line.
std::string CallStack() {
  void* frames[48];
  int n = backtrace(frames, 48);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (!out.empty()) out += " <- ";
    // backtrace_symbols returns null when it has no memory; the frames then show as "?". It
    // allocates all names as one block, hence the single free below.
    out += names ? names[i] : "?";
  }
  std::free(names);  // NOLINT(cppcoreguidelines-no-malloc): allocated by backtrace_symbols
  return out;
}

}  // namespace

asio::awaitable<void> VisitorManager::Run() {
  while (!closed_) {
    // No visitors are configured: nothing to (re)start on a pass.
    co_await wake_.WaitUntil(Clock::now() + std::chrono::seconds(10));
  }
}

void VisitorManager::Close() {
  if (closed_) return;
  // Set before the notification so that a woken Run sees it and leaves.
  closed_ = true;
  wake_.NotifyAll();
  xl_.Infof("gracefully shutdown visitor manager");
}

Control::Control(asio::any_io_executor ex, Context ctx, const log::Logger& xl, std::string runID, ConnPtr conn,
                 std::shared_ptr<ServerConnection> cm, const config::ClientCommonConfig& clientCfg, ProxyList pxyCfgs,
                 auth::Setter& authSetter, ControlOptions opts)
    : ex_(std::move(ex)),
      ctx_(std::move(ctx)),
      xl_(xl),
      runID_(std::move(runID)),
      conn_(std::move(conn)),
      cm_(std::move(cm)),
      clientCfg_(clientCfg),
      pxyCfgs_(std::move(pxyCfgs)),
      authSetter_(authSetter),
      opts_(std::move(opts)),
      key_(DeriveCipherKey(clientCfg.Auth.Token)) {
  // The manager sends its messages through this object, which is why the destructor drops it
  // explicitly while the queues still exist.
  pm_ = std::make_unique<proxy::Manager>(ex_, static_cast<proxy::MessageTransporter&>(*this), xl_, opts_.proxyTimings,
                                         opts_.inspector);
  vm_ = std::make_unique<VisitorManager>(xl_);
}

Control::~Control() {
  // Messages of proxies stopped from here on are dropped.
  sendCh_.Close();
  readCh_.Close();
  pm_.reset();
}

Error Control::Send(msg::Message m) {
  // A full queue keeps the message in line behind every earlier one.
  if (!sendCh_.PushInLine(std::move(m))) return Error::New("control send queue is closed");
  return {};
}

void Control::Run() {
  // The pointer is passed as a parameter and not captured: parameters live in the coroutine's
  // frame, whereas the lambda is gone once this statement ends.
  asio::co_spawn(
      ex_, [](std::shared_ptr<Control> self) -> asio::awaitable<void> { co_await self->Worker(); }(shared_from_this()),
      asio::detached);
  pm_->Reload(pxyCfgs_);
  asio::co_spawn(
      ex_,
      [](std::shared_ptr<Control> self) -> asio::awaitable<void> { co_await self->vm_->Run(); }(shared_from_this()),
      asio::detached);
}

void Control::CloseConn() {
  if (conn_) conn_->Close();
}

void Control::CloseConnOrderly() {
  // The flag goes first, because closing wakes the reader and writer and they read it to tell an
  // intended end from a failure.
  closedByUs_ = true;
  CloseConn();
}

void Control::GracefulClose(Clock::duration d) {
  // Proxies and visitors stop first, while the connection is still open, so with a positive `d`
  // their close messages have that long to go out. With zero or less the connection closes at
  // once.
  pm_->Close();
  vm_->Close();
  if (d <= Clock::duration::zero()) {
    CloseConnOrderly();
    cm_->Close();
    return;
  }
  asio::co_spawn(
      ex_,
      [](std::shared_ptr<Control> self, Clock::duration wait) -> asio::awaitable<void> {
        asio::steady_timer t(self->ex_, wait);
        co_await t.async_wait(kAwaitTuple);
        self->CloseConnOrderly();
        self->cm_->Close();
      }(shared_from_this(), d),
      asio::detached);
}

asio::awaitable<void> Control::Worker() {
  auto self = shared_from_this();
  asio::co_spawn(
      ex_, [](std::shared_ptr<Control> c) -> asio::awaitable<void> { co_await c->MsgHandler(); }(self), asio::detached);
  asio::co_spawn(
      ex_, [](std::shared_ptr<Control> c) -> asio::awaitable<void> { co_await c->Reader(); }(self), asio::detached);
  asio::co_spawn(
      ex_, [](std::shared_ptr<Control> c) -> asio::awaitable<void> { co_await c->Writer(); }(self), asio::detached);

  // Waits for Reader to end, whatever the cause. Closing `readCh_` then releases a handler waiting
  // for messages. `sendCh_` stays open until the handler has finished, since the handler queues
  // pings, and closing it lets Writer finish.
  co_await closedCh_.Wait();
  readCh_.Close();
  co_await readerShutdown_.Wait();
  co_await msgHandlerShutdown_.Wait();
  sendCh_.Close();
  co_await writerShutdown_.Wait();
  // Reached with `sendCh_` closed, so whatever the proxies still try to send is refused by Send
  // instead of piling up without a writer.
  pm_->Close();
  vm_->Close();
  closedDone_.Fire();
  cm_->Close();
}

void Control::LogPanic(const char* what) {
  xl_.Errorf("panic error: %v", std::string(what));
  xl_.Errorf("%s", CallStack());
}

// Keeps an exception inside the body from skipping the events its caller fires afterwards; Worker
// would wait for those forever. Closing the connection makes Reader end too, so a failure in the
// handler also takes the session down.
asio::awaitable<void> Control::Guarded(asio::awaitable<void> body) {
  try {
    co_await std::move(body);
  } catch (const std::exception& e) {
    LogPanic(e.what());
    CloseConn();
  } catch (...) {
    LogPanic("unknown exception");
    CloseConn();
  }
}

asio::awaitable<void> Control::Reader() {
  co_await Guarded(ReaderBody());
  // Fired on normal and failed ends alike. This one starts the teardown, the next lets Worker move
  // past its wait for the reader.
  closedCh_.Fire();
  readerShutdown_.Fire();
}

asio::awaitable<void> Control::ReaderBody() {
  auto dec = Decryptor::New(key_);
  Error err;
  if (!dec) {
    err = dec.error();
  } else {
    msg::FrameReader fr;
    std::vector<char> buf(4096);
    std::string pending;
    while (!err) {
      IoResult r = co_await conn_->ReadSome(asio::buffer(buf));
      // Bytes are handled before the error code is looked at, so data that arrives together with
      // the end of the stream still counts.
      if (r.n > 0) {
        auto plain = dec->Open(std::span<char>(buf.data(), r.n));
        if (!plain) {
          err = plain.error();
          break;
        }
        pending.append(plain->data(), plain->size());
        std::size_t off = 0;
        // Frames and reads don't line up. If a read brings one and a half frames, the first pass
        // completes and queues a message, and the next feeds the remaining half to `fr`, which is
        // kept across reads to finish it later.
        while (off < pending.size()) {
          auto used = fr.Feed(std::span<const char>(pending.data() + off, pending.size() - off));
          if (!used) {
            err = used.error();
            break;
          }
          off += *used;
          if (fr.Done()) {
            auto m = fr.Take();
            if (!m) {
              err = m.error();
              break;
            }
            // A failed push means the queue was closed during teardown, so the reader leaves
            // without logging an error.
            if (!co_await readCh_.Push(std::move(*m))) co_return;
          }
        }
        // Drops just the bytes that the frame reader took.
        pending.erase(0, off);
      }
      if (!err && r.ec) err = IsEOF(r.ec) ? ErrEOF() : FromErrorCode(r.ec);
    }
  }
  // After our own close the reader only sees the end it was told of.
  if (err.Is(ErrEOF()) || closedByUs_) {
    xl_.Debugf("read from control connection EOF");
  } else {
    xl_.Warnf("read error: %v", err);
    // Needed for errors such as a malformed frame, where the connection itself is still open.
    CloseConn();
  }
}

asio::awaitable<void> Control::Writer() {
  auto enc = Encryptor::New(key_);
  if (!enc) {
    xl_.Errorf("crypto new writer error: %v", enc.error());
    CloseConn();
    // Worker waits for this event on every teardown, so the early exit has to fire it as well.
    writerShutdown_.Fire();
    co_return;
  }
  for (;;) {
    auto m = co_await sendCh_.Pop();
    if (!m) {
      xl_.Infof("control writer is closing");
      break;
    }
    auto packed = msg::Pack(*m);
    Error err = packed.error();
    if (!err) {
      std::string wire = enc->Seal(*packed);
      // The write is awaited before the next message is taken, so messages reach the server in
      // queue order and never interleave.
      IoResult r = co_await conn_->Write(asio::buffer(wire));
      if (r.ec) err = FromErrorCode(r.ec);
    }
    if (err && closedByUs_) {
      // The session is being closed on purpose: what is still queued (the
      // proxies' close messages) is dropped.
      sendCh_.Close();
      xl_.Infof("control writer is closing");
      break;
    }
    if (err) {
      xl_.Warnf("write message to control connection error: %v", err);
      // Nobody writes any more: later messages are dropped instead of
      // filling the queue.
      sendCh_.Close();
      break;
    }
  }
  writerShutdown_.Fire();
}

asio::awaitable<void> Control::MsgHandler() {
  co_await Guarded(MsgHandlerBody());
  msgHandlerShutdown_.Fire();
}

asio::awaitable<void> Control::MsgHandlerBody() {
  const auto hb = std::chrono::seconds(clientCfg_.Transport.HeartbeatInterval);
  const auto hbTimeout = std::chrono::seconds(clientCfg_.Transport.HeartbeatTimeout);
  // The pong timeout is checked when both settings are at least 1 and TCPMux is explicitly off;
  // unset counts as on.
  const bool checkTimeout = clientCfg_.Transport.HeartbeatInterval >= 1 && clientCfg_.Transport.HeartbeatTimeout >= 1 &&
                            !config::FlagOr(clientCfg_.Transport.TCPMux, true);
  auto now = Clock::now();
  // A time point of max stands for "never", so the loop needs no separate case for a switched-off
  // timer.
  auto nextPing = hb.count() > 0 ? now + hb : Clock::time_point::max();
  auto nextCheck = checkTimeout ? now + std::chrono::seconds(1) : Clock::time_point::max();
  // The start counts as a pong, which gives the server a full timeout before the first one is due.
  lastPong_ = now;

  for (;;) {
    now = Clock::now();
    if (now >= nextPing) {
      // Advances from the planned time, not from now, so delays don't shift the schedule. With a
      // 10 second interval and a loop held up until second 35, the pings due at 10, 20 and 30 go
      // out one after another and the next is due at 40.
      nextPing += hb;
      xl_.Debugf("send heartbeat to server");
      msg::Ping ping;
      if (Error err = authSetter_.SetPing(ping)) {
        xl_.Warnf("error during ping authentication: %v", err);
        co_return;
      }
      co_await sendCh_.Push(std::move(ping));
      continue;
    }
    if (now >= nextCheck) {
      nextCheck += std::chrono::seconds(1);
      // With a timeout of 90 seconds, a gap of exactly 90 still passes; the first check beyond it
      // closes the connection.
      if (now - lastPong_ > hbTimeout) {
        xl_.Warnf("heartbeat timeout");
        CloseConn();
        co_return;
      }
      continue;
    }
    // Waits no longer than the nearer of the two timers; a timeout goes round the loop again so
    // that the due one runs.
    auto r = co_await readCh_.PopUntil(std::min(nextPing, nextCheck));
    if (r.status == proxy::BoundedQueue<msg::Message>::PopStatus::kClosed) co_return;
    if (r.status == proxy::BoundedQueue<msg::Message>::PopStatus::kTimeout) continue;
    const msg::Message& m = *r.value;
    if (opts_.onMessageForTest) opts_.onMessageForTest(m);
    if (std::holds_alternative<msg::ReqWorkConn>(m)) {
      // Runs on its own because it waits for a new connection and for the server's answer on it.
      // Awaited here, it would hold up pongs and further requests.
      asio::co_spawn(
          ex_,
          [](std::shared_ptr<Control> self) -> asio::awaitable<void> {
            co_await self->HandleReqWorkConn();
          }(shared_from_this()),
          asio::detached);
    } else if (const auto* resp = std::get_if<msg::NewProxyResp>(&m)) {
      HandleNewProxyResp(*resp);
    } else if (const auto* pong = std::get_if<msg::Pong>(&m)) {
      // A pong with an error closes the connection and does not refresh `lastPong_`.
      if (!pong->Error.empty()) {
        xl_.Errorf("Pong contains error: %s", pong->Error);
        CloseConn();
        co_return;
      }
      lastPong_ = Clock::now();
      xl_.Debugf("receive heartbeat from server");
    }
  }
}

// Opens a connection, announces it under this session's run ID, then waits until the server names
// the proxy it is for. Failures up to that point cost this one connection and leave the session
// running.
asio::awaitable<void> Control::HandleReqWorkConn() {
  auto conn = co_await cm_->Connect();
  if (!conn) {
    if (closedByUs_) co_return;  // the session is being closed on purpose
    xl_.Warnf("start new connection to server error: %v", conn.error());
    co_return;
  }
  ConnPtr workConn = std::move(*conn);
  msg::NewWorkConn m;
  m.RunID = runID_;
  if (Error err = authSetter_.SetNewWorkConn(m)) {
    xl_.Warnf("error during NewWorkConn authentication: %v", err);
    co_return;
  }
  if (Error err = co_await WriteFrame(*workConn, m)) {
    if (!closedByUs_) xl_.Warnf("work connection write to server error: %v", err);
    workConn->Close();
    co_return;
  }
  msg::StartWorkConn start;
  if (Error err = co_await ReadMsgInto(*workConn, start)) {
    xl_.Tracef("work connection closed before response StartWorkConn message: %v", err);
    workConn->Close();
    co_return;
  }
  if (!start.Error.empty()) {
    xl_.Errorf("StartWorkConn contains error: %s", start.Error);
    workConn->Close();
    co_return;
  }
  // Copied out first, because `start` is moved into the same call that needs the name.
  std::string name = start.ProxyName;
  pm_->HandleWorkConn(name, std::move(workConn), std::move(start));
}

void Control::HandleNewProxyResp(const msg::NewProxyResp& m) {
  // The server's error text is passed on as it came, so a refusal goes through StartProxy as well.
  if (Error err = pm_->StartProxy(m.ProxyName, m.RemoteAddr, m.Error)) {
    xl_.Warnf("[%s] start error: %v", m.ProxyName, err);
  } else {
    xl_.Infof("[%s] start proxy success", m.ProxyName);
  }
}

}  // namespace orv::client
