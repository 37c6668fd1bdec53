/*
 * Parses the command line, checks it and runs one command, turning the outcome into an exit code.
 * RunCli fills one Options object; the version command needs no account, while the others go
 * through runSignedIn, which reads the password and hands over to a Session. There a worker thread
 * signs in and does the work, while the main loop takes signals, connection changes and the
 * worker's result, and alone decides when to finish. For connect, the engine runs on the
 * connection task and a follower thread prints exchanges, so the state these threads share is
 * either atomic or written before Connect.
 */
#include "cli/app.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "cli/runtime.h"
#include "cli/texts.h"
#include "core/controller/controller.h"
#include "core/logcapture/stdout_hook.h"
#include "core/traffic/lines.h"
#include "core/update/update.h"
#include "zephlane/build_settings.h"

namespace zl::cli {
namespace {

using namespace std::chrono_literals;
namespace build = zephlane::build;

// buildCommandTree binds the parser to these fields by reference, so the object must stay in place
// until parsing is over. Fields of commands that were not chosen keep their defaults.
struct Options {
  std::string origin = build::kServiceOrigin;
  std::string caFile = build::kTrustedCaFile;
  std::string email;
  bool passwordStdin = false;
  std::string command;
  bool json = false;
  std::string type, local, name, subdomain;  // create
  std::string id;                            // delete
  std::vector<std::string> ids;              // connect
  bool all = false;
  std::string requests;  // connect: "" (off), "text" or "json"
  bool showSecrets = false;
};

// Results of the signed-in work besides exit codes.
constexpr int kRunning = -1;      // the connection runs on
// Both markers are negative so that they cannot be mistaken for the exit codes 0, 1 and 2.
constexpr int kInterrupted = -2;  // a signal stopped the work

// Only `text` is folded, so `prefix` must already be lower case. The size test comes first, so a
// shorter text simply does not match.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && orv::ToLower(text.substr(0, prefix.size())) == prefix;
}

// One signed-in command: sign in, work, sign out, also when interrupted.
// The work runs on a worker thread; the main thread runs the loop that
// receives signals and the controller's posts, and signs out.
class Session {
 public:
  Session(const Options& o, Streams& streams, MainLoop& loop, EngineRunner engine,
          std::shared_ptr<traffic::Inspector> inspector)
      : o_(o), streams_(streams), loop_(loop), engine_(std::move(engine)), inspector_(std::move(inspector)) {}

  // Returns once finish has quit the loop and the threads are stopped. The callbacks set up here
  // capture `this`, so the controller has to be gone before the session is.
  int Run(std::string password) {
    ControllerOptions co;
    co.apiURL = o_.origin;
    co.caFile = o_.caFile;
    co.supportEmail = build::kSupportEmail;
    co.platform = &loop_;
    co.runEngine = [this](const orv::Context& ctx, const HandshakeResponse& reply) { return runEngine(ctx, reply); };
    ctl_ = std::make_unique<Controller>(std::move(co));
    ctl_->SetLogSink([this](const std::string& line) { streams_.Err(terminalSafe(line)); });
    ctl_->SetStatusSink([this](const std::string& status) { streams_.Err(terminalSafe(status)); });
    // Observers run on the main loop.
    connection_ = ctl_->ObserveConnection([this](const ConnectionState& s) {
      if (!s.running()) connectionEnded();
    });
    loop_.SetSignalHandler([this](int signo) { onSignal(signo); });

    // The lambda is mutable so that it owns the password and can wipe it. The wipe after work
    // matters when work returns before Login because a signal had already come.
    std::thread worker([this, password = std::move(password)]() mutable {
      int code = work(password);
      wipe(password);
      // Posted rather than called, because workerDone_ and finishing_ belong to the main loop and
      // have no lock. If the loop has already quit, the post is simply never run.
      loop_.PostToUi([this, code] { workDone(code); });
    });
    loop_.Run();
    // The order matters from here on. The worker uses the controller, so it is joined first; the
    // output capture stops last, so lines the engine prints while it shuts down still reach
    // standard error.
    worker.join();
    connection_.reset();
    ctl_.reset();       // ends the connection task and everything the engine started
    requests_.reset();  // prints the exchanges that finished as the engine stopped
    if (capture_) capture_->Stop();
    return code_;
  }

 private:
  bool interrupted() const { return signo_.load() != 0; }
  // The shell convention for death by signal: SIGINT is 2 and gives 130, SIGTERM is 15 and gives
  // 143.
  int interruptedCode() const { return 128 + signo_.load(); }

