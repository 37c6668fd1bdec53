// zephlane-cli driven from outside, as a user or a script would: the real
// executable against the real dev service on loopback, with the password on
// standard input and the service's own admin commands as the witness.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include "support/devservice/harness.h"
#include "support/loopback.h"
#include "support/wait.h"

// Runs the command-line executables as child processes against one dev service shared by the
// suite, and judges them by exit code, the two output streams and the service's own token list.
// Child starts and reaps a process; the Cli fixture gives each test its own account and an empty
// scratch directory, and its Run helpers collect a finished command's result. Tests that send
// signals or need a terminal hold a Child directly and wait for a line of output before acting.
// Sign-ins are counted by hand in each test, because the token check compares the account's total
// since it was created.
extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zl::testsupport::ConnectLoopback;
using zl::testsupport::LoopbackServer;
using zl::testsupport::ReadUpTo;
using zl::testsupport::SendAll;

using zl::dev::test::ReadFile;
using zl::dev::test::TempDir;

// One child process: standard input from a pipe that gets `input` and is
// closed, standard output and error into files, working directory and HOME
// and TMPDIR in `scratch` (so that any file it wrote would show up there).
class Child {
 public:
  // With `terminal` (a terminal descriptor), standard input and error are
  // that terminal and `input` is not used.
  Child(const std::string& exe, const std::vector<std::string>& args, const std::string& input,
        const std::string& scratch, const std::vector<std::string>& extraEnv = {}, int terminal = -1)
      : logs_() {
    // Both ends are close-on-exec, and the dup2 onto descriptor 0 is the copy the child keeps. If
    // the child inherited the write end as well, it would hold its own input open and never read
    // end of file.
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, terminal >= 0 ? terminal : in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, (logs_.path() + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (terminal >= 0) {
      posix_spawn_file_actions_adddup2(&fa, terminal, 2);
    } else {
      posix_spawn_file_actions_addopen(&fa, 2, (logs_.path() + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    // The directory changes before the program is executed, so a relative path in `exe` would be
    // looked up from `scratch`.
    if (!scratch.empty()) posix_spawn_file_actions_addchdir_np(&fa, scratch.c_str());
    std::vector<std::string> full{exe};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These are pointers into the strings of `full`, so `full` must be complete by now: a later
    // insertion could move the strings and leave the pointers dangling. The same order holds for
    // `env` and `envp` below.
    for (auto& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      // Settings of the developer's shell must not steer the program under test. ZEPHLANE_
      // variables therefore reach it only through `extraEnv`, which is appended after this filter.
      // With an empty `scratch`, HOME and TMPDIR are dropped and not replaced.
      if (v.starts_with("HOME=") || v.starts_with("TMPDIR=") || v.starts_with("ZEPHLANE_")) continue;
      env.emplace_back(v);
    }
    if (!scratch.empty()) {
      env.push_back("HOME=" + scratch);
      env.push_back("TMPDIR=" + scratch);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent has no use for the read end once the child holds its copy.
    close(in[0]);
    // The input is written in one go, perhaps before the child reads at all. That works because it
    // is a password line at most, which fits in the pipe's buffer; a much larger input could block
    // here.
    if (!input.empty()) (void)!write(in[1], input.data(), input.size());
    // Closing the write end gives the child end of file after the input, or at once when the input
    // is empty.
    close(in[1]);
  }
  // A child still running, for instance after a failed assertion, is killed and then reaped so
  // that no zombie stays. A Child local to a test is gone before the fixture's TearDown looks
  // through the scratch directory.
  ~Child() {
    if (pid_ > 0 && code_ == kRunning) {
      kill(pid_, SIGKILL);
      Wait(10s);
    }
  }

  pid_t pid() const { return pid_; }
  std::string Out() const { return ReadFile(logs_.path() + "/out"); }
  std::string Err() const { return ReadFile(logs_.path() + "/err"); }

  // The exit code; 128 + N for a death by signal N; -1 on timeout.
  int Wait(std::chrono::seconds timeout = 120s) {
    // A process can be reaped only once, so the code is kept and later calls return it, whether
    // Wait() or Running() did the reaping.
    if (code_ != kRunning) return code_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // SIGINT is 2, so a death by it gives 130. A program that handles the signal and exits
        // with 130 itself gives the same number, and the tests do not tell the two apart.
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return code_;
      }
      std::this_thread::sleep_for(20ms);
    }
    // The code stays at kRunning after a timeout, so Wait() can be called again and the destructor
    // still kills the child.
    return -1;
  }
  // Looks without blocking. When it finds the child ended it has also reaped it, so the exit code
  // is stored here for a later Wait().
  bool Running() {
    if (code_ != kRunning) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    return true;
  }
  // Waits until standard error holds `text`, or the child ends, or the time
  // is up, looking every `poll`.
  bool WaitForErr(const std::string& text, std::chrono::seconds timeout = 60s, std::chrono::milliseconds poll = 20ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Err().find(text) != std::string::npos) return true;
      // The child may have written the text and ended between the read above and this check, so
      // the file is read once more before giving up.
      if (!Running()) return Err().find(text) != std::string::npos;
      std::this_thread::sleep_for(poll);
    }
    return false;
  }

 private:
  // Lies outside every value code_ can take: exit codes are 0 to 255 and signal deaths are 128
  // plus the signal number. It also differs from the -1 that Wait() returns on timeout.
  static constexpr int kRunning = -1000;
  TempDir logs_;
  pid_t pid_ = -1;
  int code_ = kRunning;
};

// What a finished command left behind. A code of -1 means that it did not end within Wait()'s time
// limit.
struct Result {
  int code = -1;
  std::string out, err;
};

// The dev service on free loopback ports for the whole suite (the shared harness).
class DevService {
 public:
  DevService() : proc_(data_.path()) {}
  // Empty when the service did not start.
  std::string Origin() const { return proc_.ready() ? proc_.origin() : std::string(); }
  std::string CAFile() const { return proc_.ca_file(); }
  std::string Admin(const std::vector<std::string>& args) const { return proc_.Admin(args); }

