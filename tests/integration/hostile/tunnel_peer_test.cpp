// The engine against a tunnel server that breaks the rules after a good
// login: frames the multiplexer must refuse, control frames the codec must
// refuse, garbage in place of the cipher stream, streams it never asked for.
// Every fault that breaks the session is logged as a warning with its cause,
// the engine logs in again, and stopping it afterwards is prompt. Faults that
// only concern one stream leave the session up.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "raw_peer.h"
#include "support/engine_harness.h"

namespace {

using namespace enginetest;
using hostiletest::Frame;
using hostiletest::PeerConn;
using hostiletest::RawPeer;
using zl::test::waitUntil;
namespace ym = orv::yamux;

orv::client::ServiceOptions FastOptions() {
  orv::client::ServiceOptions o;
  o.reconnectTimeScale = 0.001;
  return o;
}

std::string Noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  // A leading zero byte would pass for the multiplexer's version.
  s[0] = '\x5a';
  return s;
}

std::string Packed(const orv::msg::Message& m) { return *orv::msg::Pack(m); }

// Our cipher vector on the first connection: fixed, so that bytes sent
// around the cipher decipher the same way on every run.
constexpr orv::CipherIv kFixedIv = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                    0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};

// What the client reads from `wire` sent around the cipher right after our
// vector.
std::string Deciphered(std::string wire) {
  std::string bytes(kFixedIv.begin(), kFixedIv.end());
  bytes += wire;
  auto dec = orv::Decryptor::New(orv::DeriveCipherKey(""));
  auto plain = dec->Open(std::span<char>(bytes.data(), bytes.size()));
  return std::string(plain->data(), plain->size());
}

// The first connection logs in and then misbehaves; later ones log in and
// behave.
RawPeer::Script FirstThen(std::function<void(PeerConn&)> hostile) {
  return [hostile = std::move(hostile)](PeerConn& c, int index) {
    if (!c.Login("hostile-run", index == 0 ? std::optional(kFixedIv) : std::nullopt)) return;
    if (index == 0) hostile(c);
    c.Drain();
  };
}

