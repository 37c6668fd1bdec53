// Reliability under faults with the real parts: the dev service as a child process that is
// killed, restarted on the same ports and data directory, or frozen; the real engine run by
// the controller in this process; a local echo application; public connections on loopback.
//
// ZL_SOAK=full selects the long runs (20 restarts, the default 60 s keep-alive, 50 transfers
// of 20 MiB); otherwise a short version of each runs. ZL_SOAK_SEED repeats a random plan.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "base/duration.h"
#include "core/controller/controller.h"
#include "core/runner/run.h"
#include "engine/client/connection.h"
#include "soak_harness.h"
#include "support/devservice/harness.h"

namespace zl::soak {
namespace {

using namespace std::chrono_literals;
using zl::dev::test::ServiceProcess;
using zl::dev::test::TempDir;

const std::string kPassword = "soak-Passw0rd-for-tests";

// Descriptors and live heap may move a little between two quiet moments of the same run:
// a socket of a connection still closing, allocator caches. A session, a proxy or a work
// connection left behind per cycle shows up well above these.
constexpr int kFdSlack = 3;
constexpr std::size_t kHeapSlack = 1536 * 1024;
// The resident set also holds the allocator's caches and the small sanitizer quarantine the
// tests run with (4 MiB, plus per-thread ones); 20 cycles of a leaked session, its buffers or
// a thread's stack pages go past this.
constexpr std::size_t kRssSlack = 24 * 1024 * 1024;

class NoPlatform : public zl::Platform {
 public:
  void PostToUi(std::function<void()> fn) override { fn(); }
  orv::Error OpenURL(const std::string&) override { return {}; }
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Mib(std::size_t bytes) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return b;
}

bool Bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Two consecutive free ports outside the ephemeral range, for the service's TCP tunnels.
std::string FreeTcpRange() {
  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  for (int i = 0; i < 200; ++i) {
    int base = 20000 + static_cast<int>(rng() % 12000);
    if (Bindable(base) && Bindable(base + 1)) return std::to_string(base) + "-" + std::to_string(base + 1);
  }
  return "29000-29001";
}

// Transfers back to back on a few threads until stopped; can be paused at a quiet moment.
class Traffic {
 public:
  Traffic(int port, int threads, std::size_t size, std::atomic<std::uint32_t>& ids) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, port, size, &ids] {
        for (;;) {
          {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return stop_ || !paused_; });
            if (stop_) return;
            ++active_;
          }
          TransferPlan plan;
          plan.id = ids++;
          plan.size = size;
          auto r = RunTransfer(port, plan, 60s, 180s);
          bool ok = r.connected && !r.corrupt && !r.stuck && r.received == size;
          {
            std::lock_guard lock(mu_);
            --active_;
            if (ok) {
              ++ok_;
            } else if (!r.connected) {
              ++refused_;
            } else if (!r.corrupt && !r.stuck) {
              ++interrupted_;
            }
            if (r.corrupt || r.stuck) problems_.push_back("transfer " + std::to_string(plan.id) + ": " + r.detail);
          }
          cv_.notify_all();
          // A steady flow, not a flood: the point is traffic in flight at each kill.
          std::this_thread::sleep_for(ok ? 10ms : 100ms);
        }
      });
    }
  }
  ~Traffic() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // Returns once no transfer is in flight (false if one outlives `timeout`).
  bool Pause(Clock::duration timeout) {
    std::unique_lock lock(mu_);
    paused_ = true;
    return cv_.wait_for(lock, timeout, [&] { return active_ == 0; });
  }
  void Resume() {
    {
      std::lock_guard lock(mu_);
      paused_ = false;
    }
    cv_.notify_all();
  }
  // Waits until `n` more transfers have completed in full.
  bool WaitCompleted(int n, Clock::duration timeout) {
    std::unique_lock lock(mu_);
    int target = ok_ + n;
    return cv_.wait_for(lock, timeout, [&] { return ok_ >= target; });
  }
  struct Counts {
    int ok = 0, interrupted = 0, refused = 0;
    std::vector<std::string> problems;
  };
  Counts counts() {
    std::lock_guard lock(mu_);
    return {ok_, interrupted_, refused_, problems_};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false, paused_ = false;
  int active_ = 0, ok_ = 0, interrupted_ = 0, refused_ = 0;
  std::vector<std::string> problems_;
  std::vector<std::thread> threads_;
};

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp_range_ = FreeTcpRange();
    StartService(false);
    ASSERT_TRUE(svc_ && svc_->ready());
    api_port_ = svc_->api_port();
    tunnel_port_ = svc_->tunnel_port();
    http_port_ = svc_->http_port();
  }

  void TearDown() override {
    if (ctl_) ctl_->Disconnect();
    ctl_.reset();
    if (svc_ && frozen_) ::kill(svc_->pid(), SIGCONT);
    svc_.reset();
  }

  // The service on free ports the first time, then on the same ports and data directory.
  void StartService(bool same_ports) {
    std::vector<std::string> extra{"--tcp-ports", tcp_range_, "--demo-password", kPassword};
    if (same_ports) {
      for (auto [flag, port] : {std::pair{"--api-port", api_port_}, std::pair{"--tunnel-port", tunnel_port_},
                                std::pair{"--http-port", http_port_}}) {
        extra.push_back(flag);
        extra.push_back(std::to_string(port));
      }
    }
    std::string why;
    for (int attempt = 0; attempt < 40; ++attempt) {
      svc_ = std::make_unique<ServiceProcess>(dir_.path(), extra);
      if (svc_->ready()) return;
      why = svc_->failure();
      svc_.reset();
      std::this_thread::sleep_for(250ms);  // a port of the killed process not yet free
    }
    FAIL() << "the service did not start again: " << why;
  }

  void KillService() {
    ASSERT_TRUE(svc_);
    ::kill(svc_->pid(), SIGKILL);
    svc_.reset();  // reaps the child
  }

  // Signs in with the engine run in this process; a keep-alive of 0 keeps the default.
  void SignIn(int keepalive_s) {
    zl::RunOptions ro;
    ro.trustedCaFile = svc_->ca_file();
    if (keepalive_s > 0) {
      ro.service.opener = [keepalive_s](const orv::Context& ctx, const orv::config::ClientCommonConfig& cfg) {
        auto c = cfg;
        c.Transport.TCPMuxKeepaliveInterval = keepalive_s;
        return orv::client::OpenManagedConnection(ctx, c);
      };
    }
    zl::ControllerOptions o;
    o.apiURL = svc_->origin();
    o.caFile = svc_->ca_file();
    o.supportEmail = "support@example.test";
    o.platform = &platform_;
    o.hostName = [] { return orv::Result<std::string>("soak-box"); };
    o.runEngine = zl::MakeEngineRunner(ro);
    ctl_ = std::make_unique<zl::Controller>(std::move(o));
    ASSERT_FALSE(ctl_->Login("demo@localhost", kPassword)) << "sign-in failed";
  }

  // A TCP tunnel to the echo application, connected; returns its public port.
  int ConnectTunnel(const std::string& name) {
    auto t = ctl_->CreateTunnel("tcp", name, "", "127.0.0.1:" + std::to_string(app_.port()));
    EXPECT_TRUE(t) << (t ? "" : t.error().Text());
    if (!t) return -1;
    ctl_->Connect({t->ID});
    EXPECT_TRUE(lines_.WaitFor("start proxy success", 0, 60s)) << lines_.Dump();
    auto list = ctl_->ListTunnels();
    if (!list) return -1;
    for (auto& x : *list) {
      if (x.ID == t->ID && x.RemotePort) return static_cast<int>(*x.RemotePort);
    }
    return -1;
  }

  // Retries a small complete transfer until one goes through; false after `timeout`.
  bool WaitForwarding(int port, Clock::duration timeout) {
    for (auto deadline = Clock::now() + timeout; Clock::now() < deadline;) {
      TransferPlan plan;
      plan.id = ids_++;
      plan.size = 64 * 1024;
      auto r = RunTransfer(port, plan, 20s, 30s);
      EXPECT_FALSE(r.corrupt) << r.detail;
      if (r.received == plan.size) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Figures at a quiet moment: nothing of ours in flight, every local connection ended.
  ProcessFigures Quiet() {
    EXPECT_TRUE(app_.WaitIdle(30s)) << app_.open() << " local connections still open";
    app_.ClearEnds();
    return MeasureProcess();
  }

  TempDir dir_;
  std::string tcp_range_;
  int api_port_ = 0, tunnel_port_ = 0, http_port_ = 0;
  std::unique_ptr<ServiceProcess> svc_;
  bool frozen_ = false;
  NoPlatform platform_;
  EchoApp app_;
  EngineLines lines_{{"login to server", "try to reconnect", "to reconnect", "reconnect to server error", "read error",
                      "read from control connection EOF", "gracefully shutdown visitor manager", "start proxy success",
                      "start error", "panic error"}};
  std::unique_ptr<zl::Controller> ctl_;
  std::atomic<std::uint32_t> ids_{1};
};

// The reconnect loop's schedule as the engine keeps it: the first three session losses
// within a minute are followed by a login within half a second, later ones wait about
// 1 s, 2 s, 4 s, ... ("wait <d> to reconnect"); the minute is counted from the loop's
// start and restarts with the first reconnect past it.
struct Schedule {
  Clock::time_point cutoff;
  std::chrono::seconds delay{1};
  int attempts = 1;

  bool Waits() const { return attempts > 3; }
  Clock::duration Min() const { return Waits() ? Clock::duration(delay) * 9 / 10 : Clock::duration::zero(); }
  Clock::duration Max() const { return Waits() ? Clock::duration(delay) * 11 / 10 : Clock::duration(500ms); }
  void Advance(Clock::time_point reconnect_at) {
    if (Waits()) delay *= 2;
    if (reconnect_at > cutoff) {
      cutoff = reconnect_at + 60s;
      delay = 1s;
      attempts = 1;
    } else {
      ++attempts;
    }
  }
};

TEST_F(Soak, ServerKilledAndRestartedWhileTrafficFlowsIsRejoinedOnScheduleWithoutGrowth) {
  const int restarts = FullRun() ? 20 : 4;
  const int warmup = FullRun() ? 3 : 1;  // cycles before the reference figures
  SignIn(0);
  int port = ConnectTunnel("soak-restart");
  ASSERT_GT(port, 0);
  ASSERT_TRUE(WaitForwarding(port, 60s));
  auto first = lines_.WaitFor("login to server success", 0, 1s);
  ASSERT_TRUE(first);
  Schedule sched;
  sched.cutoff = lines_.At(*first).at + 60s;

  Traffic traffic(port, 2, 256 * 1024, ids_);
  std::vector<ProcessFigures> figs;
  std::printf("[soak] cycle  down->retry  expected     kill->forwarding  fds  rss(MiB)  heap(MiB)\n");
  for (int cycle = 1; cycle <= restarts; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ASSERT_TRUE(traffic.WaitCompleted(1, 60s)) << "no traffic before the kill";
    // A loss whose reconnect could land right at the end of the minute would make the
    // expected wait ambiguous; such a kill waits until the minute is over.
    const auto detect = 2s, margin = 1s;
    auto now = Clock::now();
    if (now + sched.Min() - margin < sched.cutoff && now + sched.Max() + detect + margin > sched.cutoff) {
      std::this_thread::sleep_until(sched.cutoff + margin);
    }
    const bool waits = sched.Waits();
    const auto lo = sched.Min(), hi = sched.Max();
    const auto delay = sched.delay;

    std::size_t mark = lines_.size();
    auto killed = Clock::now();
    KillService();
    StartService(true);
    ASSERT_TRUE(svc_);

    auto down = lines_.WaitFor("gracefully shutdown visitor manager", mark, 30s);
    ASSERT_TRUE(down) << "the engine did not notice the loss\n" << lines_.Dump(mark);
    auto retry = lines_.WaitFor("try to reconnect to server", *down, hi + 30s);
    ASSERT_TRUE(retry) << lines_.Dump(mark);
    auto back = lines_.WaitFor("login to server success", *retry, 180s);
    ASSERT_TRUE(back) << lines_.Dump(mark);
    ASSERT_TRUE(lines_.WaitFor("start proxy success", *back, 60s)) << lines_.Dump(mark);
    ASSERT_TRUE(WaitForwarding(port, 60s)) << "forwarding did not resume";
    auto resumed = Clock::now();

    const auto down_at = lines_.At(*down).at, retry_at = lines_.At(*retry).at;
    const auto gap = retry_at - down_at;
    EXPECT_GE(gap, lo - 20ms);
    EXPECT_LE(gap, hi + 1500ms) << "reconnect later than the schedule allows";
    // The announced wait, only where the schedule has one.
    std::vector<std::string> announced, retries;
    for (const auto& l : lines_.Since(*down)) {
      if (l.at > lines_.At(*back).at) break;
      auto w = l.text.find("wait ");
      if (w == std::string::npos) continue;
      auto rest = l.text.substr(w + 5);
      std::string value = rest.substr(0, rest.find(' '));
      if (rest.find(" to reconnect") != std::string::npos) announced.push_back(value);
      if (rest.find(" for another retry") != std::string::npos) retries.push_back(value);
    }
    if (waits) {
      EXPECT_EQ(announced, std::vector<std::string>{orv::FormatDuration(delay)});
    } else {
      EXPECT_TRUE(announced.empty()) << announced.front();
    }
    // Logins refused while the service comes back are retried after 1 s, 2 s, 4 s, ...
    for (std::size_t i = 0; i < retries.size(); ++i) {
      EXPECT_EQ(retries[i], orv::FormatDuration(std::min<std::chrono::seconds>(
                                std::chrono::seconds(1 << std::min<std::size_t>(i, 5)), 20s)));
    }
    sched.Advance(retry_at);

    ASSERT_TRUE(traffic.Pause(200s)) << "a transfer outlived its bound";
    figs.push_back(Quiet());
    traffic.Resume();
    const auto& f = figs.back();
    std::printf("[soak] %5d  %9.2fs  %-11s  %14.2fs  %4d  %8s  %9s\n", cycle, Seconds(gap),
                waits ? ("~" + orv::FormatDuration(delay)).c_str() : "<=0.5s", Seconds(resumed - killed), f.fds,
                Mib(f.rss).c_str(), Mib(f.heap).c_str());
    std::fflush(stdout);
  }
  traffic.Pause(200s);
  auto counts = traffic.counts();
  std::printf("[soak] transfers: %d complete, %d cut by a kill, %d refused while down\n", counts.ok, counts.interrupted,
              counts.refused);
  EXPECT_TRUE(counts.problems.empty()) << counts.problems.front();
  EXPECT_EQ(app_.stuck(), 0);

  const auto& ref = figs.at(static_cast<std::size_t>(warmup));
  for (std::size_t i = static_cast<std::size_t>(warmup); i < figs.size(); ++i) {
    EXPECT_LE(figs[i].fds, ref.fds + kFdSlack) << "descriptors grew by cycle " << i + 1;
  }
  const auto& last = figs.back();
  EXPECT_LE(last.heap, ref.heap + kHeapSlack)
      << "live heap grew from " << Mib(ref.heap) << " to " << Mib(last.heap) << " MiB";
  if (ResidentSetTracksHeap()) {
    EXPECT_LE(last.rss, ref.rss + kRssSlack)
        << "resident set grew from " << Mib(ref.rss) << " to " << Mib(last.rss) << " MiB";
  }
  std::printf("[soak] growth after warm-up: fds %+d, heap %+.0f KiB, rss %+.1f MiB\n", last.fds - ref.fds,
              (static_cast<double>(last.heap) - static_cast<double>(ref.heap)) / 1024.0,
              (static_cast<double>(last.rss) - static_cast<double>(ref.rss)) / (1024.0 * 1024.0));
}

TEST_F(Soak, FrozenServerIsDroppedByTheKeepAliveAndRejoinedAfterItResumes) {
  // The full run keeps the default 60 s keep-alive; the short one sets 2 s in the config.
  const int keepalive_s = FullRun() ? 0 : 2;
  const auto interval = std::chrono::seconds(keepalive_s > 0 ? keepalive_s : 60);
  SignIn(keepalive_s);
  int port = ConnectTunnel("soak-freeze");
  ASSERT_GT(port, 0);
  ASSERT_TRUE(WaitForwarding(port, 60s));
  auto first = lines_.WaitFor("login to server success", 0, 1s);
  ASSERT_TRUE(first);
  const std::string run_id_line = lines_.At(*first).text;
  const std::string run_id = run_id_line.substr(run_id_line.find("get run id ["));
  auto before = Quiet();

  std::size_t mark = lines_.size();
  auto frozen_at = Clock::now();
  ASSERT_EQ(::kill(svc_->pid(), SIGSTOP), 0);
  frozen_ = true;
  // Nothing flows meanwhile, so only the keep-alive can end the session: its ping goes
  // unanswered for the 10 s write limit.
  auto down = lines_.WaitFor("gracefully shutdown visitor manager", mark, interval + 60s);
  ASSERT_TRUE(down) << lines_.Dump(mark);
  auto dropped_after = lines_.At(*down).at - frozen_at;
  EXPECT_GE(dropped_after, 9500ms);
  EXPECT_LE(dropped_after, interval + 15s);
  EXPECT_TRUE(lines_.WaitFor("read error", mark, 0s))
      << "the session ended without a failure\n"
      << lines_.Dump(mark) << "service: " << zl::dev::test::ReadFile("/proc/" + std::to_string(svc_->pid()) + "/stat")
      << "\n"
      << svc_->Stderr();
  auto retry = lines_.WaitFor("try to reconnect to server", *down, 30s);
  ASSERT_TRUE(retry) << lines_.Dump(mark);

  // The public port is unreachable while the service is frozen: the attempt gets nowhere.
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(::kill(svc_->pid(), SIGCONT), 0);
  frozen_ = false;
  auto thawed_at = Clock::now();
  auto back = lines_.WaitFor("login to server success", *retry, 120s);
  ASSERT_TRUE(back) << lines_.Dump(mark);
  EXPECT_NE(lines_.At(*back).text.find(run_id), std::string::npos) << "the run id changed";
  ASSERT_TRUE(lines_.WaitFor("start proxy success", *back, 60s)) << lines_.Dump(mark);
  ASSERT_TRUE(WaitForwarding(port, 60s)) << "forwarding did not resume";
  auto recovered_after = Clock::now() - thawed_at;
  // Ten logins' worth of the reply limit at most, even with the retry delays.
  EXPECT_LE(recovered_after, 60s);

  auto after = Quiet();
  EXPECT_LE(after.fds, before.fds + kFdSlack);
  std::printf(
      "[soak] freeze: keep-alive %llds, session dropped %.1fs after the freeze, forwarding %.1fs after "
      "the thaw, fds %d -> %d\n",
      static_cast<long long>(interval.count()), Seconds(dropped_after), Seconds(recovered_after), before.fds,
      after.fds);
}

TEST_F(Soak, ParallelChecksummedTransfersWithEarlyClosesNeitherCorruptNorStick) {
  const int count = FullRun() ? 50 : 9;
  const std::size_t size = (FullRun() ? 20 : 4) * 1024 * 1024;
  const auto bound = FullRun() ? 600s : 240s;
  const std::uint64_t seed = SeedFromEnv();
  std::printf("[soak] transfers: %d x %s MiB, seed %llu (ZL_SOAK_SEED repeats it)\n", count, Mib(size).c_str(),
              static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  SignIn(0);
  int port = ConnectTunnel("soak-transfers");
  ASSERT_GT(port, 0);
  ASSERT_TRUE(WaitForwarding(port, 60s));
  auto before = Quiet();

  std::vector<TransferPlan> plans(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto& p = plans[static_cast<std::size_t>(i)];
    p.id = 100000 + static_cast<std::uint32_t>(i);
    p.size = size;
    p.ending = static_cast<Ending>(i % 3);  // every ending in every run
    p.close_after = p.ending == Ending::kComplete ? 0 : static_cast<std::size_t>(rng() % size);
    p.reset = (rng() & 1) != 0;
  }
  std::vector<TransferResult> results(plans.size());
  std::vector<std::thread> threads;
  auto started = Clock::now();
  for (std::size_t i = 0; i < plans.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = RunTransfer(port, plans[i], 60s, bound); });
  }
  for (auto& t : threads) t.join();
  auto elapsed = Clock::now() - started;
  EXPECT_TRUE(app_.WaitIdle(60s)) << app_.open() << " local connections never ended";
  EXPECT_EQ(app_.stuck(), 0);
  auto ends = app_.Ends();

  Clock::duration worst_close{};
  std::size_t moved = 0;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const auto& p = plans[i];
    const auto& r = results[i];
    SCOPED_TRACE("transfer " + std::to_string(p.id) + " (" + EndingName(p.ending) + ", close after " +
                 std::to_string(p.close_after) + (p.reset ? ", reset" : "") + ")");
    moved += r.sent + r.received;
    ASSERT_TRUE(r.connected);
    EXPECT_FALSE(r.corrupt) << r.detail;
    EXPECT_FALSE(r.stuck) << r.detail;
    auto e = ends.find(p.id);
    ASSERT_NE(e, ends.end()) << "the application never saw it";
    switch (p.ending) {
      case Ending::kComplete:
        EXPECT_EQ(r.received, p.size) << r.detail;
        break;
      case Ending::kClientEarly:
        EXPECT_EQ(r.received, p.close_after) << r.detail;
        // The local connection follows the public one down.
        worst_close = std::max(worst_close, e->second.ended - r.end);
        EXPECT_LE(e->second.ended - r.end, 30s);
        break;
      case Ending::kAppEarly:
        EXPECT_TRUE(r.peer_closed) << r.detail;
        EXPECT_LE(r.received, p.close_after);
        EXPECT_LE(e->second.echoed, p.close_after);
        ASSERT_NE(e->second.close_started, Clock::time_point{});
        // The public connection follows the local one down.
        worst_close = std::max(worst_close, r.end - e->second.close_started);
        EXPECT_LE(r.end - e->second.close_started, 30s);
        break;
    }
  }
  // The tunnel still carries a fresh connection, and nothing was left open.
  EXPECT_TRUE(WaitForwarding(port, 30s));
  ProcessFigures after = Quiet();
  for (auto deadline = Clock::now() + 30s; after.fds > before.fds + kFdSlack && Clock::now() < deadline;) {
    std::this_thread::sleep_for(200ms);
    after = MeasureProcess();
  }
  EXPECT_LE(after.fds, before.fds + kFdSlack);
  std::printf("[soak] transfers: %s MiB moved in %.1fs, slowest close to reach the other end %.2fs, fds %d -> %d\n",
              Mib(moved).c_str(), Seconds(elapsed), Seconds(worst_close), before.fds, after.fds);
}

}  // namespace
}  // namespace zl::soak