 private:
  // Declared before proc_, which is built from its path; the reverse order of destruction also
  // ends proc_ while the directory object still exists.
  TempDir data_;
  zl::dev::test::ServiceProcess proc_;
};

// The service is started once and shared, so whatever a test changes in it beyond its own account,
// such as the published release, is seen by the tests that run later.
class Cli : public ::testing::Test {
 protected:
  // A service that fails to start is not reported here. Each test's SetUp() notices it by the
  // empty origin.
  static void SetUpTestSuite() { service_ = new DevService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test's body, so no test runs against an
    // empty origin.
    ASSERT_FALSE(service_->Origin().empty()) << "dev service did not start";
    static std::atomic<int> n{0};
    int i = n++;
    email_ = "cli-" + std::to_string(getpid()) + "-" + std::to_string(i) + "@example.test";
    password_ = "Cli-Secret-pw-" + std::to_string(getpid()) + "-" + std::to_string(i);
  }

  void TearDown() override {
    // Nothing the program ran left a file behind, and nothing it printed
    // carried a secret.
    std::vector<std::string> left;
    // Directories count as well as files, so even an empty configuration folder in HOME fails the
    // test.
    for (const auto& e : fs::recursive_directory_iterator(scratch_.path())) left.push_back(e.path().string());
    EXPECT_TRUE(left.empty()) << "files left: " << left.front();
  }

  // `extra` replaces the default flags instead of adding to them: CreateAccount({"--unverified"})
  // passes no plan at all. The account must exist before the first command that signs in.
  void CreateAccount(const std::vector<std::string>& extra = {"--plan", "pro"}) {
    std::vector<std::string> args{"create-account", "--email", email_, "--password", password_};
    args.insert(args.end(), extra.begin(), extra.end());
    service_->Admin(args);
  }

  // Global options, to be followed by the command's name and its own flags. Since --password-stdin
  // is among them, the caller has to supply the password as the child's input.
  std::vector<std::string> Global() const {
    return {"--service-origin", service_->Origin(), "--ca-file", service_->CAFile(), "--email", email_,
            "--password-stdin"};
  }

  // Runs a command to its end and checks both streams for secrets, so tests that go through here
  // need no check of their own. If the command outlives the time limit, the output so far is
  // returned with code -1 and the child is killed on the way out.
  Result Run(const std::vector<std::string>& args, const std::string& input, const std::string& exe = ZL_CLI_EXE) {
    Child c(exe, args, input, scratch_.path());
    Result r;
    r.code = c.Wait();
    r.out = c.Out();
    r.err = c.Err();
    ExpectNoSecrets(r.out + r.err);
    return r;
  }

  // Each call is one sign-in and so adds one desktop token to the account, even when the command
  // then fails. Tests add these up for ExpectEveryTokenRevoked().
  Result RunSignedIn(std::vector<std::string> command) {
    auto args = Global();
    args.insert(args.end(), command.begin(), command.end());
    return Run(args, password_ + "\n");
  }

  // Tokens are recognised by their prefixes, since the tests do not know the values. The password
  // is searched for as a substring, so "not-" followed by the password is caught too.
  void ExpectNoSecrets(const std::string& text) const {
    EXPECT_EQ(text.find(password_), std::string::npos) << "password printed:\n" << text;
    EXPECT_EQ(text.find("zld_"), std::string::npos) << "desktop token printed:\n" << text;
    EXPECT_EQ(text.find("zlc_"), std::string::npos) << "client token printed:\n" << text;
  }

  // Desktop tokens of this test's account: (label, revoked) pairs.
  std::vector<std::pair<std::string, bool>> DesktopTokens() const {
    std::string accounts = service_->Admin({"list-accounts"});
    std::string account;
    std::istringstream in(accounts);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("email=" + email_) == std::string::npos) continue;
      auto pos = line.find("id=");
      // Takes what lies between "id=" and the next space. In "id=abc email=x", pos is 0 and the
      // space is at 6, so 6 - 0 - 3 = 3 characters are taken: "abc". If no space follows, the
      // length becomes huge and substr stops at the end of the line.
      account = line.substr(pos + 3, line.find(' ', pos) - pos - 3);
    }
    EXPECT_FALSE(account.empty()) << accounts;
    std::vector<std::pair<std::string, bool>> out;
    std::istringstream tokens(service_->Admin({"list-tokens"}));
    while (std::getline(tokens, line)) {
      // The space after the account's ID keeps a longer ID that begins the same way from matching.
      if (!line.starts_with("desktop ") || line.find("account=" + account + " ") == std::string::npos) continue;
      // The first of the pair is the whole line, which the checks print when they fail.
      out.emplace_back(line, line.find("revoked=true") != std::string::npos);
    }
    return out;
  }

  // `signIns` is the total since the account was created, not the number since the last check. The
  // count matters as much as the flags: with no tokens the loop checks nothing, and a missing
  // sign-in would go unnoticed.
  void ExpectEveryTokenRevoked(std::size_t signIns) {
    auto tokens = DesktopTokens();
    EXPECT_EQ(tokens.size(), signIns);
    for (const auto& [line, revoked] : tokens) EXPECT_TRUE(revoked) << line;
  }

  static DevService* service_;
  // GoogleTest builds a new fixture object for each test, so every test starts with a scratch
  // directory of its own.
  TempDir scratch_;
  std::string email_, password_;
};

DevService* Cli::service_ = nullptr;

// A final newline adds no empty entry, while a blank line in between does: "a\nb\n" gives 2 lines,
// "a\n\nb" gives 3 and "" gives none. The line counts in the tests rest on this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

