/*
 * Runs one administrative command directly against the service's database and reports the result
 * as text. RunAdmin takes the data directory, looks the command up in a static table, checks the
 * flags against that table entry, opens the store and calls the entry's function. Those functions
 * rely on the earlier check: they dereference required flags without testing them again. Errors
 * travel back as values and become a single line with exit code 2. The same table supplies the
 * usage text, so a new command needs a function and a table entry.
 */
#include "devserver/server/admin.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "devserver/common/crypto.h"
#include "devserver/common/timefmt.h"
#include "devserver/store/store.h"

namespace zl::dev {
namespace {

// Flags of one command: "--name value" pairs (repeatable) and bare switches.
struct Flags {
  std::multimap<std::string, std::string> values;
  std::set<std::string> switches;

  bool Has(const std::string& name) const { return values.count(name) > 0 || switches.count(name) > 0; }
  // When a flag was repeated this yields a single one of its values, so repeatable flags have to
  // be read through All.
  std::optional<std::string> Get(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> All(const std::string& name) const {
    std::vector<std::string> out;
    // Equal keys keep their insertion order in a multimap, so values come out as they stood on the
    // command line.
    for (auto [it, end] = values.equal_range(name); it != end; ++it) out.push_back(it->second);
    return out;
  }
};

// A time argument: RFC 3339, "+N" / "-N" seconds from now, or "none" (when allowed).
orv::Result<std::optional<int64_t>> ParseTime(const std::string& flag, const std::string& text, bool allow_none) {
  // A successful result holding an empty optional means "none" was given, which callers must keep
  // apart from an error.
  if (allow_none && text == "none") return std::optional<int64_t>();
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    std::string digits = text.substr(1);
    // Twelve digits at most keeps std::stoll from throwing and the sum with the current time far
    // from overflow. A signed text that fails this test falls through to ParseRfc3339, which
    // rejects it because a date starts with a digit.
    if (!digits.empty() && digits.size() <= 12 && digits.find_first_not_of("0123456789") == std::string::npos) {
      int64_t n = std::stoll(digits);
      // At Unix time 1000, "+60" gives 1060 and "-60" gives 940.
      return std::optional<int64_t>(UnixNow() + (text[0] == '+' ? n : -n));
    }
  }
  if (auto t = ParseRfc3339(text)) return std::optional<int64_t>(*t);
  return orv::errorf("{} needs an RFC 3339 time, +SECONDS or -SECONDS{}, not {:?}", flag, allow_none ? " or none" : "",
                     text);
}

// A missing flag is a success with an empty optional, so the store can tell "no limit given" from
// a limit of 0.
orv::Result<std::optional<int64_t>> ParseLimit(const Flags& f) {
  auto text = f.Get("--limit");
  if (!text) return std::optional<int64_t>();
  // Nine digits at most means the largest accepted count is 999999999, which also fits a 32-bit
  // int. A sign is refused because it is not a digit.
  if (text->empty() || text->size() > 9 || text->find_first_not_of("0123456789") != std::string::npos) {
    return orv::errorf("--limit needs a count from 0, not {:?}", *text);
  }
  return std::optional<int64_t>(std::stoll(*text));
}

std::string Time(const std::optional<int64_t>& t) { return t ? FormatRfc3339(*t) : "none"; }

std::string Email(const Flags& f) { return f.Get("--email").value_or(""); }

orv::Error CreateAccount(Store& store, const Flags& f, std::ostream& out) {
  auto limit = ParseLimit(f);
  if (!limit.ok()) return limit.error();
  NewAccount na;
  na.email = Email(f);
  // The dereference is sound because the command table lists --password as required, so ParseFlags
  // has already refused a call without it. The plain password stops here and the store receives
  // its hash.
  na.password_hash = HashPassword(*f.Get("--password"), PasswordIterations());
  na.plan = f.Get("--plan").value_or("free");
  na.tunnel_limit = limit.value();
  // Accounts made by an operator count as verified unless the switch says otherwise.
  na.verified = !f.Has("--unverified");
  if (auto t = f.Get("--trial-expires")) {
    auto parsed = ParseTime("--trial-expires", *t, true);
    if (!parsed.ok()) return parsed.error();
    na.trial_expires_at = parsed.value();
  }
  auto a = store.CreateAccount(na);
  if (!a.ok()) return a.error();
  // The line is built from the account the store returned, not from the request, so it shows the
  // limit actually in force when --limit was left out.
  out << fmt::format("account id={} email={} plan={} limit={} verified={} trial_expires_at={}\n", a->id, a->email,
                     a->plan, a->tunnel_limit, a->verified, Time(a->trial_expires_at));
  return {};
}

// Works in two modes: a password given by the operator is set silently, while a missing one is
// replaced by a random one that is printed after the store has accepted it.
orv::Error ResetPassword(Store& store, const Flags& f, std::ostream& out) {
  auto given = f.Get("--password");
  std::string password = given.value_or(RandomHex(12));
  // Only an explicit empty --password can get here empty; leaving the flag out selects the
  // generated value.
  if (password.empty()) return orv::Error::New("--password must not be empty");
  if (auto err = store.SetPasswordHash(Email(f), HashPassword(password, PasswordIterations()))) return err;
  // A generated password is shown to the operator once, like the demo credentials.
  if (!given) out << "password: " << password << "\n";
  return {};
}

orv::Error SetPlan(Store& store, const Flags& f, std::ostream&) {
  auto limit = ParseLimit(f);
  if (!limit.ok()) return limit.error();
  // Without --limit an empty optional is handed on, leaving the choice of limit to the store.
  return store.SetPlan(Email(f), *f.Get("--plan"), limit.value());
}

orv::Error Suspend(Store& store, const Flags& f, std::ostream&) { return store.SetSuspended(Email(f), true); }
orv::Error Unsuspend(Store& store, const Flags& f, std::ostream&) { return store.SetSuspended(Email(f), false); }
orv::Error Verify(Store& store, const Flags& f, std::ostream&) { return store.SetVerified(Email(f), true); }
orv::Error Unverify(Store& store, const Flags& f, std::ostream&) { return store.SetVerified(Email(f), false); }

orv::Error SetTrial(Store& store, const Flags& f, std::ostream&) {
  // "none" is refused here; removing the expiry is the job of clear-trial.
  auto t = ParseTime("--expires", *f.Get("--expires"), false);
  if (!t.ok()) return t.error();
  return store.SetTrialExpiry(Email(f), t.value());
}

orv::Error ClearTrial(Store& store, const Flags& f, std::ostream&) {
  return store.SetTrialExpiry(Email(f), std::nullopt);
}

// Collects the given flags into a patch and leaves the fields of absent flags untouched. All
// values are checked before the single store call, so a bad later flag cannot leave an earlier one
// applied.
orv::Error SetTunnel(Store& store, const Flags& f, std::ostream&) {
  TunnelStatePatch patch;
  patch.status = f.Get("--status");
  patch.lease_status = f.Get("--lease-status");
  // Absent flags are skipped; a given text must be 1 to 40 bytes long. The wording itself is not
  // compared with a list here.
  for (const auto* v : {&patch.status, &patch.lease_status}) {
    if (*v && (v->value().empty() || v->value().size() > 40)) {
      return orv::Error::New("--status and --lease-status need a short non-empty text");
    }
  }
  if (auto t = f.Get("--expires")) {
    auto parsed = ParseTime("--expires", *t, true);
    if (!parsed.ok()) return parsed.error();
    patch.expires_at = parsed.value();
  }
  if (auto t = f.Get("--release-after")) {
    auto parsed = ParseTime("--release-after", *t, true);
    if (!parsed.ok()) return parsed.error();
    patch.release_after = parsed.value();
  }
  return store.UpdateTunnelState(*f.Get("--id"), patch);
}

// Builds the complete release manifest from the flags and stores it as one JSON text under the
// "release" setting. Nothing is read back or merged, so notes or platforms from an earlier call
// have to be given again to be kept.
orv::Error SetRelease(Store& store, const Flags& f, std::ostream&) {
  nlohmann::ordered_json j;
  j["version"] = *f.Get("--version");
  if (auto notes = f.Get("--notes"); notes && !notes->empty()) j["notes"] = *notes;
  if (auto published = f.Get("--published")) {
    auto t = ParseTime("--published", *published, false);
    if (!t.ok()) return t.error();
    // The first star unwraps the result and the second the optional, which is filled because
    // "none" was not allowed. Formatting again normalises to UTC: 2027-01-31T12:00:00+02:00 is
    // stored as 2027-01-31T10:00:00Z.
    j["published_at"] = FormatRfc3339(**t);
  }
  nlohmann::ordered_json platforms = nlohmann::ordered_json::object();
  for (const auto& entry : f.All("--platform")) {
    // The split is at the first equals sign, so a URL may contain more of them:
    // "linux-amd64=/get?v=1" gives the key "linux-amd64" and the URL "/get?v=1". Repeating a key
    // replaces its URL.
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) return orv::errorf("--platform needs KEY=URL, not {:?}", entry);
    platforms[entry.substr(0, eq)]["url"] = entry.substr(eq + 1);
  }
  // Checksums are handled after all platforms, so the two flags may be mixed in any order on the
  // command line. Requiring a known key prevents an entry that has a checksum but no URL.
  for (const auto& entry : f.All("--sha256")) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos || !platforms.contains(entry.substr(0, eq))) {
      return orv::errorf("--sha256 needs KEY=HEX for a KEY given with --platform, not {:?}", entry);
    }
    platforms[entry.substr(0, eq)]["sha256"] = entry.substr(eq + 1);
  }
  // Set even when no platform was given, so the manifest then carries an empty object rather than
  // lacking the field.
  j["platforms"] = platforms;
  return store.SetSetting("release", j.dump());
}

