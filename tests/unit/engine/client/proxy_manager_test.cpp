// The proxy manager and its wrappers on one executor, with the session's
// send queue replaced by a recording transporter.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "engine/log/log.h"
#include "engine/proxy/async.h"
#include "engine/proxy/proxy.h"

namespace {

using namespace std::chrono_literals;
using orv::proxy::Manager;

class Recorder : public orv::proxy::MessageTransporter {
 public:
  orv::Error Send(orv::msg::Message m) override {
    if (closed) return orv::Error::New("closed");
    sent.push_back(std::move(m));
    return {};
  }
  std::vector<std::string> Kinds() const {
    std::vector<std::string> out;
    for (auto& m : sent) out.emplace_back(orv::msg::TypeName(m));
    return out;
  }
  std::vector<orv::msg::Message> sent;
  bool closed = false;
};

std::shared_ptr<const orv::config::ProxyConfigurer> Tcp(const std::string& name, int port) {
  auto p = std::make_shared<orv::config::TCPProxyConfig>();
  p->Name = name;
  p->Type = "tcp";
  p->LocalIP = "127.0.0.1";
  p->LocalPort = port;
  return p;
}

class ManagerTest : public ::testing::Test {
 protected:
  static constexpr auto kResendAfter = 100ms;
  static constexpr auto kRetryAfterError = 150ms;

  ManagerTest() {
    orv::log::EngineLogger::Get().SetSinkForTest([this](std::string_view l) { lines.emplace_back(l); });
    xl.AppendPrefix("run1");
    orv::proxy::Timings t;
    t.statusCheckInterval = 10ms;
    t.resendAfter = kResendAfter;
    t.retryAfterError = kRetryAfterError;
    // The delays run on the test's clock; the status checks still wake every 10 ms.
    t.now = [this] {
      ++clockReads;
      return clock;
    };
    pm = std::make_unique<Manager>(ioc.get_executor(), rec, xl, t);
  }
  ~ManagerTest() override {
    pm.reset();
    ioc.run_for(50ms);
    orv::log::EngineLogger::Get().SetSinkForTest({});
  }
  // Runs the executor until `n` more status-check passes have run (each reads the clock once).
  bool Passes(int n) {
    const int until = clockReads + n;
    const auto limit = std::chrono::steady_clock::now() + 10s;
    ioc.restart();
    while (clockReads < until && std::chrono::steady_clock::now() < limit) ioc.run_one_for(100ms);
    return clockReads >= until;
  }
  std::size_t Count(const std::string& part) const {
    std::size_t n = 0;
    for (auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
  std::string Phase(const std::string& name) const {
    for (auto& s : pm->GetAllProxyStatus()) {
      if (s.Name == name) return s.Phase;
    }
    return "";
  }

  asio::io_context ioc;
  Recorder rec;
  orv::log::Logger xl;
  std::vector<std::string> lines;
  orv::Clock::time_point clock = orv::Clock::time_point() + 1h;
  int clockReads = 0;
  std::unique_ptr<Manager> pm;
};

TEST_F(ManagerTest, ReloadAddsOnceRemovesChangedAndKeepsIdentical) {
  pm->Reload({Tcp("web", 1), Tcp("web", 2), Tcp("api", 3)});
  ASSERT_TRUE(Passes(2));  // the first pass of each proxy
  auto st = pm->GetAllProxyStatus();
  ASSERT_EQ(st.size(), 2u);
  for (auto& s : st) {
    if (s.Name == "web") {
      EXPECT_EQ(s.Cfg->GetBaseConfig().LocalPort, 1);  // the first definition wins
    }
  }
  EXPECT_EQ(Count("[run1] proxy added: [web api]"), 1u);
  EXPECT_EQ(rec.Kinds(), (std::vector<std::string>{"NewProxy", "NewProxy"}));

  lines.clear();
  pm->Reload({Tcp("web", 1), Tcp("api", 3)});
  EXPECT_TRUE(lines.empty());

  pm->Reload({Tcp("web", 1), Tcp("api", 4)});
  EXPECT_EQ(Count("proxy removed: [api]"), 1u);
  EXPECT_EQ(Count("proxy added: [api]"), 1u);
}

TEST_F(ManagerTest, RegistrationPhasesFollowTheServerAnswers) {
  pm->Reload({Tcp("web", 1)});
  ASSERT_TRUE(Passes(1));
  EXPECT_EQ(Phase("web"), "wait start");
  EXPECT_EQ(pm->StartProxy("nope", "", "").Text(), "proxy [nope] not found");

  // Refused with a percent sign: kept as it is (the resending is RegistrationIsSentAgainAfterItsDelay).
  EXPECT_EQ(pm->StartProxy("web", "", "quota 100% used").Text(), "quota 100% used");
  EXPECT_EQ(Phase("web"), "start error");
  clock += kRetryAfterError + 1ms;
  ASSERT_TRUE(Passes(1));
  EXPECT_EQ(Phase("web"), "wait start");

  EXPECT_FALSE(pm->StartProxy("web", ":8080", ""));
  EXPECT_EQ(Phase("web"), "running");
  EXPECT_EQ(pm->StartProxy("web", ":8080", "").Text(), "status not wait start, ignore start message");
  EXPECT_EQ(Phase("web"), "running");
  const std::size_t before = rec.sent.size();
  clock += 1h;
  ASSERT_TRUE(Passes(3));
  EXPECT_EQ(rec.sent.size(), before);  // a running proxy is not registered again

  pm->Close();
  ASSERT_FALSE(rec.sent.empty());
  auto* close = std::get_if<orv::msg::CloseProxy>(&rec.sent.back());
  ASSERT_TRUE(close);
  EXPECT_EQ(close->ProxyName, "web");
  EXPECT_TRUE(pm->GetAllProxyStatus().empty());
}

// A registration is sent again once its delay has passed, and not one check before: the
// unanswered one after resendAfter, the refused one after retryAfterError (counted from the
// refusal).
TEST_F(ManagerTest, RegistrationIsSentAgainAfterItsDelay) {
  struct Case {
    std::string name;
    std::string refusal;  // empty: the server never answers
    orv::Clock::duration delay;
  };
  const std::vector<Case> cases = {
      {"unanswered", "", kResendAfter},
      {"refused", "quota 100% used", kRetryAfterError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pm->Reload({Tcp(c.name, 1)});
    ASSERT_TRUE(Passes(1));
    ASSERT_EQ(Phase(c.name), "wait start");
    const std::size_t sent = rec.sent.size();
    clock += 30ms;  // the refusal comes a little after the registration
    if (!c.refusal.empty()) {
      EXPECT_EQ(pm->StartProxy(c.name, "", c.refusal).Text(), c.refusal);
      EXPECT_EQ(Phase(c.name), "start error");
    }
    const orv::Clock::time_point from = c.refusal.empty() ? clock - 30ms : clock;

    clock = from + c.delay - 1ms;
    ASSERT_TRUE(Passes(3));
    EXPECT_EQ(rec.sent.size(), sent) << "sent again before the delay";

    clock = from + c.delay + 1ms;
    ASSERT_TRUE(Passes(1));
    ASSERT_EQ(rec.sent.size(), sent + 1);
    const auto* again = std::get_if<orv::msg::NewProxy>(&rec.sent.back());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->ProxyName, c.name);
    EXPECT_EQ(Phase(c.name), "wait start");
    pm->Reload({});
  }
  EXPECT_EQ(Count("change status"), 0u);  // trace lines are not written
}

TEST(BoundedQueue, PushWaitsWhileFullAndCloseDrains) {
  asio::io_context ioc;
  orv::proxy::BoundedQueue<int> q(2);
  std::vector<int> got;
  bool pushedThird = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await q.Push(1);
        co_await q.Push(2);
        co_await q.Push(3);  // waits for room
        pushedThird = true;
        q.Close();
      },
      asio::detached);
  ioc.run_for(20ms);
  EXPECT_FALSE(pushedThird);
  EXPECT_EQ(q.size(), 2u);
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        while (auto v = co_await q.Pop()) got.push_back(*v);
      },
      asio::detached);
  ioc.restart();
  ioc.run_for(50ms);
  EXPECT_TRUE(pushedThird);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  int v = 4;
  EXPECT_FALSE(q.TryPush(v));
}