  // Worker thread.
  int work(std::string& password) {
    // Signals are only noticed at checks like this one, between steps; a request already under way
    // runs to its end first.
    if (interrupted()) return kInterrupted;
    orv::Error err = ctl_->Login(o_.email, password);
    wipe(password);
    if (err) {
      streams_.Err(terminalSafe(humanLoginErr(err)));
      return kExitFailure;
    }
    if (interrupted()) return kInterrupted;
    if (o_.command == "tunnels") return listTunnels();
    if (o_.command == "account") return account();
    if (o_.command == "create") return create();
    if (o_.command == "delete") return remove();
    if (o_.command == "connect") return connect();
    return kExitUsage;
  }

  int fail(const orv::Error& err) {
    streams_.Err(terminalSafe(err.Text()));
    return kExitFailure;
  }

  int listTunnels() {
    auto list = ctl_->ListTunnels();
    if (!list) return fail(list.error());
    // One time is taken for the whole list, so that every row is judged against the same moment.
    Time now = Time::Now();
    if (o_.json) {
      auto arr = nlohmann::ordered_json::array();
      for (const auto& t : *list) arr.push_back(tunnelJSON(t, now));
      streams_.Out(arr.dump(2));
    } else {
      streams_.Out(tunnelTable(*list, now));
    }
    return kExitOK;
  }

  // Both lookups are made and the rows are printed even if one fails. The errors follow on
  // standard error and turn the exit code into a failure, so a partial answer is still shown.
  int account() {
    quotaResult quota = ctl_->AccountQuota();
    auto access = ctl_->VerificationStatus();
    creationPermission p =
        resolveCreationPermission(quota.me, quota.limit, quota.used, quota.err, access ? *access : Verification{},
                                  access.error(), build::kSupportEmail);
    Time now = Time::Now();
    const bool placeholder = p.planName == "Unknown plan";
    labelled trial = accountTrialRow(p, now);
    auto row = [](std::string_view label, std::string_view value) {
      std::string line(label);
      // Pads the label to 14 columns: "Plan" gets 10 spaces. A label of 14 or more characters
      // still gets one space, which also keeps the unsigned subtraction from wrapping.
      line.append(label.size() < 14 ? 14 - label.size() : 1, ' ');
      return line + terminalSafe(value);
    };
    std::string out;
    out += row("Account", ctl_->UserEmail()) + "\n";
    out += row("Plan", planBadge(true, now, p).text) + "\n";
    out += row("Access", p.verificationLabel) + "\n";
    out += row("Tunnel slots", slotsSummary(true, p)) + "\n";
    out += row(trial.label, placeholder ? "—" : trial.value) + "\n";
    out += terminalSafe(p.message) + "\n";
    streams_.Out(out);
    int code = kExitOK;
    if (quota.err) code = fail(orv::errorf("load account quota: {}", quota.err));
    if (!access) code = fail(orv::errorf("load access status: {}", access.error()));
    return code;
  }

  int create() {
    std::string subdomain = o_.type == "http" ? o_.subdomain : "";
    auto t = ctl_->CreateTunnel(o_.type, o_.name, subdomain, o_.local);
    if (!t) {
      std::string text = createTunnelErrText(t.error());
      streams_.Err(terminalSafe(text));
      // The texts differ only when createTunnelErrText put its own wording in place of the
      // error's; only then is the pricing page offered.
      if (text != t.error().Text()) ctl_->OpenPricingPage();
      return kExitFailure;
    }
    if (o_.json) {
      streams_.Out(tunnelJSON(*t, Time::Now()).dump(2));
    } else {
      streams_.Out(terminalSafe(t->ID));
    }
    return kExitOK;
  }

  int remove() {
    if (auto err = ctl_->DeleteTunnel(o_.id)) return fail(err);
    streams_.Out("Deleted tunnel " + terminalSafe(o_.id) + ".");
    return kExitOK;
  }

