#include "engine/client/service.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <exception>

#include "engine/client/frames.h"
#include "engine/lib/auth_util.h"
#include "engine/transport/runtime.h"

namespace orv::client {

namespace {

// How long Run lets the last tasks finish on their own after the session
// has been torn down; whatever still runs then is destroyed with the run.
constexpr auto kDrainTime = std::chrono::milliseconds(500);
constexpr auto kTeardownWait = std::chrono::seconds(2);

std::int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Shared with the caller's context callback, which may still run on another
// thread after Run has returned.
struct RunBridge {
  std::mutex mu;
  asio::io_context* ioc = nullptr;
  std::function<void()> onDone;  // runs on the run's executor
  void Post(std::function<void()> fn) {
    std::lock_guard lock(mu);
    if (ioc) asio::post(*ioc, std::move(fn));
  }
};

Result<std::unique_ptr<Service>> Service::NewService(const config::ClientCommonConfig& common, ProxyList proxies,
                                                     ProxyList /*visitors*/, std::string /*cfgFile*/,
                                                     ServiceOptions opts) {
  auto setter = auth::NewAuthSetter(common.Auth);
  if (!setter) return setter.error();
  return std::unique_ptr<Service>(new Service(common, std::move(proxies), std::move(*setter), std::move(opts)));
}

Service::Service(const config::ClientCommonConfig& common, ProxyList proxies, std::unique_ptr<auth::Setter> setter,
                 ServiceOptions opts)
    : cfg_(common), pxyCfgs_(std::move(proxies)), authSetter_(std::move(setter)), opts_(std::move(opts)) {
  if (!opts_.inspector) opts_.inspector = inspect::Inspector::Create();
  opts_.control.inspector = opts_.inspector;
  if (!opts_.opener) {
    // The connection manager logs through the run's logger itself, so that
    // its lines carry the run id once a login has set it.
    opts_.opener = [xl = std::shared_ptr<const log::Logger>(xl_)](const Context& ctx,
                                                                  const config::ClientCommonConfig& cfg) {
      return OpenManagedConnection(ctx, cfg, xl);
    };
  }
}

Service::~Service() = default;

std::string Service::RunIDForTest() const {
  std::lock_guard lock(mu_);
  return runID_;
}

Error Service::Run(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (ran_) return Error::New("the service has already run");
    ran_ = true;
  }
  // One thread runs this context and makes every call on its sockets and timers; other
  // threads only post to it (the bridge below, name look-ups). So the scheduler can keep the
  // handlers this thread queues to itself without its lock, and each socket's reactor state
  // needs no lock of its own.
  asio::io_context ioc(ASIO_CONCURRENCY_HINT_UNSAFE_IO);
  ex_ = ioc.get_executor();
  auto [runCtx, cancel] = Context::WithCancel(Context::Background());
  ctx_ = runCtx;
  cancel_ = cancel;
  xl_->ResetPrefixes();
  auto bridge = std::make_shared<RunBridge>();
  bridge->ioc = &ioc;
  {
    std::lock_guard lock(mu_);
    bridge_ = bridge;
  }
  // The caller's cancellation reaches the run on its own executor, so every
  // callback of the run's context runs on this thread.
  Registration reg = ctx.OnDone([bridge, cancel] { bridge->Post([cancel] { cancel(); }); });