TEST_F(Cli, ManagesTunnelsAndSignsOutAfterEveryCommand) {
  CreateAccount();
  auto http = RunSignedIn({"create", "--type", "http", "--local", "127.0.0.1:3000", "--name", "web"});
  ASSERT_EQ(http.code, 0) << http.err;
  // Without --json the ID is the whole output of create, on one line, so that a script can capture
  // it.
  std::string httpID = http.out.substr(0, http.out.find('\n'));
  EXPECT_TRUE(httpID.starts_with("tun_")) << http.out;
  EXPECT_EQ(Lines(http.out).size(), 1u) << http.out;

  auto tcp = RunSignedIn({"create", "--type", "tcp", "--local", "127.0.0.1:5432", "--name", "db", "--json"});
  ASSERT_EQ(tcp.code, 0) << tcp.err;
  auto tcpJSON = nlohmann::json::parse(tcp.out);
  std::string tcpID = tcpJSON["id"];
  EXPECT_EQ(tcpJSON["type"], "tcp");
  EXPECT_TRUE(tcpJSON["remote_port"].is_number()) << tcp.out;

  auto table = RunSignedIn({"tunnels"});
  ASSERT_EQ(table.code, 0) << table.err;
  auto lines = Lines(table.out);
  // The header and one row for each of the two tunnels.
  ASSERT_EQ(lines.size(), 3u) << table.out;
  EXPECT_TRUE(lines[0].starts_with("ID")) << table.out;
  // Rows are found by ID, so the table's order is left open. The spaces around the name and type
  // make them match as whole columns, not as parts of other words.
  for (const auto& [id, name, type, local] :
       {std::tuple{httpID, "web", "http", "127.0.0.1:3000"}, std::tuple{tcpID, "db", "tcp", "127.0.0.1:5432"}}) {
    bool found = false;
    for (const auto& l : lines) {
      if (!l.starts_with(id + " ")) continue;
      found = true;
      EXPECT_NE(l.find(std::string(" ") + name + " "), std::string::npos) << l;
      EXPECT_NE(l.find(std::string(" ") + type + " "), std::string::npos) << l;
      EXPECT_NE(l.find(local), std::string::npos) << l;
      EXPECT_NE(l.find("  Ready  No expiry date"), std::string::npos) << l;
    }
    EXPECT_TRUE(found) << id << "\n" << table.out;
  }

  auto listed = RunSignedIn({"tunnels", "--json"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  auto arr = nlohmann::json::parse(listed.out);
  ASSERT_EQ(arr.size(), 2u);
  // The JSON listing must give the same state and lease wording as the table.
  for (const auto& t : arr) {
    EXPECT_EQ(t["state"], "Ready");
    EXPECT_EQ(t["lease"], "No expiry date");
    EXPECT_FALSE(t["public_url"].get<std::string>().empty());
  }

  auto account = RunSignedIn({"account"});
  ASSERT_EQ(account.code, 0) << account.err;
  EXPECT_EQ(Lines(account.out),
            (std::vector<std::string>{"Account       " + email_, "Plan          Pro", "Access        Active",
                                      "Tunnel slots  2 of 10 tunnel slots used",
                                      "Billing       Renewal and invoices are managed in your dashboard",
                                      "Account active. Available tunnel slots: 8."}))
      << account.out;

  auto del = RunSignedIn({"delete", httpID});
  ASSERT_EQ(del.code, 0) << del.err;
  auto after = RunSignedIn({"tunnels", "--json"});
  ASSERT_EQ(after.code, 0) << after.err;
  auto left = nlohmann::json::parse(after.out);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], tcpID);

  // The second delete of the same ID still signs in and out. The service's 404 becomes exit code 1
  // with the status in the message.
  auto missing = RunSignedIn({"delete", httpID});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("404"), std::string::npos) << missing.err;

  // Eight commands signed in: two creates, three listings, one account and two deletes, the failed
  // one included.
  ExpectEveryTokenRevoked(8);
}

TEST_F(Cli, AccountShowsTheTrialLine) {
  // 5 * 86400 - 60 is 431940 seconds, a minute short of five days. The expected text is still "5
  // days left", so a part of a day has to count as a whole one; rounding down would show 4.
  CreateAccount({"--plan", "free", "--limit", "1", "--trial-expires", "+" + std::to_string(5 * 86400 - 60)});
  auto r = RunSignedIn({"account"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_EQ(lines[1], "Plan          Free trial · 5 days left");
  EXPECT_EQ(lines[3], "Tunnel slots  0 of 1 tunnel slots used");
  EXPECT_TRUE(lines[4].starts_with("Free trial    Ends ")) << lines[4];
  EXPECT_TRUE(lines[4].ends_with(" · 5 days left")) << lines[4];
  ExpectEveryTokenRevoked(1);
}

// A pseudo-terminal standing in for the user's terminal.
class Terminal {
 public:
  Terminal() {
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    // If any step fails, slave_ stays -1 and ok() reports it.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    // The test keeps this end open for the object's whole life, so the echo setting can still be
    // read and the master end stays readable after the child has exited. Close-on-exec leaves the
    // child with just its copies on descriptors 0 and 2.
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~Terminal() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  bool ok() const { return slave_ >= 0; }
  int slave() const { return slave_; }
  // Terminal settings belong to the device and not to a process, so a change made by the child is
  // visible through the test's own descriptor.
  bool echoOn() const {
    termios t{};
    return tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }
  // Bytes written to the master end arrive as keyboard input. With echo on, the terminal would
  // also send them back to the master, where ReadUntil() would collect them.
  void Type(const std::string& text) { (void)!write(master_, text.data(), text.size()); }
  // Needed before a second child uses the terminal: the first one's "Password: " would otherwise
  // satisfy the next wait at once.
  void Forget() { shown_.clear(); }
  // Everything shown so far; waits up to `timeout` for `text` to appear.
  const std::string& ReadUntil(const std::string& text, std::chrono::seconds timeout = 60s) {
    // On timeout the text is returned all the same, so callers have to search it themselves.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (shown_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master_, POLLIN, 0};
      // Waits in slices of 50 ms so that the deadline is looked at again even when nothing is
      // shown.
      if (poll(&p, 1, 50) == 1) {
        char buf[256];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) shown_.append(buf, static_cast<std::size_t>(n));
      }
    }
    return shown_;
  }

 private:
  int master_ = -1, slave_ = -1;
  std::string shown_;
};

TEST_F(Cli, PromptsForThePasswordWithoutEcho) {
  CreateAccount();
  Terminal term;
  ASSERT_TRUE(term.ok());
  // No --password-stdin here, which makes the program ask on the terminal.
  std::vector<std::string> args{
      "--service-origin", service_->Origin(), "--ca-file", service_->CAFile(), "--email", email_, "account"};
  {
    Child c(ZL_CLI_EXE, args, "", scratch_.path(), {}, term.slave());
    ASSERT_NE(term.ReadUntil("Password: ").find("Password: "), std::string::npos);
    // Echo has to be off by the time the prompt is visible; a user who starts typing on seeing it
    // would otherwise show the first characters.
    EXPECT_FALSE(term.echoOn());
    term.Type(password_ + "\n");
    EXPECT_EQ(c.Wait(), 0) << term.ReadUntil(password_, 1s);
    EXPECT_NE(c.Out().find("Plan          Pro"), std::string::npos) << c.Out();
    // The text is not supposed to appear, so a passing run spends the full second here, giving a
    // late echo time to arrive.
    EXPECT_EQ(term.ReadUntil(password_, 1s).find(password_), std::string::npos) << "the password was echoed";
    EXPECT_TRUE(term.echoOn());
  }
  term.Forget();
  {
    // Interrupted at the prompt: the terminal gets its echo back, nothing is sent.
    Child c(ZL_CLI_EXE, args, "", scratch_.path(), {}, term.slave());
    ASSERT_NE(term.ReadUntil("Password: ").find("Password: "), std::string::npos);
    EXPECT_FALSE(term.echoOn());
    // Sent with kill() because a typed Ctrl-C would not reach the child: this terminal is not its
    // controlling terminal.
    kill(c.pid(), SIGINT);
    EXPECT_EQ(c.Wait(), 128 + SIGINT);
    EXPECT_TRUE(term.echoOn());
  }
  // The one token comes from the first run; the interrupted one ended before it signed in.
  ExpectEveryTokenRevoked(1);
}

// A refused account ends the command with exit code 1, the refusal's text alone on standard error,
// nothing on standard output, and no desktop token left that works.
TEST_F(Cli, RefusalsExitOneWithTheirTextAndLeaveNoTokenBehind) {
  struct Case {
    std::string name;
    std::vector<std::string> account;  // create-account flags
    bool wrongPassword;
    std::vector<std::string> command;
    std::string err;
    std::size_t signIns;  // desktop tokens made (and revoked again)
  };
  // The token counts tell how far each case gets. A wrong password or an unverified address is
  // refused at sign-in and makes no token. The full allowance is refused only when the tunnel is
  // created, after a sign-in whose token must then be revoked.
  const std::vector<Case> cases = {
      {"wrong password", {"--plan", "pro"}, true, {"tunnels"}, "Incorrect email or password.\n", 0},
      {"unverified",
       {"--unverified"},
       false,
       {"account"},
       "Verify your email first. Check your inbox for the verification link.\n",
       0},
      {"quota",
       {"--plan", "starter", "--limit", "0"},
       false,
       {"create", "--type", "http", "--local", ":3000"},
       "Your tunnel allowance is full. Delete an unused tunnel first.\nOpen in a browser: " + service_->Origin() +
           "/dashboard/billing\n",
       1},
  };
  // Kept aside because the loop overwrites email_, which CreateAccount(), Global() and
  // DesktopTokens() all read.
  const std::string email = email_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name's first word goes in front: "wrong password" gives "wrong-cli-…". "unverified" has
    // no space, so find() returns npos and the whole name is used. An account for each case keeps
    // the token counts independent.
    email_ = c.name.substr(0, c.name.find(' ')) + "-" + email;
    CreateAccount(c.account);
    auto args = Global();
    args.insert(args.end(), c.command.begin(), c.command.end());
    auto r = Run(args, (c.wrongPassword ? "not-" + password_ : password_) + "\n");
    EXPECT_EQ(r.code, 1);
    // Compared whole and not searched, so an extra log line or usage text on standard error fails
    // the case.
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    ExpectEveryTokenRevoked(c.signIns);
  }
}

