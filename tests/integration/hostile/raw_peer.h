// A tunnel server written byte by byte on a blocking loopback socket, for
// tests that need frames our own multiplexer would never send: it plays the
// server side of the multiplexer by hand (acknowledges the client's control
// stream, answers the login, sends its cipher vector) and then hands the raw
// connection to a per-connection script.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/lib/crypto.h"
#include "engine/msg/ctl.h"
#include "engine/transport/frame.h"

namespace hostiletest {

namespace ym = orv::yamux;

struct Frame {
  ym::FrameHeader h;
  std::string payload;  // data frames only
};

// One accepted connection, blocking I/O with a read time limit.
class PeerConn {
 public:
  explicit PeerConn(int fd) : fd_(fd) {
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  bool SendRaw(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t w = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += static_cast<std::size_t>(w);
    }
    return true;
  }
  bool ReadExact(std::string& out, std::size_t n) {
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }

  static std::string Header(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
                            std::uint8_t version = ym::kProtoVersion) {
    ym::FrameHeader h;
    h.version = version;
    h.type = type;
    h.flags = flags;
    h.stream_id = id;
    h.length = length;
    std::string out(ym::kHeaderSize, '\0');
    ym::EncodeHeader(h, reinterpret_cast<std::uint8_t*>(out.data()));
    return out;
  }
  bool SendFrame(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
    return SendRaw(Header(type, flags, id, length));
  }
  bool SendData(std::uint32_t id, const std::string& payload, std::uint16_t flags = 0) {
    return SendRaw(Header(ym::kTypeData, flags, id, static_cast<std::uint32_t>(payload.size())) + payload);
  }

  // The next frame from the client; pings are answered on the way.
  std::optional<Frame> ReadFrame() {
    for (;;) {
      std::string hdr;
      if (!ReadExact(hdr, ym::kHeaderSize)) return std::nullopt;
      Frame f;
      f.h = ym::DecodeHeader(reinterpret_cast<const std::uint8_t*>(hdr.data()));
      if (f.h.type == ym::kTypeData && f.h.length > 0 && !ReadExact(f.payload, f.h.length)) return std::nullopt;
      if (f.h.type == ym::kTypePing && (f.h.flags & ym::kFlagSyn)) {
        if (!SendFrame(ym::kTypePing, ym::kFlagAck, 0, f.h.length)) return std::nullopt;
        continue;
      }
      return f;
    }
  }

  // Serves the login on the client's first stream and sends our cipher
  // vector (`iv`, or a random one). Afterwards ControlSend() encrypts on that
  // stream.
  bool Login(const std::string& runID = "hostile-run", std::optional<orv::CipherIv> iv = std::nullopt) {
    std::string pending;
    std::optional<std::int64_t> want;
    while (!want || static_cast<std::int64_t>(pending.size()) < *want) {
      auto f = ReadFrame();
      if (!f) return false;
      if (f->h.flags & ym::kFlagSyn) {
        ctlStream_ = f->h.stream_id;
        if (!SendFrame(ym::kTypeWindowUpdate, ym::kFlagAck, ctlStream_, 0)) return false;
      }
      if (f->h.type == ym::kTypeData && f->h.stream_id == ctlStream_) pending += f->payload;
      if (!want && pending.size() >= 9) {
        std::uint64_t len = 0;
        for (int i = 1; i <= 8; ++i) len = (len << 8) | static_cast<unsigned char>(pending[i]);
        want = 9 + static_cast<std::int64_t>(len);
      }
    }
    orv::msg::LoginResp resp;
    resp.Version = "0.52.3";
    resp.RunID = runID;
    auto packed = orv::msg::Pack(resp);
    if (!packed || !SendData(ctlStream_, *packed)) return false;
    auto enc =
        iv ? orv::Encryptor::WithIv(orv::DeriveCipherKey(""), *iv) : orv::Encryptor::New(orv::DeriveCipherKey(""));
    if (!enc) return false;
    enc_.emplace(std::move(*enc));
    return SendData(ctlStream_, enc_->Seal(""));
  }

  // Sends `plain` through the control-stream cipher.
  bool ControlSend(const std::string& plain) { return SendData(ctlStream_, enc_->Seal(plain)); }

  // A control frame with any code, length field and body.
  static std::string ControlFrame(char code, std::int64_t length, const std::string& body) {
    std::string out(1, code);
    for (int i = 7; i >= 0; --i)
      out.push_back(static_cast<char>((static_cast<std::uint64_t>(length) >> (8 * i)) & 0xff));
    return out + body;
  }

  std::uint32_t ControlStream() const { return ctlStream_; }

  // Reads bytes without looking at them until the client closes the connection.
  void DrainRaw() {
    std::string sink;
    while (ReadExact(sink, 1)) {
    }
  }

  // Reads and answers until the client closes the connection or `until` holds.
  void Drain(const std::function<bool(const Frame&)>& until = {}) {
    for (;;) {
      auto f = ReadFrame();
      if (!f) return;
      if (until && until(*f)) return;
    }
  }

 private:
  int fd_;
  std::uint32_t ctlStream_ = 1;
  std::optional<orv::Encryptor> enc_;
};

// Listens on 127.0.0.1 (port chosen by the system) and runs `script` on a
// thread of its own for every connection, with the connection's number
// (0 for the first).
class RawPeer {
 public:
  using Script = std::function<void(PeerConn&, int index)>;

  explicit RawPeer(Script script) : script_(std::move(script)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (int index = 0;; ++index) {
        int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        if (stopping_) {
          ::close(c);
          return;
        }
        fds_.push_back(c);
        accepted_++;
        cv_.notify_all();
        workers_.emplace_back([this, c, index] {
          PeerConn conn(c);
          script_(conn, index);
          std::lock_guard done(mu_);
          finished_++;
          cv_.notify_all();
        });
      }
    });
  }
  ~RawPeer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int c : fds_) ::shutdown(c, SHUT_RDWR);
    }
    ::shutdown(lfd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& w : workers_) w.join();
    for (int c : fds_) ::close(c);
    ::close(lfd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  int Port() const { return port_; }
  bool WaitAccepted(int n, std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return accepted_ >= n; });
  }
  // Scripts that have returned.
  bool WaitFinished(int n, std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return finished_ >= n; });
  }

 private:
  Script script_;
  int lfd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int accepted_ = 0;
  int finished_ = 0;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
};

}  // namespace hostiletest
