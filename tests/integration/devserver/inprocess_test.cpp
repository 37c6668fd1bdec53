// The service started inside the test process, as other suites can use it.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "devserver/server/devserver.h"
#include "support/devservice/harness.h"

namespace zl::dev::test {
namespace {

// Starts a server on free ports with an in-memory database, lets four threads sign in and create a
// tunnel each, then checks the store directly and stops the server. The ready line is rebuilt from
// the port getters, since the real ports are known only after the start.
TEST(DevserverInProcess, StartsServesConcurrentClientsAndStops) {
  TempDir dir;
  Options o;
  o.data_dir = dir.path();
  o.db_path = ":memory:";
  o.api_port = o.tunnel_port = o.http_port = 0;
  o.demo_password = "in-process-pw";
  o.release_version = "9.9.9";
  std::ostringstream out;
  auto started = DevServer::Start(o, out);
  ASSERT_TRUE(started.ok()) << started.error().Text();
  DevServer& s = *started.value();
  EXPECT_NE(out.str().find("demo password: in-process-pw\n"), std::string::npos);
  EXPECT_EQ(s.ReadyLine(), "zephlane-devserver ready api=https://127.0.0.1:" + std::to_string(s.api_port()) +
                               " tunnel=127.0.0.1:" + std::to_string(s.tunnel_port()) +
                               " http=" + std::to_string(s.http_port()));
  std::string origin = "https://127.0.0.1:" + std::to_string(s.api_port());

  // Several clients at once, each with its own session and tunnels.
  std::vector<std::thread> threads;
  // The threads only count complete successes; the assertion is made once, after the joins, so any
  // failed step shows as a total below 4.
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop goes on changing it. The references stay valid
    // because every thread is joined before those locals go away.
    threads.emplace_back([&, i] {
      Client c(origin, s.certificates().ca_cert);
      if (c.Login("demo@localhost", "in-process-pw").status != 200) return;
      auto r = c.Post("/api/tunnels", nlohmann::json{{"type", "http"},
                                                     {"subdomain", "inproc-" + std::to_string(i)},
                                                     {"local_addr", "127.0.0.1:3000"}}
                                          .dump());
      if (r.status == 201 && c.Get("/api/auth/me").status == 200) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(s.store().ListAllTunnels().value().size(), 4u);
  Client anon(origin, s.certificates().ca_cert);
  EXPECT_EQ(nlohmann::json::parse(anon.Get("/api/client/updates").body)["version"], "9.9.9");
  s.Stop();
  // Stopping twice must be harmless.
  s.Stop();
  EXPECT_NE(anon.Get("/api/client/updates").error, "") << "nothing listens after Stop";
}

}  // namespace
}  // namespace zl::dev::test