// The password, the tokens and the session never reach the command line.
void ExpectCleanCommandLine(pid_t pid, const std::string& password) {
  // The arguments in this file are separated by zero bytes, which std::string holds and searches
  // like any others. The child must still be running, since an exited process has an empty command
  // line; the assertion below rules that out.
  std::string cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  ASSERT_FALSE(cmdline.empty());
  EXPECT_EQ(cmdline.find(password), std::string::npos);
  EXPECT_EQ(cmdline.find("zld_"), std::string::npos);
  EXPECT_EQ(cmdline.find("zlc_"), std::string::npos);
}

TEST_F(Cli, ConnectRunsUntilASignalThenSignsOut) {
  CreateAccount();
  ASSERT_EQ(RunSignedIn({"create", "--type", "http", "--local", "127.0.0.1:3000"}).code, 0);
  ASSERT_EQ(RunSignedIn({"create", "--type", "tcp", "--local", "127.0.0.1:5432"}).code, 0);
  auto list = nlohmann::json::parse(RunSignedIn({"tunnels", "--json"}).out);
  ASSERT_EQ(list.size(), 2u);
  // The expected standard output of connect, one address per line in the order of the JSON
  // listing.
  std::string urls = list[0]["public_url"].get<std::string>() + "\n" + list[1]["public_url"].get<std::string>() + "\n";
  // The two creates and the listing above.
  std::size_t signIns = 3;

  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signo));
    auto args = Global();
    args.insert(args.end(), {"connect", "--all"});
    Child c(ZL_CLI_STANDIN_EXE, args, password_ + "\n", scratch_.path());
    ++signIns;
    ASSERT_TRUE(c.WaitForErr("standin engine running 2 proxies")) << c.Err();
    ExpectCleanCommandLine(c.pid(), password_);
    kill(c.pid(), signo);
    EXPECT_EQ(c.Wait(), 0) << c.Err();
    // Standard output: the public addresses only, in the order of the list.
    EXPECT_EQ(c.Out(), urls);
    // Standard error: the status strings and every log line, the engine's included.
    auto err = Lines(c.Err());
    // Pieces of lines that must appear in this order; other lines may come between them.
    std::vector<std::string> want{"connecting…",
                                  "handshaking " + service_->Origin(),
                                  "[handshake ok] server=",
                                  "connected (2 active)",
                                  "standin engine running 2 proxies",
                                  "[disconnect] cancelling…",
                                  "[shutdown] orv client exited cleanly",
                                  "disconnected"};
    std::size_t at = 0;
    // `at` is the next piece to find and moves on by one at most per line. If "connected (2
    // active)" never came, it would stop at 3 and the message below would name that piece.
    for (const auto& l : err) {
      if (at < want.size() && l.find(want[at]) != std::string::npos) ++at;
    }
    EXPECT_EQ(at, want.size()) << "missing in order: " << (at < want.size() ? want[at] : "") << "\n" << c.Err();
    ExpectNoSecrets(c.Out() + c.Err());
    // The total grows with the loop: 4 tokens after SIGINT and 5 after SIGTERM.
    ExpectEveryTokenRevoked(signIns);
  }
}