// Senders that find the queue full are served in the order they came: one
// that cannot wait (the proxies' messages) takes its place in the same line,
// and a sender arriving just as room is made does not jump the line.
TEST(BoundedQueue, SendersThatFindItFullAreServedInTheOrderTheyCame) {
  asio::io_context ioc;
  orv::proxy::BoundedQueue<int> q(2);
  std::vector<bool> pushed;
  auto push = [&](int v) {
    asio::co_spawn(
        ioc, [&, v]() -> asio::awaitable<void> { pushed.push_back(co_await q.Push(v)); }, asio::detached);
  };
  push(1);
  push(2);
  push(3);  // full: waits
  ioc.poll();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_TRUE(q.PushInLine(4));  // full and 3 waiting: behind 3
  push(5);                       // behind 4
  ioc.poll();

  std::vector<int> got;
  bool lateTaken = true;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        got.push_back(*co_await q.Pop());
        // Room was just made: a sender trying its luck now must not overtake
        // the ones already waiting.
        int late = 6;
        lateTaken = q.TryPush(late);
        if (!lateTaken) {
          EXPECT_TRUE(q.PushInLine(late));
        }
        while (got.size() < 6) got.push_back(*co_await q.Pop());
      },
      asio::detached);
  ioc.restart();
  ioc.poll();
  EXPECT_FALSE(lateTaken);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(pushed, (std::vector<bool>{true, true, true, true}));

  // Closing drops whoever still waits; their Push reports it.
  push(7);
  push(8);
  push(9);
  ioc.restart();
  ioc.poll();
  EXPECT_TRUE(q.PushInLine(10));
  q.Close();
  EXPECT_FALSE(q.PushInLine(11));
  ioc.restart();
  ioc.poll();
  EXPECT_EQ(pushed, (std::vector<bool>{true, true, true, true, true, true, false}));
  std::vector<int> rest;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        while (auto v = co_await q.Pop()) rest.push_back(*v);
      },
      asio::detached);
  ioc.restart();
  ioc.poll();
  EXPECT_EQ(rest, (std::vector<int>{7, 8}));
}

}  // namespace