orv::Error ListAccounts(Store& store, const Flags&, std::ostream& out) {
  auto accounts = store.ListAccounts();
  if (!accounts.ok()) return accounts.error();
  for (const auto& a : accounts.value()) {
    out << fmt::format("account id={} email={} plan={} limit={} verified={} suspended={} trial_expires_at={}\n", a.id,
                       a.email, a.plan, a.tunnel_limit, a.verified, a.suspended, Time(a.trial_expires_at));
  }
  return {};
}

orv::Error ListTunnels(Store& store, const Flags& f, std::ostream& out) {
  std::string email = Email(f);
  std::optional<std::string> account_id;
  // An absent and an empty --email both mean the tunnels of all accounts.
  if (!email.empty()) {
    auto a = store.FindAccountByEmail(email);
    if (!a.ok()) return a.error();
    // The lookup has two ways to miss: an error when the query fails, and a success without an
    // account when the address is unknown.
    if (!a.value()) return orv::errorf("no account for {}", email);
    account_id = a.value()->id;
  }
  auto tunnels = account_id ? store.ListTunnels(*account_id) : store.ListAllTunnels();
  if (!tunnels.ok()) return tunnels.error();
  for (const auto& t : tunnels.value()) {
    // The name is quoted and escaped because it may contain spaces, and missing values print as
    // "-", which keeps the key=value fields easy to split.
    out << fmt::format(
        "tunnel id={} account={} type={} name={:?} subdomain={} remote_port={} local_addr={} status={} "
        "lease_status={} expires_at={}\n",
        t.id, t.account_id, t.type, t.name, t.subdomain.empty() ? "-" : t.subdomain,
        t.remote_port ? std::to_string(*t.remote_port) : "-", t.local_addr, t.status, t.lease_status,
        Time(t.expires_at));
  }
  return {};
}