// A signal at any moment (password and sign-in, connecting, handshake or
// engine) ends the program with the session closed and its token revoked.
// Each phase after the first is known by its line on standard error: the
// signal goes as soon as that line is there (looked for every millisecond,
// since the handshake is over in a few), and a run that reached it must have
// minted one more token, revoked like all the others.
TEST_F(Cli, EarlySignalStillSignsOut) {
  CreateAccount();
  ASSERT_EQ(RunSignedIn({"create", "--type", "tcp", "--local", "127.0.0.1:5432"}).code, 0);
  struct Phase {
    const char* name;
    const char* marker;  // empty: the signal goes at once
  };
  const Phase phases[] = {
      {"password and sign-in", ""},
      {"connecting", "connecting…"},
      {"handshake", "handshaking "},
      {"engine", "standin engine running"},
  };
  // The create above was the account's first sign-in.
  std::size_t signIns = 1;
  for (const auto& phase : phases) {
    SCOPED_TRACE(phase.name);
    const bool marked = *phase.marker != '\0';
    auto args = Global();
    args.insert(args.end(), {"connect", "--all"});
    Child c(ZL_CLI_STANDIN_EXE, args, password_ + "\n", scratch_.path());
    if (marked) {
      ASSERT_TRUE(c.WaitForErr(phase.marker, 60s, 1ms)) << c.Err();
    }
    kill(c.pid(), SIGINT);
    int code = c.Wait();
    // 130 means the signal ended the run before the engine was up, and 0 that a running connection
    // was closed in order. The signal can overtake the program between two phases, so both are
    // accepted here and the checks below narrow it down.
    EXPECT_TRUE(code == 128 + SIGINT || code == 0) << code << "\n" << c.Err();
    if (code == 0) {
      EXPECT_NE(c.Err().find("standin engine running"), std::string::npos) << c.Err();
    }
    // Wrapped in string_view to compare the characters; comparing two char pointers would compare
    // addresses.
    if (std::string_view(phase.marker) == "standin engine running") {
      EXPECT_EQ(code, 0) << c.Err();
    }
    ExpectNoSecrets(c.Out() + c.Err());
    auto tokens = DesktopTokens();
    if (marked) {
      EXPECT_EQ(tokens.size(), signIns + 1);
    } else {
      // Without a marker the signal may arrive before or after the sign-in, so there may be a new
      // token or none.
      EXPECT_LE(tokens.size(), signIns + 1);
    }
    // Taken from the actual list and not counted up, because the first phase may have added one
    // token or none.
    signIns = tokens.size();
    for (const auto& [line, revoked] : tokens) EXPECT_TRUE(revoked) << line;
  }
}

