// A tunnel server for tests, on loopback, with a thread of its own. It
// speaks the server side of the control protocol (yamux server role, login,
// the control-stream cipher, registrations, work connections) and can be
// scripted to misbehave: refuse or ignore logins, refuse or ignore
// registrations, attach public connections with an error, leave pings
// unanswered or answer them with an error, drop every session, or stop
// reading. It can also serve clients that do not multiplex: each connection
// is then a control connection or a work connection of its own.
//
// Every registered proxy that the server accepts gets a public TCP port on
// 127.0.0.1: each connection to it makes the server send ReqWorkConn, and
// the next work connection the client opens carries that public connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/msg/msg.h"

namespace zltest {

class TunnelServer {
 public:
  enum class Reply { kAccept, kRefuse, kSilent, kDrop };

  TunnelServer();
  ~TunnelServer();
  TunnelServer(const TunnelServer&) = delete;
  TunnelServer& operator=(const TunnelServer&) = delete;

  int Port() const { return port_; }

  // Script. Logins: accept (default; the run id is kept when the client
  // sends one, else a new "srv-run-N"), refuse with `text`, never answer, or
  // close the session.
  void SetLoginReply(Reply r, std::string text = {});
  // Registrations of `proxy` (or of every proxy when empty): accept
  // (default), refuse with `text`, or never answer.
  void SetProxyReply(const std::string& proxy, Reply r, std::string text = {});
  // The error StartWorkConn carries for new public connections ("" = none).
  void SetStartWorkConnError(std::string text);
  // Pings: answer with a Pong (default), answer with a Pong carrying `text`
  // as its error (kRefuse), or never answer (kSilent).
  void SetPongReply(Reply r, std::string text = {});
  // Multiplexed connections (default) or one connection per control or work
  // connection, for clients with TCPMux off. Set it before the client connects.
  void SetMultiplexed(bool on);
  // Closes every session (the TCP connection under it).
  void DropSessions();
  // Stops reading control messages on every live session.
  void Freeze();

  // Sends one message on the control connection of the newest session.
  void SendToClient(orv::msg::Message m);
  // Sends ReqWorkConn and answers the next work connection with
  // StartWorkConn{proxy}; true when the client closes that work connection
  // within `within`.
  bool ProbeWorkConn(const std::string& proxy, std::chrono::milliseconds within);

  // Floods the newest session with `n` ReqWorkConn (at most 1000 at once)
  // and answers each work connection that follows with StartWorkConn{proxy},
  // then holds it open without a public connection until ReleaseHeld().
  void FloodWorkConns(const std::string& proxy, int n);
  // Closes every held work connection.
  void ReleaseHeld();

  // The public port of an accepted proxy (waits for the registration).
  std::optional<int> PublicPort(const std::string& proxy, std::chrono::milliseconds wait = std::chrono::seconds(30));

  // Observations.
  struct Record {
    std::vector<orv::msg::Login> logins;
    std::vector<orv::msg::NewProxy> newProxies;
    // When each of newProxies arrived.
    std::vector<std::chrono::steady_clock::time_point> newProxyTimes;
    std::vector<orv::msg::CloseProxy> closeProxies;
    std::vector<orv::msg::NewWorkConn> workConns;
    int pings = 0;
    int sessionsOpened = 0;
    int sessionsClosed = 0;
    // Work connections held open by FloodWorkConns right now.
    int heldWorkConns = 0;
    // Each session's first 16 bytes after the login reply (the client's IV).
    std::vector<std::string> clientIvs;
  };
  Record Snapshot() const;
  // Waits until `pred` holds for the record (re-checked on every event).
  bool WaitFor(const std::function<bool(const Record&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  int LiveSessions() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace zltest