TEST(HostileTunnelServer, SessionBreakingFaultsAreLoggedWithTheirCauseAndTheEngineLogsInAgain) {
  struct Case {
    const char* name;
    std::function<void(PeerConn&)> act;
    const char* cause;  // what follows "read error: "
  };
  const Case cases[] = {
      {"data frame beyond the granted window",
       [](PeerConn& c) { c.SendRaw(PeerConn::Header(ym::kTypeData, 0, c.ControlStream(), 0x7fffffffu)); },
       "receive window exceeded"},
      {"unknown frame type", [](PeerConn& c) { c.SendFrame(9, 0, c.ControlStream(), 0); }, "invalid frame type"},
      {"unknown protocol version",
       [](PeerConn& c) { c.SendRaw(PeerConn::Header(ym::kTypePing, ym::kFlagSyn, 0, 1, 7)); },
       "invalid protocol version"},
      {"send window overflow",
       [](PeerConn& c) { c.SendFrame(ym::kTypeWindowUpdate, 0, c.ControlStream(), 0xffffffffu); }, "protocol error"},
      {"new stream with id 0", [](PeerConn& c) { c.SendFrame(ym::kTypeWindowUpdate, ym::kFlagSyn, 0, 0); },
       "duplicate stream id"},
      {"new stream with the control stream's id",
       [](PeerConn& c) { c.SendFrame(ym::kTypeWindowUpdate, ym::kFlagSyn, c.ControlStream(), 0); },
       "duplicate stream id"},
      {"control frame longer than the limit",
       [](PeerConn& c) { c.ControlSend(PeerConn::ControlFrame('2', 10241, std::string(10241, ' '))); },
       "message length exceed the limit"},
      {"control frame with a huge length field",
       [](PeerConn& c) { c.ControlSend(PeerConn::ControlFrame('2', std::int64_t{1} << 40, "{}")); },
       "message length exceed the limit"},
      {"control frame with a negative length",
       [](PeerConn& c) { c.ControlSend(PeerConn::ControlFrame('2', -1, "{}")); }, "message length error"},
      {"control frame of an unknown type", [](PeerConn& c) { c.ControlSend(PeerConn::ControlFrame('x', 2, "{}")); },
       "message type error"},
      {"control frame whose body is not the message",
       [](PeerConn& c) {
         const std::string body = R"({"proxy_name":42})";
         c.ControlSend(PeerConn::ControlFrame('2', static_cast<std::int64_t>(body.size()), body));
       },
       "json: cannot unmarshal number into"},
      // Deciphered, the noise starts with a byte that names no message.
      {"garbage on the control stream after the cipher vector",
       [](PeerConn& c) {
         const std::string noise = Noise(4096, 1);
         EXPECT_FALSE(orv::msg::DefaultMsgCtl().KnownCode(Deciphered(noise)[0]));
         c.SendData(c.ControlStream(), noise);
       },
       "message type error"},
      {"garbage in place of the multiplexer", [](PeerConn& c) { c.SendRaw(Noise(4096, 2)); },
       "invalid protocol version"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture logs;
    RawPeer peer(FirstThen(tc.act));
    EngineRun run(ClientConfig(peer.Port()), {}, FastOptions());
    ASSERT_TRUE(logs.WaitFor("read error: " + std::string(tc.cause))) << logs.Dump();
    auto lines = logs.Matching("read error: ");
    EXPECT_NE(lines[0].find("[W] "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("[hostile-run] "), std::string::npos) << lines[0];
    ASSERT_TRUE(logs.WaitFor("login to server success", 2)) << logs.Dump();
    EXPECT_EQ(logs.Count("try to reconnect to server..."), 1u) << logs.Dump();

    const auto t0 = std::chrono::steady_clock::now();
    run.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_FALSE(run.Result()) << run.Result().Text();
    EXPECT_TRUE(peer.WaitFinished(2, 30s));
  }
}

// After the fault the peer asks for a work connection: the client opening
// one proves that the session still runs.
bool SessionAnswersReqWorkConn(PeerConn& c, int* rstSeen = nullptr) {
  if (!c.ControlSend(Packed(orv::msg::ReqWorkConn{}))) return false;
  bool opened = false;
  c.Drain([&](const Frame& f) {
    if ((f.h.flags & ym::kFlagRst) && rstSeen) ++*rstSeen;
    if ((f.h.flags & ym::kFlagSyn) && f.h.stream_id != c.ControlStream() && f.h.stream_id % 2 == 1) opened = true;
    return opened;
  });
  return opened;
}

TEST(HostileTunnelServer, FaultsConfinedToOneStreamOrMessageLeaveTheSessionUp) {
  struct Case {
    const char* name;
    std::function<void(PeerConn&)> act;
    int minRsts;  // streams the client must refuse
  };
  const Case cases[] = {
      {"data and window updates for streams nobody opened",
       [](PeerConn& c) {
         c.SendData(99, std::string(1000, 'd'));
         c.SendFrame(ym::kTypeWindowUpdate, 0, 1001, 4096);
         c.SendFrame(ym::kTypeData, ym::kFlagFin, 77, 0);
       },
       0},
      {"more new streams than the accept backlog, each with data",
       [](PeerConn& c) {
         for (std::uint32_t i = 1; i <= 300; ++i) c.SendData(2 * i, std::string(1024, 's'), ym::kFlagSyn);
       },
       300 - 256},
      {"messages the client never expects on the control stream",
       [](PeerConn& c) {
         orv::msg::StartWorkConn start;
         start.ProxyName = "nobody";
         orv::msg::NewVisitorConnResp visitor;
         visitor.ProxyName = "v";
         std::string burst;
         for (int i = 0; i < 1000; ++i) burst += Packed(start);
         burst += Packed(visitor) + Packed(orv::msg::Login{}) + Packed(orv::msg::NatHoleResp{});
         c.ControlSend(burst);
       },
       0},
      {"a reply for a proxy that was never registered",
       [](PeerConn& c) {
         orv::msg::NewProxyResp resp;
         resp.ProxyName = "ghost";
         resp.RemoteAddr = ":1";
         c.ControlSend(Packed(resp));
       },
       0},
      {"extra keys and unknown keys in a message",
       [](PeerConn& c) {
         const std::string body = R"({"error":"","x":[1,{"y":null}],"ERROR":""})";
         c.ControlSend(PeerConn::ControlFrame('4', static_cast<std::int64_t>(body.size()), body));
       },
       0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture logs;
    std::atomic<bool> answered{false};
    std::atomic<int> rsts{0};
    RawPeer peer([&](PeerConn& c, int index) {
      if (!c.Login() || index > 0) return c.Drain();
      tc.act(c);
      int seen = 0;
      answered = SessionAnswersReqWorkConn(c, &seen);
      rsts = seen;
      c.Drain();
    });
    EngineRun run(ClientConfig(peer.Port()), {}, FastOptions());
    ASSERT_TRUE(waitUntil([&] { return answered.load(); }, 30s)) << logs.Dump();
    EXPECT_GE(rsts.load(), tc.minRsts);
    EXPECT_EQ(logs.Count("read error"), 0u) << logs.Dump();
    EXPECT_EQ(logs.Count("try to reconnect"), 0u) << logs.Dump();
    EXPECT_EQ(logs.Count("panic"), 0u) << logs.Dump();

    const auto t0 = std::chrono::steady_clock::now();
    run.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_FALSE(run.Result()) << run.Result().Text();
  }
}

// With TLS on, a server that answers the handshake with anything but TLS,
// or not at all, fails the first login with that cause and ends the run.
TEST(HostileTunnelServer, NoTlsFromTheServerFailsTheFirstLoginAndEndsTheRun) {
  struct Case {
    const char* name;
    std::function<void(PeerConn&)> act;
    bool silent;
  };
  const Case cases[] = {
      {"noise", [](PeerConn& c) { c.SendRaw(Noise(4096, 3)); }, false},
      {"a plain HTTP reply",
       [](PeerConn& c) { c.SendRaw("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"); },
       false},
      {"a TLS record header announcing a huge record",
       [](PeerConn& c) { c.SendRaw(std::string("\x16\x03\x03\xff\xff", 5)); }, false},
      {"silence", [](PeerConn&) {}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture logs;
    RawPeer peer([&](PeerConn& c, int) {
      tc.act(c);
      c.DrainRaw();
    });
    auto cfg = ClientConfig(peer.Port());
    cfg.Transport.TLS.Enable = true;
    cfg.Transport.TLS.ServerName = "127.0.0.1";
    auto opts = FastOptions();
    opts.loginReplyTimeout = 2s;
    EngineRun run(cfg, {}, opts);
    ASSERT_TRUE(run.Join(60s)) << logs.Dump();
    ASSERT_TRUE(run.Result());
    EXPECT_EQ(logs.Count("login to server failed: " + run.Result().Text()), 1u) << logs.Dump();
    EXPECT_EQ(logs.Count("login to server success"), 0u);
    // The cause, not a bare end of stream.
    EXPECT_NE(run.Result().Text(), "EOF");
    if (tc.silent) {
      EXPECT_EQ(run.Result().Text(), "read login response: i/o timeout");
    }
    EXPECT_TRUE(peer.WaitFinished(1, 30s));
  }
}

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The peer stops reading and sends pings as fast as it can: the client stops
// reading too once its answers pile up, so the peer cannot push all it
// wants and the client's memory stays flat; the stalled write ends the
// session after the write time-out and the engine logs in again.
TEST(HostileTunnelServer, PingsSentFasterThanTheirAnswersAreReadMeetBackpressure) {
  constexpr std::size_t kPingBytes = 48u << 20;
  LogCapture logs;
  std::atomic<std::size_t> sent{0};
  std::atomic<long> peakRss{0};
  RawPeer peer([&](PeerConn& c, int index) {
    if (!c.Login() || index > 0) return c.Drain();
    std::string batch;
    for (std::uint32_t i = 0; batch.size() < (1u << 20); ++i) {
      batch += PeerConn::Header(ym::kTypePing, ym::kFlagSyn, 0, i);
    }
    while (sent < kPingBytes && c.SendRaw(batch)) {
      sent += batch.size();
      peakRss = std::max(peakRss.load(), RssKiB());
    }
  });
  const long before = RssKiB();
  EngineRun run(ClientConfig(peer.Port()), {}, FastOptions());
  ASSERT_TRUE(logs.WaitFor("read error: connection write timeout", 1, 120s)) << logs.Dump();
  EXPECT_LT(sent.load(), kPingBytes);
  // Unanswered pings held in memory would take several times their size.
  EXPECT_LT(peakRss.load() - before, 128 * 1024) << "KiB";
  ASSERT_TRUE(logs.WaitFor("login to server success", 2)) << logs.Dump();

  const auto t0 = std::chrono::steady_clock::now();
  run.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_FALSE(run.Result()) << run.Result().Text();
}

}  // namespace