// A line that begins like the engine's log lines: "yyyy/mm/dd hh:mm:ss [L] [".
bool HasEngineLine(const std::string& text) {
  // A 'd' stands for any digit and an 'L' for any capital letter; the other characters must match
  // as they are. "2026/12/15 13:34:56 [I] [" fits, with 25 characters.
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd [L] [";
  for (const auto& line : Lines(text)) {
    // Shorter lines cannot match, and skipping them keeps line[i] within bounds below.
    if (line.size() < shape.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < shape.size() && match; ++i) {
      char c = line[i];
      if (shape[i] == 'd') {
        match = c >= '0' && c <= '9';
      } else if (shape[i] == 'L') {
        match = c >= 'A' && c <= 'Z';
      } else {
        match = c == shape[i];
      }
    }
    if (match) return true;
  }
  return false;
}

// The port of a public address such as "http://sub.localhost:8080" or "tcp://localhost:20001".
int PortOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

TEST_F(Cli, ConnectAllServesTheTunnelsUntilInterrupted) {
  const std::string page = "hello from this computer\n";
  LoopbackServer web([&](int c) {
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(c, &ch, 1, 0) == 1) head.push_back(ch);
    SendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" +
                   page);
  });
  // Sends back whatever arrives until the other side closes its end or a send fails.
  LoopbackServer echo([](int c) {
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) {
      if (!SendAll(c, std::string_view(buf, static_cast<std::size_t>(n)))) return;
    }
  });

  CreateAccount();
  auto http = RunSignedIn({"create", "--type", "http", "--local", "127.0.0.1:" + std::to_string(web.port())});
  ASSERT_EQ(http.code, 0) << http.err;
  auto tcp = RunSignedIn({"create", "--type", "tcp", "--local", "127.0.0.1:" + std::to_string(echo.port())});
  ASSERT_EQ(tcp.code, 0) << tcp.err;

  auto args = Global();
  args.insert(args.end(), {"connect", "--all"});
  Child c(ZL_CLI_EXE, args, password_ + "\n", scratch_.path());
  ASSERT_TRUE(c.WaitForErr("start proxy success")) << c.Err();
  // Both registrations are reported before the addresses are used.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // Waits for a second "start proxy success", searching from just past the start of the first.
  // Running out of time is not a failure in itself: the loop simply ends and the requests below
  // decide.
  while (std::chrono::steady_clock::now() < deadline) {
    std::string err = c.Err();
    auto first = err.find("start proxy success");
    if (first != std::string::npos && err.find("start proxy success", first + 1) != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  // Told apart by scheme, so the order in which the two addresses are printed does not matter
  // here.
  std::string httpURL, tcpURL;
  for (const auto& line : Lines(c.Out())) {
    if (line.starts_with("http://")) httpURL = line;
    if (line.starts_with("tcp://")) tcpURL = line;
  }
  ASSERT_FALSE(httpURL.empty()) << c.Out();
  ASSERT_FALSE(tcpURL.empty()) << c.Out();

  // The public HTTP address, routed by its host name, reaches the local web app.
  int fd = ConnectLoopback(PortOf(httpURL));
  ASSERT_GE(fd, 0);
  std::string host = httpURL.substr(std::string("http://").size());
  ASSERT_TRUE(SendAll(fd, "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"));
  std::string reply = ReadUpTo(fd, 1 << 20);
  ::close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_TRUE(reply.ends_with(page)) << reply;

  // The public TCP port echoes a megabyte through the local echo service.
  fd = ConnectLoopback(PortOf(tcpURL));
  ASSERT_GE(fd, 0);
  std::string data(1 << 20, '\0');
  // The values run 7, 138, 18 and so on, and repeat every 251 bytes. As 251 is odd, blocks of a
  // power-of-two size do not line up with the pattern, and a lost or swapped buffer shows as a
  // difference.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + 7) % 251);
  // Sending needs its own thread because the echo comes back while data is still going out. If
  // nobody read until all was sent, the buffers on the way could fill and both sides would wait
  // for each other.
  std::thread writer([&] { SendAll(fd, data); });
  std::string back = ReadUpTo(fd, data.size());
  writer.join();
  ::close(fd);
  EXPECT_EQ(back.size(), data.size());
  // Compared inside EXPECT_TRUE so that a failure does not print two megabytes of data.
  EXPECT_TRUE(back == data) << "echoed bytes differ";

  kill(c.pid(), SIGINT);
  EXPECT_EQ(c.Wait(), 0) << c.Err();
  EXPECT_NE(c.Err().find("[shutdown] orv client exited cleanly"), std::string::npos) << c.Err();
  EXPECT_NE(c.Err().find("\ndisconnected\n"), std::string::npos) << c.Err();
  // Standard output holds the public addresses alone; the engine's own lines
  // ("2026/12/15 13:34:56 [I] [file:line] ...") went to standard error.
  EXPECT_EQ(Lines(c.Out()).size(), 2u) << c.Out();
  EXPECT_TRUE(HasEngineLine(c.Err())) << c.Err();
  EXPECT_FALSE(HasEngineLine(c.Out())) << c.Out();
  ExpectNoSecrets(c.Out() + c.Err());
  // Two creates and the connect itself.
  ExpectEveryTokenRevoked(3);
}

// connect --requests=json: one JSON object per finished exchange on standard
// output after the public address, credentials masked unless --show-secrets.
TEST_F(Cli, ConnectRequestsPrintsEachExchangeAsJson) {
  // A local app that answers 200 with "hello" to a GET and 201 with its own
  // body's length ("11") to anything else.
  LoopbackServer web([](int c) {
    std::string in;
    char buf[4096];
    ssize_t n;
    while (in.find("\r\n\r\n") == std::string::npos && (n = ::recv(c, buf, sizeof buf, 0)) > 0) in.append(buf, n);
    auto headEnd = in.find("\r\n\r\n");
    if (headEnd == std::string::npos) return;
    // Stays 0 when the head has no Content-Length, as with the GET. A match beyond headEnd would
    // be body text and is not used.
    std::size_t length = 0;
    if (auto cl = in.find("Content-Length: "); cl != std::string::npos && cl < headEnd) {
      // "Content-Length: " is 16 characters long, and stoul stops at the line's end. The loop
      // below then reads until the 4 bytes of the blank line and the whole body are in; replying
      // earlier could cut the exchange short.
      length = std::stoul(in.substr(cl + 16));
    }
    while (in.size() < headEnd + 4 + length && (n = ::recv(c, buf, sizeof buf, 0)) > 0) in.append(buf, n);
    bool get = in.starts_with("GET ");
    std::string body = get ? "hello" : std::to_string(length);
    SendAll(c, std::string(get ? "HTTP/1.1 200 OK" : "HTTP/1.1 201 Created") +
                   "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\nConnection: close\r\n\r\n" + body);
  });
  CreateAccount();
  auto made = RunSignedIn(
      {"create", "--type", "http", "--name", "storefront-api", "--local", "127.0.0.1:" + std::to_string(web.port())});
  ASSERT_EQ(made.code, 0) << made.err;
  const std::string id = made.out.substr(0, made.out.find('\n'));
  const std::string bearer = "Bearer tok-" + std::to_string(getpid());

  for (bool show : {false, true}) {
    SCOPED_TRACE(show ? "--show-secrets" : "masked");
    auto args = Global();
    args.insert(args.end(), {"connect", id, "--requests=json"});
    if (show) args.push_back("--show-secrets");
    Child c(ZL_CLI_EXE, args, password_ + "\n", scratch_.path());
    ASSERT_TRUE(c.WaitForErr("start proxy success")) << c.Err();
    auto lines = Lines(c.Out());
    ASSERT_FALSE(lines.empty()) << c.Out();
    // The public address is the first line and must already be there once the proxy has been
    // reported as started.
    const std::string url = lines.front();
    ASSERT_TRUE(url.starts_with("http://")) << c.Out();
    const std::string host = url.substr(std::string("http://").size());

    // The two requests differ in what the output must show: the GET has a query, a credential and
    // no body, and the POST has a body of 11 bytes, {"n": 1234}.
    const std::string requests[] = {
        "GET /a?page=2 HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: " + bearer +
            "\r\nX-Trace: one\r\nConnection: close\r\n\r\n",
        "POST /b HTTP/1.1\r\nHost: " + host +
            "\r\nContent-Type: application/json\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"n\": 1234}",
    };
    for (const auto& request : requests) {
      int fd = ConnectLoopback(PortOf(url));
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(SendAll(fd, request));
      std::string reply = ReadUpTo(fd, 1 << 20);
      ::close(fd);
      // Matches both 200 and 201. Reading each reply to its end before sending the next request
      // also fixes the order of the JSON lines.
      ASSERT_TRUE(reply.starts_with("HTTP/1.1 20")) << reply;
    }
    // The lines come as the exchanges finish, while the connection runs on.
    ASSERT_TRUE(zl::test::waitUntil([&] { return Lines(c.Out()).size() >= 3; }, 60s)) << c.Out() << c.Err();
    EXPECT_TRUE(c.Running());
    kill(c.pid(), SIGINT);
    EXPECT_EQ(c.Wait(), 0) << c.Err();

    lines = Lines(c.Out());
    // Counted again after the exit: the address and two exchanges, with nothing added during
    // shutdown.
    ASSERT_EQ(lines.size(), 3u) << c.Out();
    EXPECT_EQ(lines[0], url);
    // ordered_json keeps the keys as they were printed, which the comparison with `keys` needs;
    // the plain json type would sort them.
    std::vector<nlohmann::ordered_json> got;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      ASSERT_TRUE(nlohmann::ordered_json::accept(lines[i])) << lines[i];
      got.push_back(nlohmann::ordered_json::parse(lines[i]));
    }
    const std::vector<std::string> keys{
        "time",           "tunnel_id",       "tunnel",           "client_addr", "method",
        "target",         "version",         "status",           "duration_ms", "request_bytes",
        "response_bytes", "request_headers", "response_headers", "incomplete",  "replay"};
    // Builds headers in the printed form, an array of [name, value] pairs, so that their order is
    // compared too.
    auto pairs = [](std::vector<std::pair<std::string, std::string>> v) {
      auto out = nlohmann::ordered_json::array();
      for (auto& [n, val] : v) out.push_back({n, val});
      return out;
    };
    struct Want {
      std::string method, target;
      int status;
      int requestBytes, responseBytes;
      nlohmann::ordered_json requestHeaders, responseHeaders;
    };
    // The byte counts cover bodies alone: "hello" is 5 bytes and "11" is 2, while the GET sends 0.
    // Of all these headers, Authorization is the one whose value depends on --show-secrets.
    const Want want[] = {
        {"GET", "/a?page=2", 200, 0, 5,
         pairs({{"Host", host},
                {"Authorization", show ? bearer : "<redacted>"},
                {"X-Trace", "one"},
                {"Connection", "close"}}),
         pairs({{"Content-Type", "text/plain"}, {"Content-Length", "5"}, {"Connection", "close"}})},
        {"POST", "/b", 201, 11, 2,
         pairs(
             {{"Host", host}, {"Content-Type", "application/json"}, {"Content-Length", "11"}, {"Connection", "close"}}),
         pairs({{"Content-Type", "text/plain"}, {"Content-Length", "2"}, {"Connection", "close"}})},
    };
    for (std::size_t i = 0; i < 2; ++i) {
      const auto& j = got[i];
      std::vector<std::string> names;
      for (const auto& [k, v] : j.items()) names.push_back(k);
      EXPECT_EQ(names, keys) << j.dump();
      EXPECT_EQ(j["tunnel_id"], id);
      EXPECT_EQ(j["tunnel"], "storefront-api");
      EXPECT_TRUE(j["client_addr"].get<std::string>().starts_with("127.0.0.1:")) << j.dump();
      EXPECT_EQ(j["method"], want[i].method);
      EXPECT_EQ(j["target"], want[i].target);
      EXPECT_EQ(j["version"], "HTTP/1.1");
      EXPECT_EQ(j["status"], want[i].status);
      EXPECT_TRUE(j["duration_ms"].is_number()) << j.dump();
      EXPECT_EQ(j["request_bytes"], want[i].requestBytes);
      EXPECT_EQ(j["response_bytes"], want[i].responseBytes);
      EXPECT_EQ(j["request_headers"], want[i].requestHeaders);
      EXPECT_EQ(j["response_headers"], want[i].responseHeaders);
      EXPECT_EQ(j["incomplete"], false);
      EXPECT_EQ(j["replay"], false);
      const std::string time = j["time"];
      EXPECT_EQ(time.size(), 24u) << time;  // 2026-12-16T12:03:04.250Z
      EXPECT_TRUE(time.ends_with("Z")) << time;
    }
    // The credential must appear exactly when it was asked for. Standard error must not carry it
    // in either run.
    EXPECT_EQ(c.Out().find(bearer) != std::string::npos, show) << c.Out();
    EXPECT_EQ(c.Err().find(bearer), std::string::npos) << c.Err();
    ExpectNoSecrets(c.Out() + c.Err());
  }
}