  // Checks everything before it changes anything: the named IDs, then whether there is something
  // to run, then a pending signal. Only after that is standard output redirected and the
  // connection started.
  int connect() {
    auto list = ctl_->ListTunnels();
    if (!list) return fail(list.error());
    Time now = Time::Now();
    std::vector<selectableTunnel> rows;
    for (const auto& t : *list) {
      // With --all the parser guarantees that no IDs were given, so the loop below has nothing to
      // reject. A tunnel named by ID that cannot run is an error.
      bool picked = o_.all || std::find(o_.ids.begin(), o_.ids.end(), t.ID) != o_.ids.end();
      rows.push_back({t, picked});
    }
    bool bad = false;
    for (const auto& id : o_.ids) {
      auto it = std::find_if(list->begin(), list->end(), [&](const Tunnel& t) { return t.ID == id; });
      if (it == list->end()) {
        streams_.Err(terminalSafe(fmt::format("No tunnel with ID {}.", orv::Quote(id))));
        // Goes on to the next ID instead of returning, so that one run reports all the wrong ones.
        bad = true;
      } else if (!tunnelIsRunnable(*it)) {
        streams_.Err(terminalSafe(fmt::format("Tunnel {} cannot run: {} ({}).", orv::Quote(id),
                                              tunnelPill(statusIdle, now, *it).text, leaseSummary(now, *it).text)));
        bad = true;
      }
    }
    if (bad) return kExitFailure;
    std::vector<std::string> ids = runnableSelectedIDs(rows);
    if (ids.empty()) {
      streams_.Err("No tunnel can run. Create one, or renew a lease in your dashboard.");
      return kExitFailure;
    }
    listed_ = std::move(*list);
    if (interrupted()) return kInterrupted;
    // The engine prints its lines on descriptor 1; here they belong on
    // standard error, next to the status strings, while standard output
    // keeps only the public addresses.
    capture_ = StdoutCapture::Install([this](std::string line) { streams_.Err(terminalSafe(line)); });
    // Without the capture, descriptor 1 is pointed at standard error instead, so engine lines
    // still stay out of the results. Streams writes results to the duplicate it made of the
    // original descriptor.
    if (!capture_) ::dup2(2, 1);
    if (inspector_) {
      requests_ = std::make_unique<traffic::Follower>(
          inspector_, [this](const traffic::Exchange& e) { printExchange(e); },
          [this](std::uint64_t missed) {
            streams_.Err(fmt::format("{} requests were not printed: they left the capture buffer first", missed));
          },
          traffic::Follower::kDefaultBatchWindow, [this] { flushExchanges(); });
    }
    // Comes last because the connection task may call runEngine from now on, which reads listed_,
    // and the engine's output needs the capture in place. The outcome arrives through the
    // connection observer, hence kRunning.
    ctl_->Connect(ids);
    return kRunning;
  }

  // Follower thread: one line per finished exchange on standard output. The
  // lines of a batch go out in one write when it ends (flushExchanges).
  void printExchange(const traffic::Exchange& e) {
    std::string name;
    for (const auto& t : listed_) {
      if (!e.tunnelId.empty() && t.ID == e.tunnelId) name = t.Name;
    }
    // Falls back from the listed tunnel's name to the tunnel ID, and to the proxy name when the
    // exchange carries no ID.
    if (name.empty()) name = e.tunnelId.empty() ? e.proxyName : e.tunnelId;
    traffic::LineOptions lo;
    lo.showSecrets = o_.showSecrets;
    if (o_.requests == "json") {
      printed_ += traffic::jsonLine(e, name, lo);
    } else {
      lo.utcOffset = utcOffsetAt(e.started);
      printed_ += traffic::humanLine(e, name, lo);
    }
    printed_ += '\n';
  }
  void flushExchanges() {
    // Streams ends each text with a newline, so writing an empty batch would print a blank line.
    if (printed_.empty()) return;
    streams_.Out(printed_);
    printed_.clear();
  }
  // The local time zone's offset, looked up once a minute: offsets change on
  // whole minutes only.
  std::chrono::seconds utcOffsetAt(std::chrono::system_clock::time_point t) {
    // Exchanges started at 10:15:03 and 10:15:48 both round down to 10:15 and share one lookup;
    // one from 10:14 that is printed after them causes a new one.
    const auto minute = std::chrono::floor<std::chrono::minutes>(t);
    if (minute != offsetMinute_) {
      offsetMinute_ = minute;
      offset_ = traffic::localUtcOffset(t);
    }
    return offset_;
  }

