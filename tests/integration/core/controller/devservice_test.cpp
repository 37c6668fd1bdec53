/*
 * Runs one end-to-end pass of a controller against a real dev service process: a rejected login, a
 * good login, quota and permission checks, then creating, listing, connecting, disconnecting and
 * deleting a tunnel, and finally sign-out. The steps depend on each other, since the created ID
 * feeds every later tunnel step. Log lines collected along the way show when the handshake
 * succeeded and are searched at the end for the password.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string_view>

#include "core/controller/controller.h"
#include "support/devservice/harness.h"

namespace {

using namespace std::chrono_literals;

const std::string kPassword = "dev-Passw0rd-for-tests";

// One dev service on free loopback ports, with its data in a fresh directory (the shared harness).
class DevService {
 public:
  DevService() : proc_(dir_.path(), {"--demo-password", kPassword}) {}
  // Empty when the service did not start.
  std::string Origin() const { return proc_.ready() ? proc_.origin() : std::string(); }
  std::string CAFile() const { return proc_.ca_file(); }

 private:
  // Must stay declared before proc_: members initialize in declaration order and proc_ takes
  // dir_.path(). Destruction runs in reverse, so the directory outlives the process object.
  zl::dev::test::TempDir dir_;
  zl::dev::test::ServiceProcess proc_;
};

TEST(DevService, SignInCreateConnectAndSignOut) {
  DevService svc;
  ASSERT_FALSE(svc.Origin().empty()) << "dev service did not start";

  std::mutex mu;
  std::vector<std::string> lines;
  zl::ControllerOptions o;
  o.apiURL = svc.Origin();
  o.caFile = svc.CAFile();
  o.supportEmail = "support@example.test";
  o.runEngine = [](const orv::Context& ctx, const zl::HandshakeResponse&) {
    ctx.Wait();  // the engine stand-in runs until disconnected
    return ctx.Err();
  };
  zl::Controller ctl(std::move(o));
  // The sink captures mu and lines by reference, so both are declared before ctl and outlive it.
  ctl.SetLogSink([&](const std::string& l) {
    std::lock_guard lock(mu);
    lines.push_back(l);
  });

  auto bad = ctl.Login("demo@localhost", "wrong password");
  ASSERT_TRUE(bad);
  ASSERT_NE(bad.As<zl::APIError>(), nullptr) << bad.Text();
  EXPECT_EQ(bad.As<zl::APIError>()->Status, 401);

  auto err = ctl.Login("demo@localhost", kPassword);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(ctl.IsLoggedIn());
  EXPECT_EQ(ctl.UserEmail(), "demo@localhost");

  auto quota = ctl.AccountQuota();
  ASSERT_FALSE(quota.err) << quota.err.Text();
  EXPECT_GT(quota.limit, 0);
  auto access = ctl.VerificationStatus();
  ASSERT_TRUE(access) << access.error().Text();
  auto perm = zl::resolveCreationPermission(quota.me, quota.limit, quota.used, quota.err, *access, {}, "s@e.test");
  EXPECT_EQ(perm.status, zl::createAccessAllowed) << perm.message;

  auto created = ctl.CreateTunnel("http", "web", "", "127.0.0.1:3000");
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_FALSE(created->ID.empty());
  auto list = ctl.ListTunnels();
  ASSERT_TRUE(list) << list.error().Text();
  bool found = false;
  for (const auto& t : *list) found = found || t.ID == created->ID;
  EXPECT_TRUE(found);

  ctl.Connect({created->ID});
  auto deadline = std::chrono::steady_clock::now() + 20s;
  bool ok = false;
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    {
      // The lock covers only the scan and is released before the sleep, so the sink can append
      // between polls.
      std::lock_guard lock(mu);
      for (const auto& l : lines) ok = ok || l.rfind("[handshake ok] server=", 0) == 0;
      // A handshake error ends the test at once instead of using up the 20 s deadline.
      for (const auto& l : lines) ASSERT_EQ(l.find("[handshake error]"), std::string::npos) << l;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(ok);
  EXPECT_EQ(ctl.ActiveTunnelIDs(), std::vector<std::string>{created->ID});
  ctl.Disconnect();
  EXPECT_FALSE(ctl.IsConnected());

  ASSERT_FALSE(ctl.DeleteTunnel(created->ID));
  ctl.Logout();
  EXPECT_FALSE(ctl.IsLoggedIn());
  // A fresh client after sign-out has no session.
  auto after = ctl.ListTunnels();
  ASSERT_FALSE(after);
  ASSERT_NE(after.error().As<zl::APIError>(), nullptr) << after.error().Text();
  EXPECT_EQ(after.error().As<zl::APIError>()->Status, 401);

  // Declared after ctl, so this lock is released before ctl is destroyed and cannot block a late
  // log call.
  std::lock_guard lock(mu);
  for (const auto& l : lines) {
    EXPECT_EQ(l.find(kPassword), std::string::npos) << l;
    // Logout's result is not examined at the call, so a failure would show here as a logged line.
    EXPECT_EQ(l.find("[logout]"), std::string::npos) << "sign-out failed: " << l;
  }
}

}  // namespace