TEST_F(Cli, ConnectRefusesTunnelsThatCannotRun) {
  CreateAccount();
  auto made = RunSignedIn({"create", "--type", "tcp", "--local", "127.0.0.1:5432"});
  ASSERT_EQ(made.code, 0) << made.err;
  std::string id = made.out.substr(0, made.out.find('\n'));
  // The account's one tunnel can no longer run, so both forms of connect below have nothing to
  // start.
  service_->Admin({"set-tunnel", "--id", id, "--lease-status", "released"});

  // One run names two IDs that fail for different reasons, and both reasons must be reported, not
  // just the first.
  auto named = RunSignedIn({"connect", id, "tun_nope"});
  EXPECT_EQ(named.code, 1);
  EXPECT_NE(named.err.find("No tunnel with ID \"tun_nope\"."), std::string::npos) << named.err;
  EXPECT_NE(named.err.find("Tunnel \"" + id + "\" cannot run: Released (Released)."), std::string::npos) << named.err;
  auto all = RunSignedIn({"connect", "--all"});
  EXPECT_EQ(all.code, 1);
  EXPECT_NE(all.err.find("No tunnel can run."), std::string::npos) << all.err;
  // The refusal has to come before the program contacts the tunnel server.
  EXPECT_EQ(all.err.find("handshaking"), std::string::npos) << all.err;
  ExpectEveryTokenRevoked(3);
}

TEST_F(Cli, VersionChecksForANewerRelease) {
  // No e-mail address and no password: the version command works without signing in.
  std::vector<std::string> args{"--service-origin", service_->Origin(), "--ca-file", service_->CAFile(), "version"};
  auto current = Run(args, "");
  EXPECT_EQ(current.code, 0) << current.err;
  EXPECT_TRUE(current.out.starts_with("zephlane-cli v")) << current.out;

  service_->Admin({"set-release", "--version", "999.0.0", "--notes", "Faster tunnels", "--platform",
                   "linux-amd64=/downloads/zephlane-999.deb"});
  auto newer = Run(args, "");
  // Set back right after the run and before any assertion. The service is shared, and a failed
  // assertion would otherwise leave 999.0.0 published for later tests that expect to be on the
  // latest version.
  service_->Admin({"set-release", "--version", "0.0.1"});
  EXPECT_EQ(newer.code, 0) << newer.err;
  auto lines = Lines(newer.out);
  // The program's own version line comes first, followed by the six checked below.
  ASSERT_EQ(lines.size(), 7u) << newer.out;
  EXPECT_EQ(lines[1], "Update available");
  EXPECT_TRUE(lines[2].starts_with("Current version: ")) << newer.out;
  EXPECT_EQ(lines[3], "Latest version: 999.0.0");
  EXPECT_EQ(lines[4], "Release notes:");
  EXPECT_EQ(lines[5], "Faster tunnels");
  // The release was published with a path alone; the program has to put the service's origin in
  // front.
  EXPECT_EQ(lines[6], "Download: " + service_->Origin() + "/downloads/zephlane-999.deb");

  auto older = Run(args, "");
  EXPECT_EQ(older.code, 0) << older.err;
  EXPECT_NE(older.out.find("You are running the latest version, v"), std::string::npos) << older.out;

  // Nobody listening: the failure text and exit 1.
  auto down = Run({"--service-origin", "https://127.0.0.1:1", "version"}, "");
  EXPECT_EQ(down.code, 1);
  EXPECT_NE(down.err.find("Could not connect to the update service."), std::string::npos) << down.err;
}