// Prints desktop tokens first and client tokens after them, told apart by the first word of the
// line. The desktop field of a client line refers to the id of a desktop line. What is shown is
// the stored hash, not the token itself.
orv::Error ListTokens(Store& store, const Flags&, std::ostream& out) {
  auto desktop = store.ListDesktopTokens();
  if (!desktop.ok()) return desktop.error();
  for (const auto& t : desktop.value()) {
    out << fmt::format("desktop id={} account={} label={:?} sha256={} revoked={}\n", t.id, t.account_id, t.label,
                       t.hash, t.revoked);
  }
  auto client = store.ListClientTokens();
  if (!client.ok()) return client.error();
  for (const auto& c : client.value()) {
    std::string tunnels;
    // The separator goes before every id except the first, so two ids give "a,b" and an empty list
    // stays empty and prints as "-".
    for (const auto& id : c.tunnel_ids) tunnels += (tunnels.empty() ? "" : ",") + id;
    out << fmt::format("client id={} desktop={} account={} sha256={} revoked={} tunnels={}\n", c.id, c.desktop_token_id,
                       c.account_id, c.hash, c.revoked, tunnels.empty() ? "-" : tunnels);
  }
  return {};
}

// One admin command: its flags, the line of the usage text, and what it does once its
// flags are checked.
struct Command {
  const char* name;
  // These flags consume the following argument, whereas the switches below stand alone. A flag
  // must appear in one of the two lists to be accepted at all.
  std::vector<std::string> value_flags;
  std::vector<std::string> switch_flags;
  // Any flag that the run function dereferences without a test has to be listed here.
  std::vector<std::string> required;
  const char* usage;
  orv::Error (*run)(Store& store, const Flags& flags, std::ostream& out);
};

