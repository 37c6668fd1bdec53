// The dev service's command line: errors, port clashes, the ready line, its data directory
// and the admin commands.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "devserver/common/timefmt.h"
#include "devserver/server/admin.h"
#include "devserver/store/store.h"
#include "support/devservice/harness.h"

namespace zl::dev::test {
namespace {

// A listening socket on 127.0.0.1 that holds a port for the length of a test.
class HeldPort {
 public:
  // Takes a free port and keeps listening on it until the destructor runs. The checks are EXPECT
  // and not ASSERT because gtest's fatal assertions return from the function, which a constructor
  // does not allow.
  HeldPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    // addr went into bind with port 0, so the kernel chose the port. getsockname overwrites addr
    // with the real one, and ntohs brings it into host order for port().
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() { close(fd_); }
  int port() const { return port_; }

 private:
  // Owned by this object and closed in the destructor, so the port stays taken exactly as long as
  // the object is in scope.
  int fd_ = -1;
  int port_ = 0;
};

// Counts newline characters, not lines: "a\nb" gives 1 and an empty string gives 0. A result of 1
// for an error text therefore also means that something ended with a newline.
size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// The shared verdict for a start that must fail: a positive exit code, a single terminated line on
// stderr that begins with the program name and contains must_contain, and no ready text on stdout.
// The checks are non-fatal, so one run can report several of them.
void ExpectOneErrorLine(const ProcessResult& r, const std::string& must_contain) {
  EXPECT_NE(r.exit_code, 0);
  EXPECT_GT(r.exit_code, -1) << "must exit, not crash";
  EXPECT_EQ(Lines(r.err), 1u) << r.err;
  // rfind with position 0 can match only at index 0, which makes this a "starts with" test.
  EXPECT_EQ(r.err.rfind("zephlane-devserver", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(must_contain), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("ready"), std::string::npos) << r.out;
}

// Each row is a separate process run. The rows check that the error names the argument at fault,
// which is not always one that was given: the row with --api-port 20050 has no --tcp-ports, yet
// the message must name that flag, because the port clashes with the range that applies when the
// flag is left out.
TEST(DevserverCli, BadArgumentsExitWithOneErrorLine) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    // Searched for as a substring of the error line, so the rest of the wording may change without
    // breaking the row.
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
    // Every failure inside ExpectOneErrorLine points at the helper's own lines, so the trace is
    // what tells which row failed.
    SCOPED_TRACE(testing::PrintToString(c.args));
    ExpectOneErrorLine(RunDevserver(c.args), c.mentions);
  }
}

// One held port is tried against each of the three listeners in turn. Every round has its own
// directory, so the start that follows the clash is the first successful one there and must still
// create the demo account and print its password.
TEST(DevserverCli, PortInUseExitsWithOneErrorLine) {
  HeldPort held;
  std::string port = std::to_string(held.port());
  for (const char* flag : {"--api-port", "--tunnel-port", "--http-port"}) {
    SCOPED_TRACE(flag);
    TempDir dir;
    // The flag under test appears twice: first with 0 from the fixed part, then with the held port
    // at the end. For --http-port the line holds "--http-port 0 --http-port N". The test relies on
    // the last value winning; if the first one did, the service would start normally and the
    // expected error would not come.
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
  // Lives outside the block so that the first run's CA can be compared after that service is gone.
  // The block itself makes sure the first process has ended before the second opens the same
  // directory.
  std::string ca_first;
  {
    ServiceProcess svc(dir.path(), {"--demo-password", "first-start-pw"});
    ASSERT_TRUE(svc.ready()) << svc.failure();
    std::string out = svc.Stdout();
    EXPECT_NE(out.find("demo email: demo@localhost\n"), std::string::npos) << out;
    EXPECT_NE(out.find("demo password: first-start-pw\n"), std::string::npos) << out;
    size_t ready_lines = 0;
    // Stepping pos past the start of each match makes the next find move on; without it the loop
    // would find the same text for ever.
    for (size_t pos = 0; (pos = out.find("zephlane-devserver ready", pos)) != std::string::npos; ++pos) ++ready_lines;
    EXPECT_EQ(ready_lines, 1u);
    EXPECT_GT(svc.tunnel_port(), 0);
    EXPECT_GT(svc.http_port(), 0);
    EXPECT_NE(svc.api_port(), svc.tunnel_port());

    for (const char* key : {"/ca-key.pem", "/server-key.pem"}) {
      struct stat st {};
      ASSERT_EQ(stat((dir.path() + key).c_str(), &st), 0) << key;
      // st_mode also carries the file type, so the mask keeps just the permission bits: 0100600 &
      // 0777 is 0600, meaning that the owner alone can read and write the key.
      EXPECT_EQ(st.st_mode & 0777, 0600u) << key;
    }
    ca_first = ReadFile(svc.ca_file());
    EXPECT_NE(ca_first.find("BEGIN CERTIFICATE"), std::string::npos);

    // The certificate is good for both names the API is reached under.
    for (std::string host : {"127.0.0.1", "localhost"}) {
      Client c("https://" + host + ":" + std::to_string(svc.api_port()), svc.ca_file());
      auto r = c.Get("/api/client/updates");
      // The transport error is compared first because a failed TLS handshake leaves no HTTP
      // answer, and its text says more than a wrong status would.
      EXPECT_EQ(r.error, "") << host;
      EXPECT_EQ(r.status, 200) << host;
    }
    EXPECT_EQ(svc.Stop(), 0);
  }
  // A second start keeps the CA, the database and the demo password.
  ServiceProcess again(dir.path());
  ASSERT_TRUE(again.ready()) << again.failure();
  EXPECT_EQ(ReadFile(again.ca_file()), ca_first);
  // This looks for the old password itself, not for the "demo password:" label, so a newly
  // generated one would slip through. The sign-in below closes that gap by proving that the old
  // password still works.
  EXPECT_EQ(again.Stdout().find("first-start-pw"), std::string::npos);
  Client c(again.origin(), again.ca_file());
  EXPECT_EQ(c.Login("demo@localhost", "first-start-pw").status, 200);
}

TEST(DevserverCli, GeneratedDemoPasswordSignsIn) {
  TempDir dir;
  // The address is given in mixed case while the sign-ins below use lower case, so the test also
  // covers case-insensitive addresses.
  ServiceProcess svc(dir.path(), {"--demo-email", "Team@Example.Test"});
  ASSERT_TRUE(svc.ready()) << svc.failure();
  std::string out = svc.Stdout();
  auto pos = out.find("demo password: ");
  ASSERT_NE(pos, std::string::npos) << out;
  // The label "demo password: " is 15 characters long, so the value starts at pos + 15 and runs to
  // the next newline. With pos 30 and the newline at 61, the length is 61 - 30 - 15 = 16.
  std::string password = out.substr(pos + 15, out.find('\n', pos) - pos - 15);
  EXPECT_GE(password.size(), 16u);
  Client c(svc.origin(), svc.ca_file());
  EXPECT_EQ(c.Login("team@example.test", password).status, 200);
  // reset-password prints a new one, and only the new one works afterwards.
  std::string reset = svc.Admin({"reset-password", "--email", "team@example.test"});
  // Fatal on purpose: substr(10) below skips the 10 characters of "password: " and would throw if
  // the output were shorter than that.
  ASSERT_EQ(reset.rfind("password: ", 0), 0u) << reset;
  std::string fresh = reset.substr(10, reset.find('\n') - 10);
  // A new client carries no session over from the first sign-in. The service has not been
  // restarted since the reset, so the running process must already honour the changed password.
  Client d(svc.origin(), svc.ca_file());
  EXPECT_EQ(d.Login("team@example.test", password).status, 401);
  EXPECT_EQ(d.Login("team@example.test", fresh).status, 200);
}

// The text is compared byte for byte, so any new command or flag has to be added here too. Parts
// of these lines come back in the error messages tested below, such as "usage: suspend --email E".
TEST(DevserverAdmin, UsageListsEveryCommand) {
  EXPECT_EQ(AdminUsage(),
            "usage: zephlane-devserver admin --data DIR COMMAND [FLAGS]\n"
            "commands:\n"
            "  create-account --email E --password P [--plan free|starter|pro] [--limit N] [--unverified] "
            "[--trial-expires T]\n"
            "  reset-password --email E [--password P]\n"
            "  set-plan --email E --plan free|starter|pro [--limit N]\n"
            "  suspend --email E\n"
            "  unsuspend --email E\n"
            "  verify --email E\n"
            "  unverify --email E\n"
            "  set-trial --email E --expires T\n"
            "  clear-trial --email E\n"
            "  set-tunnel --id ID [--status S] [--lease-status active|suspended|release_pending|released] "
            "[--expires T|none] [--release-after T|none]\n"
            "  set-release --version V [--notes TEXT] [--published T] [--platform KEY=URL]... [--sha256 KEY=HEX]...\n"
            "  list-accounts\n"
            "  list-tunnels [--email E]\n"
            "  list-tokens\n"
            "times T: RFC 3339 (2027-01-31T12:00:00Z) or +SECONDS / -SECONDS from now\n");
}

// One admin command line and what it must give, byte for byte. In the texts, {dir} is the
// data directory and {ann}, {bob}, {web}, {db}, {tok}, {ctk} the ids of what the test made.
struct AdminCase {
  std::vector<std::string> args;  // after "admin"
  // What RunAdmin returns; the tables below use 0 for success and 2 for each kind of refusal.
  int code;
  std::string out;
  std::string err;
  bool any_order = false;  // the lines of `out` in any order (same creation second)
};

// Admin commands run in this process against one data directory, the way main() runs them.
class AdminBench {
 public:
  // Only the path is built here; the database appears once a command creates it. The file name has
  // to be the one RunAdmin uses inside the data directory, since Id() and Open() read back what
  // the commands wrote.
  AdminBench() : db_(dir_.path() + "/zephlane.db") {}

  // Runs the rows in order against the same directory, so a row sees everything the earlier ones
  // changed. Both output streams are compared in full, which means that a successful command must
  // leave stderr empty.
  void Check(const std::vector<AdminCase>& cases) const {
    for (const auto& c : cases) {
      std::vector<std::string> args;
      for (const auto& a : c.args) args.push_back(Fill(a));
      SCOPED_TRACE(testing::PrintToString(args));
      std::ostringstream out, err;
      // The arguments are filled before this call but the expected texts after it. That order lets
      // a create-account row expect "account id={ann}", although the account and its id come into
      // being only during the call.
      EXPECT_EQ(RunAdmin(args, out, err), c.code);
      EXPECT_EQ(err.str(), Fill(c.err));
      if (c.any_order) {
        EXPECT_EQ(SortedLines(out.str()), SortedLines(Fill(c.out)));
      } else {
        EXPECT_EQ(out.str(), Fill(c.out));
      }
    }
  }

  // Two tunnels for the accounts, and a desktop token with the client token it issued.
  void Seed() const {
    auto store = Open();
    auto web = store->CreateTunnel({Id("{ann}"), "web", "http", "shop", "127.0.0.1:3000"}, {20000, 20099});
    ASSERT_TRUE(web.ok()) << web.error().Text();
    // The quotes in the name test escaping in list-tunnels, which must print name="db \"main\"".
    // As the first TCP tunnel it gets the lowest port of the range, hence remote_port=20000 in the
    // expected listing.
    auto db = store->CreateTunnel({Id("{bob}"), "db \"main\"", "tcp", "", "127.0.0.1:5432"}, {20000, 20099});
    ASSERT_TRUE(db.ok()) << db.error().Text();
    auto tok = store->CreateDesktopToken(Id("{ann}"), "laptop", "d35k");
    ASSERT_TRUE(tok.ok()) << tok.error().Text();
    // The order of the tunnel ids matters: list-tokens is expected to print them as given, the web
    // tunnel before the db one.
    auto ctk = store->CreateClientToken(tok->id, Id("{ann}"), "c11e", {web->id, db->id});
    ASSERT_TRUE(ctk.ok()) << ctk.error().Text();
  }

  // Opens a separate handle on the database file for each call, and the caller owns it. On failure
  // it records a test failure and returns null.
  std::unique_ptr<Store> Open() const {
    auto store = Store::Open(db_);
    EXPECT_TRUE(store.ok()) << store.error().Text();
    return store.ok() ? std::move(store.value()) : nullptr;
  }

  std::string Fill(std::string text) const {
    for (const char* key : {"{dir}", "{ann}", "{bob}", "{web}", "{db}", "{tok}", "{ctk}"}) {
      // Searches from the start again after each replacement until the key is gone. This ends
      // because no replacement contains the key itself. The id is looked up anew for every
      // occurrence, so it reflects the database at that moment.
      for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, strlen(key), Id(key));
    }
    return text;
  }

 private:
  // Turns a placeholder into the current value from the directory or the database. Whatever cannot
  // be found becomes "?", so a missing record shows up as a text mismatch in Check() instead of a
  // crash.
  std::string Id(std::string_view key) const {
    if (key == "{dir}") return dir_.path();
    // Before the first command has made the database there are no ids to find, and the lookup must
    // not be what opens it.
    if (!std::filesystem::exists(db_)) return "?";
    auto store = Open();
    if (key == "{ann}" || key == "{bob}") {
      auto a = store->FindAccountByEmail(key == "{ann}" ? "ann@example.test" : "bob@example.test");
      return a.ok() && a.value() ? a.value()->id : "?";
    }
    if (key == "{web}" || key == "{db}") {
      auto tunnels = store->ListAllTunnels();
      if (!tunnels.ok()) return "?";
      for (const auto& t : tunnels.value()) {
        // Tells the two tunnels apart by type alone, which works because Seed() makes exactly one
        // of each. A second HTTP or TCP tunnel would make the placeholder ambiguous.
        if (t.type == (key == "{web}" ? "http" : "tcp")) return t.id;
      }
      return "?";
    }
    if (key == "{tok}") {
      auto list = store->ListDesktopTokens();
      return list.ok() && !list.value().empty() ? list.value()[0].id : "?";
    }
    // Only {ctk} is left at this point. Like {tok}, it takes the first entry, so the bench can
    // hold just one token of each kind.
    auto list = store->ListClientTokens();
    return list.ok() && !list.value().empty() ? list.value()[0].id : "?";
  }

  static std::vector<std::string> SortedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // Must stay ahead of db_: members are initialised in declaration order, and db_ is built from
  // dir_.path().
  TempDir dir_;
  std::string db_;
};

std::string AdminErr(const std::string& text) { return "zephlane-devserver admin: " + text + "\n"; }

// One long scenario whose rows depend on each other: argument errors, then the two accounts and
// their changes, then tunnels, tokens and the release. Moving a row can change what later listings
// must show.
TEST(DevserverAdmin, CommandsPrintTheirResultsAndFailWithOneLine) {
  AdminBench bench;
  const std::string usage_hint = " (see 'zephlane-devserver admin --help')";
  // Two of the refused create-account rows use ann's address and stand before the one that
  // succeeds. Had either left an account behind, the later row would meet a conflict. That row
  // also shows the address being trimmed and lowercased, and --limit 5 overriding the plan's own
  // limit, while bob gets the free plan's limit of 1. "none" is accepted for --trial-expires but
  // refused by set-trial, where clear-trial does that job.
  bench.Check({
      {{"list-tokens"}, 2, "", AdminErr("--data DIR must come first" + usage_hint)},
      {{"--data"}, 2, "", AdminErr("--data DIR must come first" + usage_hint)},
      {{"--data", "{dir}"}, 2, "", AdminErr("a command is missing" + usage_hint)},
      {{"--data={dir}", "explode"}, 2, "", AdminErr("unknown command \"explode\"")},
      {{"--data", "{dir}", "suspend", "--email"}, 2, "", AdminErr("--email needs a value")},
      {{"--data", "{dir}", "suspend", "--plan", "pro"},
       2,
       "",
       AdminErr("suspend does not take \"--plan\"; usage: suspend --email E")},
      {{"--data", "{dir}", "set-trial", "--email", "a@b"},
       2,
       "",
       AdminErr("set-trial needs --expires; usage: set-trial --email E --expires T")},
      {{"--data", "{dir}/missing", "list-accounts"}, 2, "", AdminErr("no data directory {dir}/missing")},
      {{"--data", "{dir}", "create-account", "--email", "ann@example.test", "--password", "pw", "--limit", "x"},
       2,
       "",
       AdminErr("--limit needs a count from 0, not \"x\"")},
      {{"--data", "{dir}", "create-account", "--email", "ann@example.test", "--password", "pw", "--trial-expires",
        "tomorrow"},
       2,
       "",
       AdminErr("--trial-expires needs an RFC 3339 time, +SECONDS or -SECONDS or none, not \"tomorrow\"")},
      {{"--data", "{dir}", "create-account", "--email", "nobody", "--password", "pw"},
       2,
       "",
       AdminErr("an e-mail address needs an @")},
      {{"--data", "{dir}", "create-account", "--email", " Ann@Example.TEST", "--password", "pw", "--plan", "starter",
        "--limit", "5", "--unverified", "--trial-expires", "2030-01-02T03:04:05Z"},
       0,
       "account id={ann} email=ann@example.test plan=starter limit=5 verified=false "
       "trial_expires_at=2030-01-02T03:04:05Z\n",
       ""},
      {{"--data", "{dir}", "create-account", "--email", "bob@example.test", "--password", "pw"},
       0,
       "account id={bob} email=bob@example.test plan=free limit=1 verified=true trial_expires_at=none\n",
       ""},
      {{"--data", "{dir}", "reset-password", "--email", "ann@example.test", "--password", ""},
       2,
       "",
       AdminErr("--password must not be empty")},
      {{"--data", "{dir}", "reset-password", "--email", "ann@example.test", "--password", "pw2"}, 0, "", ""},
      {{"--data", "{dir}", "reset-password", "--email", "nobody@example.test", "--password", "pw2"},
       2,
       "",
       AdminErr("no account for nobody@example.test")},
      {{"--data", "{dir}", "set-plan", "--email", "ann@example.test", "--plan", "gold"},
       2,
       "",
       AdminErr("unknown plan gold")},
      {{"--data", "{dir}", "set-plan", "--email", "ann@example.test", "--plan", "pro", "--limit", "7"}, 0, "", ""},
      {{"--data", "{dir}", "set-trial", "--email", "bob@example.test", "--expires", "none"},
       2,
       "",
       AdminErr("--expires needs an RFC 3339 time, +SECONDS or -SECONDS, not \"none\"")},
      {{"--data", "{dir}", "set-trial", "--email", "bob@example.test", "--expires", "2031-05-06T07:08:09Z"}, 0, "", ""},
      {{"--data", "{dir}", "suspend", "--email", "ann@example.test"}, 0, "", ""},
      {{"--data", "{dir}", "verify", "--email", "ann@example.test"}, 0, "", ""},
      {{"--data", "{dir}", "unverify", "--email", "bob@example.test"}, 0, "", ""},
      {{"--data", "{dir}", "list-accounts"},
       0,
       "account id={ann} email=ann@example.test plan=pro limit=7 verified=true suspended=true "
       "trial_expires_at=2030-01-02T03:04:05Z\n"
       "account id={bob} email=bob@example.test plan=free limit=1 verified=false suspended=false "
       "trial_expires_at=2031-05-06T07:08:09Z\n",
       ""},
      {{"--data", "{dir}", "unsuspend", "--email", "ann@example.test"}, 0, "", ""},
      {{"--data", "{dir}", "clear-trial", "--email", "ann@example.test"}, 0, "", ""},
      {{"--data", "{dir}", "list-accounts"},
       0,
       "account id={ann} email=ann@example.test plan=pro limit=7 verified=true suspended=false "
       "trial_expires_at=none\n"
       "account id={bob} email=bob@example.test plan=free limit=1 verified=false suspended=false "
       "trial_expires_at=2031-05-06T07:08:09Z\n",
       ""},
  });

  bench.Seed();
  // The refused set-tunnel rows come before the accepted one, so the listings also prove that they
  // changed nothing. A lease status of 41 characters already counts as too long. The unfiltered
  // tunnel listing ignores line order, as both tunnels may share a creation second.
  bench.Check({
      {{"--data", "{dir}", "list-tunnels", "--email", "nobody@example.test"},
       2,
       "",
       AdminErr("no account for nobody@example.test")},
      {{"--data", "{dir}", "set-tunnel", "--id", "{web}", "--status", ""},
       2,
       "",
       AdminErr("--status and --lease-status need a short non-empty text")},
      {{"--data", "{dir}", "set-tunnel", "--id", "{web}", "--lease-status", std::string(41, 'x')},
       2,
       "",
       AdminErr("--status and --lease-status need a short non-empty text")},
      {{"--data", "{dir}", "set-tunnel", "--id", "{web}", "--expires", "soon"},
       2,
       "",
       AdminErr("--expires needs an RFC 3339 time, +SECONDS or -SECONDS or none, not \"soon\"")},
      {{"--data", "{dir}", "set-tunnel", "--id", "{web}", "--release-after", "later"},
       2,
       "",
       AdminErr("--release-after needs an RFC 3339 time, +SECONDS or -SECONDS or none, not \"later\"")},
      {{"--data", "{dir}", "set-tunnel", "--id", "tun_nope", "--status", "online"},
       2,
       "",
       AdminErr("no tunnel tun_nope")},
      {{"--data", "{dir}", "set-tunnel", "--id", "{web}", "--status", "online", "--lease-status", "suspended",
        "--expires", "2030-03-04T05:06:07Z", "--release-after", "2030-04-05T06:07:08Z"},
       0,
       "",
       ""},
      {{"--data", "{dir}", "set-tunnel", "--id", "{db}", "--expires", "none"}, 0, "", ""},
      {{"--data", "{dir}", "list-tunnels", "--email", "ann@example.test"},
       0,
       "tunnel id={web} account={ann} type=http name=\"web\" subdomain=shop remote_port=- "
       "local_addr=127.0.0.1:3000 status=online lease_status=suspended expires_at=2030-03-04T05:06:07Z\n",
       ""},
      {{"--data", "{dir}", "list-tunnels"},
       0,
       "tunnel id={web} account={ann} type=http name=\"web\" subdomain=shop remote_port=- "
       "local_addr=127.0.0.1:3000 status=online lease_status=suspended expires_at=2030-03-04T05:06:07Z\n"
       "tunnel id={db} account={bob} type=tcp name=\"db \\\"main\\\"\" subdomain=- remote_port=20000 "
       "local_addr=127.0.0.1:5432 status=offline lease_status=active expires_at=none\n",
       "",
       true},
      {{"--data", "{dir}", "list-tokens"},
       0,
       "desktop id={tok} account={ann} label=\"laptop\" sha256=d35k revoked=false\n"
       "client id={ctk} desktop={tok} account={ann} sha256=c11e revoked=false tunnels={web},{db}\n",
       ""},
      {{"--data", "{dir}", "set-release", "--version", "2.0.0", "--platform", "linux"},
       2,
       "",
       AdminErr("--platform needs KEY=URL, not \"linux\"")},
      {{"--data", "{dir}", "set-release", "--version", "2.0.0", "--platform", "=https://x"},
       2,
       "",
       AdminErr("--platform needs KEY=URL, not \"=https://x\"")},
      {{"--data", "{dir}", "set-release", "--version", "2.0.0", "--platform", "linux=/z.deb", "--sha256", "mac=ab"},
       2,
       "",
       AdminErr("--sha256 needs KEY=HEX for a KEY given with --platform, not \"mac=ab\"")},
      {{"--data", "{dir}", "set-release", "--version", "2.0.0", "--published", "yesterday"},
       2,
       "",
       AdminErr("--published needs an RFC 3339 time, +SECONDS or -SECONDS, not \"yesterday\"")},
      {{"--data", "{dir}", "set-release", "--version", "2.0.0", "--notes", "Faster.", "--published",
        "2029-12-31T23:59:59Z", "--platform", "linux=/z.deb", "--platform", "mac=/z.dmg", "--sha256", "linux=ab"},
       0,
       "",
       ""},
  });

  // list-tunnels does not print release_after and no command shows the release, so both are read
  // from the store.
  auto store = bench.Open();
  ASSERT_NE(store, nullptr);
  auto web = store->FindTunnel(bench.Fill("{web}"));
  ASSERT_TRUE(web.ok() && web.value());
  EXPECT_EQ(web.value()->release_after, ParseRfc3339("2030-04-05T06:07:08Z"));
  auto release = store->GetSetting("release");
  ASSERT_TRUE(release.ok() && release.value());
  // The setting is compared as raw text, so key order counts. The mac entry has no sha256 key at
  // all, because the command gave a hash for linux only.
  EXPECT_EQ(*release.value(), R"({"version":"2.0.0","notes":"Faster.","published_at":"2029-12-31T23:59:59Z",)"
                              R"("platforms":{"linux":{"url":"/z.deb","sha256":"ab"},"mac":{"url":"/z.dmg"}}})");
}

}  // namespace
}  // namespace zl::dev::test