TEST_F(Cli, UsageErrorsExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string origin = service_->Origin();
  // Each case fails before any sign-in, so the addresses need no account. The last one depends on
  // Run() giving the child a pipe as standard input, which is not a terminal.
  const Case cases[] = {
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{"--email", "a@b.test", "frobnicate", "--json"}, "unknown command \"frobnicate\""},
      {{}, "A subcommand is required"},
      {{"--email", "a@b.test", "--password", "hunter2-secret", "tunnels"}, "never taken from the command line"},
      {{"--email", "a@b.test", "--password=hunter2-secret", "tunnels"}, "never taken from the command line"},
      {{"--service-origin", origin, "tunnels", "--password-stdin"}, "--email is required"},
      {{"--email", "a@b.test", "--password-stdin", "create", "--type", "udp", "--local", ":1"},
       ": --type: udp not in {http,tcp}\n"},
      {{"--email", "a@b.test", "--password-stdin", "create", "--type", "http", "--local", "localhost"},
       "Use host:port for the local address, for example 127.0.0.1:3000."},
      {{"--email", "a@b.test", "--password-stdin", "create", "--type", "tcp", "--local", ":1", "--subdomain", "x"},
       "--subdomain is for http tunnels only"},
      {{"--email", "a@b.test", "--password-stdin", "connect"}, "connect needs tunnel IDs or --all"},
      {{"--email", "a@b.test", "--password-stdin", "connect", "--all", "tun_1"}, "excludes"},
      {{"--service-origin", "http://127.0.0.1:1", "version"}, "must be an https:// address"},
      // No terminal for the prompt and no --password-stdin.
      {{"--service-origin", origin, "--email", "a@b.test", "tunnels"}, "not a terminal"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto r = Run(c.args, "");
    // Code 2 marks a wrong command line, while refusals and failed connections give 1, so a script
    // can tell them apart.
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Run() looks for the fixture's password only, so the one typed in these cases needs its own
    // check: the error must not repeat it.
    EXPECT_EQ(r.err.find("hunter2-secret"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Help that was asked for goes to standard output with code 0; the usage text after a mistake
  // goes to standard error.
  auto help = Run({"--help"}, "");
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("Usage:"), std::string::npos) << help.out;
  auto bad = Run({"frobnicate"}, "");
  EXPECT_NE(bad.err.find("Usage:"), std::string::npos) << bad.err;
}

// The rest of the command line's paths: the short password flag, a command's own help,
// an empty standard input, the scheme's case, and spaces around what was typed.
TEST_F(Cli, CommandLineEdgesBeforeAndAfterSignIn) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string out, err;  // each must appear ("" = the stream stays empty)
    std::string notIn;     // must appear in neither stream
  };
  const std::string origin = service_->Origin();
  const Case cases[] = {
      {"short password flag",
       {"--email", "a@b.test", "-p", "hunter2-secret", "tunnels"},
       "",
       2,
       "",
       "never taken from the command line",
       "hunter2-secret"},
      {"a command's own help",
       {"create", "--help"},
       "",
       0,
       "Create a tunnel; prints its ID",
       "",
       "Connect tunnels until interrupted"},
      {"empty standard input",
       {"--service-origin", origin, "--ca-file", service_->CAFile(), "--email", "a@b.test", "--password-stdin",
        "tunnels"},
       "",
       2,
       "",
       "zephlane-cli: no password on standard input",
       "Usage:"},
      {"scheme in capitals",
       {"--service-origin", "HTTPS://" + origin.substr(8), "--ca-file", service_->CAFile(), "version"},
       "",
       0,
       "You are running the latest version, v",
       "",
       "must be an https:// address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Run(c.args, c.input);
    EXPECT_EQ(r.code, c.code) << r.err;
    // Pairs of pointers let one loop body check both streams against their expected texts without
    // copying them.
    for (const auto& [stream, want] : {std::pair{&r.out, &c.out}, std::pair{&r.err, &c.err}}) {
      if (want->empty()) {
        EXPECT_EQ(*stream, "");
      } else {
        EXPECT_NE(stream->find(*want), std::string::npos) << *stream;
      }
      // notIn has to be set in each case: an empty string is found at position 0 of any text and
      // would fail here.
      EXPECT_EQ(stream->find(c.notIn), std::string::npos) << *stream;
    }
  }

  // Spaces around the e-mail address and the tunnel's fields are not part of them.
  CreateAccount();
  // The spaces are inside the arguments themselves, as when a quoted value is pasted. Signing in
  // with the padded address shows that it is trimmed before it is sent.
  auto made = Run({"--service-origin", origin, "--ca-file", service_->CAFile(), "--email", "  " + email_ + " ",
                   "--password-stdin", "create", "--type", "http", "--local", " 127.0.0.1:3000 ", "--name", " web ",
                   "--subdomain", " edge-" + std::to_string(getpid()) + " ", "--json"},
                  password_ + "\n");
  ASSERT_EQ(made.code, 0) << made.err;
  auto j = nlohmann::json::parse(made.out);
  EXPECT_EQ(j["name"], "web");
  EXPECT_EQ(j["local_addr"], "127.0.0.1:3000");
  EXPECT_EQ(j["subdomain"], "edge-" + std::to_string(getpid()));
  ExpectEveryTokenRevoked(1);
}

TEST_F(Cli, EnvironmentChoosesTheServiceAndTheFlagWins) {
  CreateAccount();
  // These go in through the child's extra environment, which is added after variables with the
  // same prefix have been filtered out.
  const std::vector<std::string> env{"ZEPHLANE_SERVICE_ORIGIN=" + service_->Origin(),
                                     "ZEPHLANE_CA_FILE=" + service_->CAFile()};
  Child viaEnv(ZL_CLI_EXE, {"--email", email_, "--password-stdin", "tunnels"}, password_ + "\n", scratch_.path(), env);
  EXPECT_EQ(viaEnv.Wait(), 0) << viaEnv.Err();
  // The flag overrides the environment: nobody listens on port 1.
  Child flag(ZL_CLI_EXE, {"--service-origin", "https://127.0.0.1:1", "--email", email_, "--password-stdin", "tunnels"},
             password_ + "\n", scratch_.path(), env);
  // Code 1 and not 2: the command line is valid and the connection fails. Had the environment won,
  // the command would have succeeded as the one above did.
  EXPECT_EQ(flag.Wait(), 1);
  EXPECT_NE(flag.Err().find("POST /api/auth/login: "), std::string::npos) << flag.Err();
  // These children were started without Run(), so their output has to be checked here.
  ExpectNoSecrets(viaEnv.Out() + viaEnv.Err() + flag.Out() + flag.Err());
  // Only the first command reached the service, so there is one token.
  ExpectEveryTokenRevoked(1);
}

}  // namespace