// The commands in the order the usage text lists them.
const std::vector<Command>& Commands() {
  // Built on the first call and kept until the program ends, so the pointers FindCommand hands out
  // stay valid.
  static const std::vector<Command> kCommands = {
      {"create-account",
       {"--email", "--password", "--plan", "--limit", "--trial-expires"},
       {"--unverified"},
       {"--email", "--password"},
       "create-account --email E --password P [--plan free|starter|pro] [--limit N] [--unverified] "
       "[--trial-expires T]",
       &CreateAccount},
      {"reset-password",
       {"--email", "--password"},
       {},
       {"--email"},
       "reset-password --email E [--password P]",
       &ResetPassword},
      {"set-plan",
       {"--email", "--plan", "--limit"},
       {},
       {"--email", "--plan"},
       "set-plan --email E --plan free|starter|pro [--limit N]",
       &SetPlan},
      {"suspend", {"--email"}, {}, {"--email"}, "suspend --email E", &Suspend},
      {"unsuspend", {"--email"}, {}, {"--email"}, "unsuspend --email E", &Unsuspend},
      {"verify", {"--email"}, {}, {"--email"}, "verify --email E", &Verify},
      {"unverify", {"--email"}, {}, {"--email"}, "unverify --email E", &Unverify},
      {"set-trial",
       {"--email", "--expires"},
       {},
       {"--email", "--expires"},
       "set-trial --email E --expires T",
       &SetTrial},
      {"clear-trial", {"--email"}, {}, {"--email"}, "clear-trial --email E", &ClearTrial},
      {"set-tunnel",
       {"--id", "--status", "--lease-status", "--expires", "--release-after"},
       {},
       {"--id"},
       "set-tunnel --id ID [--status S] [--lease-status active|suspended|release_pending|released] [--expires T|none] "
       "[--release-after T|none]",
       &SetTunnel},
      {"set-release",
       {"--version", "--notes", "--published", "--platform", "--sha256"},
       {},
       {"--version"},
       "set-release --version V [--notes TEXT] [--published T] [--platform KEY=URL]... [--sha256 KEY=HEX]...",
       &SetRelease},
      {"list-accounts", {}, {}, {}, "list-accounts", &ListAccounts},
      {"list-tunnels", {"--email"}, {}, {}, "list-tunnels [--email E]", &ListTunnels},
      {"list-tokens", {}, {}, {}, "list-tokens", &ListTokens},
  };
  return kCommands;
}