  // Connection task (through the controller).
  orv::Error runEngine(const orv::Context& ctx, const HandshakeResponse& reply) {
    // Set before anything can fail here: connectionCode uses it to tell a connection that got past
    // the handshake from one that did not.
    engineStarted_ = true;
    for (const auto& p : reply.Proxies) {
      std::string url = p.PublicURL;
      // When the reply carries no address, the one from the earlier listing is used, found by the
      // "tunnel_id" entry or else by the proxy's name. If that is empty too, no line is printed.
      if (url.empty()) {
        auto meta = p.Metas.find("tunnel_id");
        std::string id = meta != p.Metas.end() ? meta->second : p.Name;
        for (const auto& t : listed_) {
          if (t.ID == id) url = t.PublicURL;
        }
      }
      if (!url.empty()) streams_.Out(terminalSafe(url));
    }
    orv::Error err = engine_ ? engine_(ctx, reply) : orv::Error::New(std::string(kNoEngine));
    // Cancellation is how a connection is stopped on purpose, so it does not count as a failure.
    // The flag is never cleared: one real engine error decides the exit code.
    if (err && !err.Is(orv::ErrCanceled())) engineFailed_ = true;
    return err;
  }

  // Main loop.
  void workDone(int code) {
    workerDone_ = true;
    if (code == kRunning) {
      // A signal that came while the worker was still busy was only recorded by onSignal, so it
      // has to be acted on here or the connection would run on.
      if (interrupted()) finish(connectionCode());
      return;  // until the connection ends or a signal comes
    }
    finish(code == kInterrupted ? interruptedCode() : code);
  }

  void onSignal(int signo) {
    if (finishing_) return;
    int none = 0;
    // Succeeds only while signo_ is 0, so the first signal decides the exit code: SIGINT followed
    // by SIGTERM stays 130.
    signo_.compare_exchange_strong(none, signo);
    // While the worker runs, it stops at its next step and reports back.
    if (workerDone_) finish(connectionCode());
  }

  void connectionEnded() {
    // Once finish has begun, the exit code is settled; an end reported during the shutdown must
    // not replace it.
    if (finishing_) return;
    finish(connectionCode());
  }

  // Interrupting a running connection is its normal end.
  int connectionCode() const {
    // The order sets the priority. An engine error gives 1 even after a signal; SIGINT on a
    // working connection gives 0; SIGINT before the engine started gives 130.
    if (engineFailed_) return kExitFailure;
    if (engineStarted_) return kExitOK;
    return interrupted() ? interruptedCode() : kExitFailure;  // the handshake failed or never finished
  }

  void finish(int code) {
    // Set before Logout, so that signals and connection ends handled from then on are ignored.
    // Quit then lets Run go on to the teardown.
    finishing_ = true;
    code_ = code;
    if (ctl_->IsLoggedIn()) ctl_->Logout();
    loop_.Quit();
  }

  // The options, streams and loop are borrowed and must outlive the session; runSignedIn destroys
  // the session before the loop.
  const Options& o_;
  Streams& streams_;
  MainLoop& loop_;
  EngineRunner engine_;
  std::shared_ptr<traffic::Inspector> inspector_;  // null unless --requests
  std::unique_ptr<traffic::Follower> requests_;
  // The follower thread's own: the batch's lines, and the last offset looked up.
  std::string printed_;
  std::chrono::sys_time<std::chrono::minutes> offsetMinute_{};
  std::chrono::seconds offset_{0};
  std::unique_ptr<StdoutCapture> capture_;
  std::unique_ptr<Controller> ctl_;
  Controller::Subscription connection_;
  std::vector<Tunnel> listed_;  // written before Connect, read by the connection task
  std::atomic<int> signo_{0};
  std::atomic<bool> engineStarted_{false};
  std::atomic<bool> engineFailed_{false};
  // Main loop only.
  bool workerDone_ = false;
  bool finishing_ = false;
  // Starts as a failure because MainLoop::Run also returns when poll fails, and then finish never
  // sets a code.
  int code_ = kExitFailure;
};

// The version is printed before the network is touched, so it appears even when the release check
// fails. That failure gives exit code 1, while having no update or no package counts as success.
int runVersion(const Options& o, Streams& streams) {
  const std::string current = build::kAppVersion;
  streams.Out("zephlane-cli " + appVersionText(current));
  Client client(o.origin, o.caFile, 15s);
  auto [ctx, cancel] = orv::Context::WithTimeout(orv::Context::Background(), 15s);
  auto manifest = client.LatestRelease(ctx);
  cancel();
  updateCheckResult r = classifyUpdate(manifest, current);
  switch (r.outcome) {
    case updateOutcome::fetchFailed:
      streams.Err(terminalSafe(updateOutcomeMessage(r, current), true));
      return kExitFailure;
    case updateOutcome::available: {
      std::string out = "Update available\nCurrent version: " + current + "\nLatest version: " + r.manifest.Version;
      if (!r.manifest.Notes.empty()) out += "\nRelease notes:\n" + r.manifest.Notes;
      std::string url = resolveURL(o.origin, r.artifact->URL);
      // An address that fails the check is not shown. The update is still announced, and the exit
      // code stays 0 because the check itself worked.
      if (auto err = checkBrowserURL(url)) {
        streams.Out(terminalSafe(out, true));
        streams.Err("[update] No download available for this platform");
        return kExitOK;
      }
      streams.Out(terminalSafe(out + "\nDownload: " + url, true));
      return kExitOK;
    }
    case updateOutcome::upToDate:
    case updateOutcome::noPackage:
      streams.Out(terminalSafe(updateOutcomeMessage(r, current), true));
      return kExitOK;
  }
  return kExitOK;
}

// The first word that is neither an option nor an option's value, when it
// names no command.
std::optional<std::string> unknownCommand(const CLI::App& app, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("-")) {
      if (a.find('=') == std::string_view::npos && (a == "--service-origin" || a == "--ca-file" || a == "--email")) {
        ++i;  // its value
      }
      continue;
    }
    for (const auto* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
      // The command is known, so the mistake lies elsewhere and the parser's own message is used
      // instead.
      if (sub->get_name() == a) return std::nullopt;
    }
    return std::string(a);
  }
  return std::nullopt;
}

