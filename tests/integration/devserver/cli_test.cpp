// The dev service's command line: errors, port clashes, the ready line and its data directory.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "support/devservice/harness.h"

namespace zl::dev::test {
namespace {

// A listening socket on 127.0.0.1 that holds a port for the length of a test.
class HeldPort {
 public:
  HeldPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

void ExpectOneErrorLine(const ProcessResult& r, const std::string& must_contain) {
  EXPECT_NE(r.exit_code, 0);
  EXPECT_GT(r.exit_code, -1) << "must exit, not crash";
  EXPECT_EQ(Lines(r.err), 1u) << r.err;
  EXPECT_EQ(r.err.rfind("zephlane-devserver", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(must_contain), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("ready"), std::string::npos) << r.out;
}

TEST(DevserverCli, BadArgumentsExitWithOneErrorLine) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string mentions;
  } cases[] = {
      {{}, "--data"},
      {{"--data"}, "--data needs a value"},
      {{"--api-port", "0"}, "--data"},
      {{"--data", dir.path(), "--api-port", "70000"}, "--api-port"},
      {{"--data", dir.path(), "--api-port", "12ab"}, "--api-port"},
      {{"--data", dir.path(), "--tcp-ports", "300-200"}, "--tcp-ports"},
      {{"--data", dir.path(), "--tcp-ports", "20000"}, "--tcp-ports"},
      {{"--data", dir.path(), "--domain", "Bad_Domain"}, "--domain"},
      {{"--data", dir.path(), "--frobnicate", "1"}, "--frobnicate"},
      {{"--data", dir.path(), "--api-port", "20050"}, "--tcp-ports"},
      {{"admin", "--data", dir.path(), "explode"}, "explode"},
      {{"admin", "--data", dir.path(), "suspend"}, "--email"},
      {{"admin", "--data", dir.path(), "set-plan", "--email", "a@b", "--plan", "gold"}, "gold"},
      {{"admin", "--data", dir.path(), "set-trial", "--email", "a@b", "--expires", "tomorrow"}, "--expires"},
      {{"admin", "list-tokens"}, "--data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ExpectOneErrorLine(RunDevserver(c.args), c.mentions);
  }
}

TEST(DevserverCli, PortInUseExitsWithOneErrorLine) {
  HeldPort held;
  std::string port = std::to_string(held.port());
  for (const char* flag : {"--api-port", "--tunnel-port", "--http-port"}) {
    SCOPED_TRACE(flag);
    TempDir dir;
    std::vector<std::string> args{"--data", dir.path(),    "--api-port", "0",  "--tunnel-port",
                                  "0",      "--http-port", "0",          flag, port};
    ExpectOneErrorLine(RunDevserver(args), port);
    // The failed start left no half-made demo account behind: the next start shows its password.
    ServiceProcess next(dir.path(), {"--demo-password", "after-clash"});
    ASSERT_TRUE(next.ready()) << next.failure();
    EXPECT_NE(next.Stdout().find("demo password: after-clash\n"), std::string::npos) << next.Stdout();
  }
}

TEST(DevserverCli, FirstStartPreparesDataAndPrintsOneReadyLine) {
  TempDir dir;
  std::string ca_first;
  {
    ServiceProcess svc(dir.path(), {"--demo-password", "first-start-pw"});
    ASSERT_TRUE(svc.ready()) << svc.failure();
    std::string out = svc.Stdout();
    EXPECT_NE(out.find("demo email: demo@localhost\n"), std::string::npos) << out;
    EXPECT_NE(out.find("demo password: first-start-pw\n"), std::string::npos) << out;
    size_t ready_lines = 0;
    for (size_t pos = 0; (pos = out.find("zephlane-devserver ready", pos)) != std::string::npos; ++pos) ++ready_lines;
    EXPECT_EQ(ready_lines, 1u);
    EXPECT_GT(svc.tunnel_port(), 0);
    EXPECT_GT(svc.http_port(), 0);
    EXPECT_NE(svc.api_port(), svc.tunnel_port());

    for (const char* key : {"/ca-key.pem", "/server-key.pem"}) {
      struct stat st {};
      ASSERT_EQ(stat((dir.path() + key).c_str(), &st), 0) << key;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << key;
    }
    ca_first = ReadFile(svc.ca_file());
    EXPECT_NE(ca_first.find("BEGIN CERTIFICATE"), std::string::npos);

    // The certificate is good for both names the API is reached under.
    for (std::string host : {"127.0.0.1", "localhost"}) {
      Client c("https://" + host + ":" + std::to_string(svc.api_port()), svc.ca_file());
      auto r = c.Get("/api/client/updates");
      EXPECT_EQ(r.error, "") << host;
      EXPECT_EQ(r.status, 200) << host;
    }
    EXPECT_EQ(svc.Stop(), 0);
  }
  // A second start keeps the CA, the database and the demo password.
  ServiceProcess again(dir.path());
  ASSERT_TRUE(again.ready()) << again.failure();
  EXPECT_EQ(ReadFile(again.ca_file()), ca_first);
  EXPECT_EQ(again.Stdout().find("first-start-pw"), std::string::npos);
  Client c(again.origin(), again.ca_file());
  EXPECT_EQ(c.Login("demo@localhost", "first-start-pw").status, 200);
}

TEST(DevserverCli, GeneratedDemoPasswordSignsIn) {
  TempDir dir;
  ServiceProcess svc(dir.path(), {"--demo-email", "Team@Example.Test"});
  ASSERT_TRUE(svc.ready()) << svc.failure();
  std::string out = svc.Stdout();
  auto pos = out.find("demo password: ");
  ASSERT_NE(pos, std::string::npos) << out;
  std::string password = out.substr(pos + 15, out.find('\n', pos) - pos - 15);
  EXPECT_GE(password.size(), 16u);
  Client c(svc.origin(), svc.ca_file());
  EXPECT_EQ(c.Login("team@example.test", password).status, 200);
  // reset-password prints a new one, and only the new one works afterwards.
  std::string reset = svc.Admin({"reset-password", "--email", "team@example.test"});
  ASSERT_EQ(reset.rfind("password: ", 0), 0u) << reset;
  std::string fresh = reset.substr(10, reset.find('\n') - 10);
  Client d(svc.origin(), svc.ca_file());
  EXPECT_EQ(d.Login("team@example.test", password).status, 401);
  EXPECT_EQ(d.Login("team@example.test", fresh).status, 200);
}

}  // namespace
}  // namespace zl::dev::test