// Names must match exactly; an unknown one gives nullptr, which RunAdmin turns into an error.
const Command* FindCommand(const std::string& name) {
  for (const auto& c : Commands()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// The data directory given first, as "--data DIR" or "--data=DIR"; `next` moves past it.
std::string DataDir(const std::vector<std::string>& args, size_t& next) {
  // A lone "--data" with nothing after it matches neither form and ends up as the empty result.
  if (!args.empty() && args[0] == "--data" && args.size() > 1) {
    next = 2;
    return args[1];
  }
  if (!args.empty() && args[0].rfind("--data=", 0) == 0) {
    next = 1;
    return args[0].substr(7);
  }
  // Empty means no directory. "--data=" also yields an empty text, and RunAdmin treats both alike.
  return "";
}

// The flags after the command's name, checked against what the command takes; a failure
// is the text of the error line.
orv::Result<Flags> ParseFlags(const Command& cmd, const std::vector<std::string>& args, size_t i) {
  Flags flags;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The whole argument is compared, so "--email=E" is refused here, although --data accepts the
    // form with an equals sign.
    auto is = [&](const std::vector<std::string>& list) {
      return std::find(list.begin(), list.end(), a) != list.end();
    };
    if (is(cmd.switch_flags)) {
      flags.switches.insert(a);
    } else if (is(cmd.value_flags)) {
      if (i + 1 >= args.size()) return orv::Error::New(fmt::format("{} needs a value", a));
      // The next argument is taken whatever it looks like, which is what lets "--expires -60"
      // work. The increment skips it, so it is not read as a flag itself.
      flags.values.emplace(a, args[++i]);
    } else {
      return orv::Error::New(fmt::format("{} does not take {:?}; usage: {}", cmd.name, a, cmd.usage));
    }
  }
  // This checks presence only: a required flag with an empty value passes and is left to the
  // command or the store.
  for (const auto& r : cmd.required) {
    if (!flags.Has(r)) return orv::Error::New(fmt::format("{} needs {}; usage: {}", cmd.name, r, cmd.usage));
  }
  return flags;
}

}  // namespace

std::string AdminUsage() {
  std::string text = "usage: zephlane-devserver admin --data DIR COMMAND [FLAGS]\ncommands:\n";
  for (const auto& c : Commands()) text += fmt::format("  {}\n", c.usage);
  text += "times T: RFC 3339 (2027-01-31T12:00:00Z) or +SECONDS / -SECONDS from now\n";
  return text;
}

int RunAdmin(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // All failures in this function leave through here, giving one prefixed line and exit code 2.
  auto fail = [&](const std::string& text) {
    err << "zephlane-devserver admin: " << text << "\n";
    err.flush();
    return 2;
  };
  size_t i = 0;
  std::string data = DataDir(args, i);
  if (data.empty()) return fail("--data DIR must come first (see 'zephlane-devserver admin --help')");
  if (i >= args.size()) return fail("a command is missing (see 'zephlane-devserver admin --help')");
  // Moves past the command's name, so ParseFlags starts at the first flag.
  const std::string& name = args[i++];
  const Command* cmd = FindCommand(name);
  if (cmd == nullptr) return fail(fmt::format("unknown command {:?}", name));
  auto flags = ParseFlags(*cmd, args, i);
  if (!flags.ok()) return fail(flags.error().Text());

  // Tested after the command line has been checked and before the store is opened, so a mistyped
  // path is reported as a missing directory rather than as a database error.
  if (!std::filesystem::is_directory(data)) return fail(fmt::format("no data directory {}", data));
  // The same file name DevServer::Start uses when no separate database path is set.
  auto store = Store::Open(data + "/zephlane.db");
  if (!store.ok()) return fail(store.error().Text());
  // An error converts to true when it holds a failure; an empty one, as returned by "return {}",
  // means success.
  if (auto e = cmd->run(*store.value(), flags.value(), out)) return fail(e.Text());
  out.flush();
  return 0;
}

}  // namespace zl::dev