int usageError(Streams& streams, const CLI::App& app, std::string_view what) {
  streams.Err("zephlane-cli: " + terminalSafe(what) + "\n\n" + app.help());
  return kExitUsage;
}

// The options and commands of the program, bound to `o`.
void buildCommandTree(CLI::App& app, Options& o) {
  // Exactly one command is required, which is what allows RunCli to take the front of the parsed
  // subcommands without a check.
  app.require_subcommand(1, 1);
  // Lets options of the program follow the command, as in "tunnels --email E". Subcommands inherit
  // the setting when they are added, so it must come before them.
  app.fallthrough();
  app.add_option("--service-origin", o.origin, "Service origin (https)")
      ->envname("ZEPHLANE_SERVICE_ORIGIN")
      ->type_name("URL");
  app.add_option("--ca-file", o.caFile, "PEM file of CAs to trust for the service")
      ->envname("ZEPHLANE_CA_FILE")
      ->type_name("PEM");
  app.add_option("--email", o.email, "E-mail address of the account")->type_name("E");
  app.add_flag("--password-stdin", o.passwordStdin, "Read the password from the first line of standard input");

  auto* tunnels = app.add_subcommand("tunnels", "List the account's tunnels");
  // The same field also serves create's --json; only one command can be chosen, so the two never
  // meet.
  tunnels->add_flag("--json", o.json, "Print JSON for scripts");

  auto* create = app.add_subcommand("create", "Create a tunnel; prints its ID");
  create->add_option("--type", o.type, "Protocol")->required()->check(CLI::IsMember({"http", "tcp"}));
  create->add_option("--local", o.local, "Where your app listens on this computer, as host:port")
      ->required()
      ->type_name("HOST:PORT");
  create->add_option("--name", o.name, "Name of the tunnel")->type_name("N");
  create->add_option("--subdomain", o.subdomain, "Subdomain (http only)")->type_name("S");
  create->add_flag("--json", o.json, "Print the created tunnel as JSON");

  auto* del = app.add_subcommand("delete", "Delete a tunnel");
  del->add_option("ID", o.id, "Tunnel ID")->required();

  app.add_subcommand("account", "Show the plan, access, tunnel slots and trial");

  auto* connect = app.add_subcommand(
      "connect", "Connect tunnels until interrupted; public URLs on standard output, the log on standard error");
  auto* idsOpt = connect->add_option("ID", o.ids, "Tunnel IDs");
  auto* allOpt = connect->add_flag("--all", o.all, "Every tunnel that can run");
  idsOpt->excludes(allOpt);
  // The braces give the value of the bare flag: --requests stores "text" and --requests=json
  // stores "json". Being a flag, it does not take the next word, and settleSignInOptions rejects
  // other values.
  auto* requestsOpt = connect->add_flag(
      "--requests{text}", o.requests,
      "Print a line for every HTTP request through the tunnels on standard output (--requests=json: a JSON "
      "object per line)");
  connect
      ->add_flag("--show-secrets", o.showSecrets,
                 "With --requests: print credential headers and query values instead of <redacted>")
      ->needs(requestsOpt);

  app.add_subcommand("version", "Print the version and check for a newer release");
}