  Error result;
  // One run() for the whole session, stopped when the run's task ends: a
  // loop of run_one() sets up and tears down the thread's scheduler context
  // for every handler, Asio's per-thread cache of handler memory with it.
  asio::co_spawn(ioc, RunAsync(), [&](std::exception_ptr e, Error err) {
    result = e ? Error::New("engine run ended by an internal failure") : std::move(err);
    ioc.stop();
  });
  ioc.run();
  ioc.restart();
  ioc.run_for(kDrainTime);
  {
    std::lock_guard lock(bridge->mu);
    bridge->ioc = nullptr;
  }
  reg.Reset();
  {
    std::lock_guard lock(mu_);
    bridge_.reset();
  }
  ctl_.reset();
  closing_.reset();
  cancel_();
  // Destroying the io_context ends every task that is still suspended and
  // closes its sockets.
  return result;
}

void Service::GracefulClose(Clock::duration d) {
  std::shared_ptr<RunBridge> bridge;
  {
    std::lock_guard lock(mu_);
    bridge = bridge_;
  }
  if (!bridge) {
    exit_ = 1;
    return;
  }
  std::lock_guard lock(bridge->mu);
  if (!bridge->ioc) return;
  // From inside the run (a task of its own executor) closing starts at once.
  if (bridge->ioc->get_executor().running_in_this_thread()) {
    CloseNow(d);
    return;
  }
  asio::post(*bridge->ioc, [this, d] { CloseNow(d); });
}

void Service::CloseNow(Clock::duration d) {
  exit_ = 1;
  if (ctl_) {
    ctl_->GracefulClose(d);
    closing_ = std::move(ctl_);
    ctl_.reset();
  }
  cancel_();
}

asio::awaitable<bool> Service::Sleep(std::chrono::nanoseconds d) {
  auto scaled = std::chrono::duration_cast<Clock::duration>(d * opts_.reconnectTimeScale);
  co_return co_await SleepFor(ctx_, scaled);
}

asio::awaitable<Error> Service::RunAsync() {
  for (;;) {
    auto lr = co_await Login();
    if (!lr) {
      // A login cut short by the end of the run is no failure to report.
      if (!ctx_.Done()) xl_->Warnf("login to server failed: %v", lr.error());
      if (config::FlagOr(cfg_.LoginFailExit, true)) co_return lr.error();
      if (!co_await SleepFor(ctx_, RandomDuration(5s, 0.9, 1.1))) break;
      continue;
    }
    ctl_ = NewControl(std::move(*lr));
    ctl_->Run();
    asio::co_spawn(ex_, KeepControllerWorking(), asio::detached);
    break;
  }
  co_await WaitDone(ctx_);
  if (exit_ == 0) CloseNow(0s);
  if (closing_) co_await closing_->WaitClosedDoneUntil(Clock::now() + kTeardownWait);
  co_return Error{};
}

std::shared_ptr<Control> Service::NewControl(LoginResult lr) {
  return std::make_shared<Control>(ex_, ctx_, *xl_, runID_, std::move(lr.conn), std::move(lr.cm), cfg_, pxyCfgs_,
                                   *authSetter_, opts_.control);
}

asio::awaitable<Result<Service::LoginResult>> Service::Login() {
  auto r = co_await RunUntil(ctx_, LoginBody());
  if (!r) co_return ctx_.Err() ? ctx_.Err() : ErrCanceled();
  co_return std::move(*r);
}

asio::awaitable<Result<Service::LoginResult>> Service::LoginBody() {
  auto opened = co_await opts_.opener(ctx_, cfg_);
  if (!opened) co_return opened.error();
  std::shared_ptr<ServerConnection> cm = std::move(*opened);
  auto conn = co_await cm->Connect();
  if (!conn) {
    cm->Close();
    co_return conn.error();
  }
  ConnPtr c = std::move(*conn);

  msg::Login login;
  login.Version = std::string(kClientVersion);
  login.Os = "linux";
  login.Arch = "amd64";
  login.PoolCount = cfg_.Transport.PoolCount;
  login.User = cfg_.User;
  login.Timestamp = UnixSeconds();
  login.RunID = runID_;
  login.Metas = cfg_.Metadatas;
  if (Error err = authSetter_->SetLogin(login)) {
    cm->Close();
    co_return err;
  }
  if (Error err = co_await WriteFrame(*c, login)) {
    cm->Close();
    co_return err;
  }
  msg::LoginResp resp;
  auto read = co_await WithTimeout(ReadMsgInto(*c, resp), opts_.loginReplyTimeout);
  if (!read) {
    cm->Close();
    co_return Error::New("read login response: i/o timeout");
  }
  if (*read) {
    cm->Close();
    co_return *read;
  }
  if (!resp.Error.empty()) {
    // The server's own words, alone.
    xl_->Errorf(resp.Error);
    cm->Close();
    co_return Error::New(resp.Error);
  }
  {
    std::lock_guard lock(mu_);
    runID_ = resp.RunID;
  }
  xl_->ResetPrefixes({runID_});
  xl_->Infof("login to server success, get run id [%s]", runID_);
  co_return LoginResult{std::move(c), std::move(cm)};
}

asio::awaitable<void> Service::KeepControllerWorking() {
  const auto scale = [this](Clock::duration d) {
    return std::chrono::duration_cast<Clock::duration>(d * opts_.reconnectTimeScale);
  };
  const Clock::duration window = opts_.reconnectWindow.value_or(scale(60s));
  auto cutoff = Clock::now() + window;
  std::chrono::nanoseconds reconnectDelay = 1s;
  int attempts = 1;
  for (;;) {
    std::shared_ptr<Control> current = ctl_;
    if (!current) co_return;
    co_await current->WaitClosedDone();
    current.reset();
    if (exit_ == 1) co_return;

    if (attempts > 3) {
      if (!co_await Sleep(RandomDuration(reconnectDelay, 0.9, 1.1))) co_return;
      xl_->Infof("wait %v to reconnect", reconnectDelay);
      reconnectDelay *= 2;
    } else {
      if (!co_await Sleep(RandomDuration(1s, 0, 0.5))) co_return;
    }
    if (Clock::now() > cutoff) {
      cutoff = Clock::now() + window;
      reconnectDelay = 1s;
      attempts = 1;
    } else {
      ++attempts;
    }

    std::chrono::nanoseconds retryDelay = 1s;
    std::optional<LoginResult> lr;
    for (;;) {
      if (exit_ == 1) co_return;
      xl_->Infof("try to reconnect to server...");
      auto r = co_await Login();
      if (r) {
        lr.emplace(std::move(*r));
        break;
      }
      if (exit_ == 1 || ctx_.Done()) co_return;  // cut short by the end of the run
      xl_->Warnf("reconnect to server error: %v, wait %v for another retry", r.error(), retryDelay);
      if (!co_await Sleep(RandomDuration(retryDelay, 0.9, 1.1))) co_return;
      retryDelay = std::min<std::chrono::nanoseconds>(retryDelay * 2, 20s);
    }
    if (opts_.afterReloginForTest) opts_.afterReloginForTest();
    // The login and the store below run without a suspension in between, on
    // the same executor as GracefulClose: once closing has begun, the new
    // connection is closed instead of becoming a session.
    if (exit_ == 1) {
      lr->conn->Close();
      lr->cm->Close();
      co_return;
    }
    auto ctl = NewControl(std::move(*lr));
    ctl->Run();
    if (ctl_) ctl_->GracefulClose(0s);
    ctl_ = std::move(ctl);
  }
}

}  // namespace orv::client