// A password never goes on the command line, where other users can read it.
bool passwordOnCommandLine(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Matches the exact word or the "=" form rather than the bare prefix, because --password-stdin
    // must get through.
    if (a == "--password" || a.starts_with("--password=") || a == "-p") return true;
  }
  return false;
}

// Parses the command line into the options; the exit code when that already ends the
// program (help was asked for, or the line is wrong).
std::optional<int> parseCommandLine(CLI::App& app, int argc, char** argv, Streams& streams) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // Asks for the subcommands that were parsed, so "create --help" prints the help of create.
    // This handler has to precede the one below, since CallForHelp is itself a ParseError.
    const CLI::App* sub = nullptr;
    for (const auto* s : app.get_subcommands()) sub = s;
    streams.Out(sub ? sub->help() : app.help());
    return kExitOK;
  } catch (const CLI::ParseError& e) {
    if (auto unknown = unknownCommand(app, argc, argv)) {
      return usageError(streams, app, "unknown command " + orv::Quote(*unknown));
    }
    return usageError(streams, app, e.what());
  }
  return std::nullopt;
}

// Trims what the signed-in commands take and checks it; what is wrong, if anything.
std::optional<std::string> settleSignInOptions(Options& o) {
  // Trimming comes before the checks, so an address made only of blanks counts as missing.
  o.email = orv::TrimSpace(o.email);
  if (o.email.empty()) return "--email is required to sign in";
  if (o.command == "create") {
    o.name = orv::TrimSpace(o.name);
    o.local = orv::TrimSpace(o.local);
    o.subdomain = orv::TrimSpace(o.subdomain);
    if (!validLocalAddr(o.local)) return std::string(kLocalAddrHelp);
    if (o.type != "http" && !o.subdomain.empty()) return "--subdomain is for http tunnels only";
  }
  if (o.command == "connect" && o.ids.empty() && !o.all) return "connect needs tunnel IDs or --all";
  // For commands other than connect the field is still empty and passes.
  if (!o.requests.empty() && o.requests != "text" && o.requests != "json") {
    return "--requests takes no value or =json, not " + orv::Quote(o.requests);
  }
  return std::nullopt;
}

// Reads the password, then signs in, runs the command and signs out.
int runSignedIn(const Options& o, Streams& streams, const EngineFactory& makeEngine) {
  // Created before the password is read and before a thread starts: the prompt needs its signal
  // descriptor, and later threads inherit the blocked signals.
  auto loop = MainLoop::Create(streams);
  if (!loop) {
    streams.Err(terminalSafe(loop.error().Text()));
    return kExitFailure;
  }
  secretRead password = readPassword(0, o.passwordStdin, **loop);
  // No session exists yet, so there is nothing to sign out from.
  if (password.outcome == readOutcome::interrupted) return 128 + password.signo;
  if (password.outcome != readOutcome::ok) {
    streams.Err("zephlane-cli: " + password.error);
    return kExitUsage;
  }
  // Capture costs the engine nothing unless the exchanges are printed.
  std::shared_ptr<traffic::Inspector> inspector;
  if (o.command == "connect" && !o.requests.empty()) inspector = traffic::makeCapturingInspector();
  // The engine and the session get the same inspector: the proxies report exchanges to it and the
  // session's follower reads them from it.
  Session session(o, streams, **loop, makeEngine({o.caFile, inspector}), inspector);
  return session.Run(std::move(password.value));
}

}  // namespace

int RunCli(int argc, char** argv, const EngineFactory& makeEngine) {
  Streams streams;
  Options o;
  CLI::App app{"Zephlane tunnels from a terminal: sign in, manage and connect tunnels.", "zephlane-cli"};
  buildCommandTree(app, o);
  // Runs before parsing, so the user gets this explanation rather than a complaint about an
  // unknown option.
  if (passwordOnCommandLine(argc, argv)) {
    return usageError(streams, app,
                      "a password is never taken from the command line: type it at the prompt or pass it "
                      "with --password-stdin");
  }
  if (auto done = parseCommandLine(app, argc, argv, streams)) return *done;
  o.command = app.get_subcommands().front()->get_name();

  if (!startsWithNoCase(o.origin, "https://")) {
    return usageError(streams, app, "the service origin must be an https:// address, not " + orv::Quote(o.origin));
  }
  if (o.command == "version") return runVersion(o, streams);
  if (auto problem = settleSignInOptions(o)) return usageError(streams, app, *problem);
  return runSignedIn(o, streams, makeEngine);
}

}  // namespace zl::cli
