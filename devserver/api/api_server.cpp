#include "devserver/api/api_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "devserver/api/pages.h"
#include "devserver/common/crypto.h"
#include "devserver/common/names.h"
#include "devserver/common/timefmt.h"
#include "devserver/store/rules.h"

namespace zl::dev {
namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view kSessionCookie = "zl_session";
// Routes hands this limit to the HTTP server, which answers a larger body with 413 before a
// handler sees it.
constexpr size_t kMaxBody = 64 * 1024;

void Reply(httplib::Response& res, int status, const ojson& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// Handlers and the error handler for /api/ paths both answer through here, so clients can rely on
// one error shape.
void Fail(httplib::Response& res, int status, std::string_view message) {
  Reply(res, status, ojson{{"error", message}});
}

// Takes no detail on purpose of the signature: a store error's text stays out of the reply.
void Internal(httplib::Response& res) { Fail(res, 500, "internal error"); }

// Gives an empty string for blank input. The casts matter because isspace is undefined for
// negative char values, which bytes above 0x7f can be.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// The value of one cookie from the request's Cookie headers.
std::string CookieValue(const httplib::Request& req, std::string_view name) {
  size_t n = req.get_header_value_count("Cookie");
  for (size_t i = 0; i < n; ++i) {
    std::string header = req.get_header_value("Cookie", i);
    size_t pos = 0;
    // For "a=1; zl_session=ab" the first part ends at 3 and pos moves to 4; the second runs to the
    // end and pos becomes size + 1, which ends the loop.
    while (pos <= header.size()) {
      size_t end = header.find(';', pos);
      if (end == std::string::npos) end = header.size();
      std::string part = Trim(std::string_view(header).substr(pos, end - pos));
      size_t eq = part.find('=');
      // Splits at the first '=', so a value may itself contain one. The name must match exactly,
      // and the first match wins.
      if (eq != std::string::npos && std::string_view(part).substr(0, eq) == name) return part.substr(eq + 1);
      pos = end + 1;
    }
  }
  return {};
}

bool ValidSubdomain(std::string_view s) { return ValidDnsLabel(s); }

// host:port with a port from 1 to 65535; the host may be empty, a name or address, or
// a bracketed IPv6 address.
bool ValidLocalAddr(std::string_view addr) {
  if (addr.size() > 300) return false;
  // Searching from the right splits "[::1]:8080" into "[::1]" and "8080". A bare "::1:80" gives
  // the host "::1", which the character check at the end refuses for its colons.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = addr.substr(0, colon), port = addr.substr(colon + 1);
  // Five digits at most keep the sum below at 99999 or less, so it cannot overflow before the
  // range check.
  if (port.empty() || port.size() > 5) return false;
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  if (!host.empty() && host.front() == '[') {
    // Three characters are the least that leaves something between the brackets, so "[]" is
    // refused.
    if (host.size() < 3 || host.back() != ']') return false;
    for (char c : host.substr(1, host.size() - 2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    return true;
  }
  for (char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

// Refuses control bytes and DEL. Bytes from 0x80 up pass, so UTF-8 text is accepted, and so is an
// empty string.
bool Printable(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool ValidName(std::string_view name) { return name.size() <= 64 && Printable(name); }

// Supplies the wording for errors that carry a status but no body, such as an unknown path; the
// error handler in Routes calls it.
std::string Reason(int status) {
  switch (status) {
    case 400:
      return "bad request";
    case 404:
      return "not found";
    case 405:
      return "method not allowed";
    case 413:
      return "request body too large";
    default:
      return "request failed";
  }
}

}  // namespace

struct ApiServer::Impl {
  // Members are initialised in declaration order, so cfg must stay declared before server: the
  // server's constructor reads the certificate paths from cfg after c has been moved into it.
  Impl(Store& s, ApiConfig c) : store(s), cfg(std::move(c)), server(cfg.cert_path.c_str(), cfg.key_path.c_str()) {
    // Impl reads the time through cfg.now alone, so a caller can supply its own clock for expiry
    // and rate-limit decisions.
    if (!cfg.now) cfg.now = UnixNow;
  }

  // Held by reference, so the store has to outlive the server.
  Store& store;
  ApiConfig cfg;
  httplib::SSLServer server;
  // Bind fills this and the handlers only read it, so it needs no lock as long as Bind is finished
  // before Run starts.
  std::set<std::string> origins;

  // Guards login_failures. Each queue in that map holds failure times with the oldest at the
  // front, an order both the expiry and the sweep depend on.
  std::mutex login_mu;
  std::map<std::string, std::deque<int64_t>> login_failures;  // by normalised e-mail

  void Log(const std::string& line) const {
    if (cfg.log) cfg.log(line);
  }

  // --- request helpers ---

  // State-changing requests that rely on the session cookie must come from the service's
  // own pages (or the desktop app, which sends the service origin).
  bool CheckOrigin(const httplib::Request& req, httplib::Response& res) const {
    // The whole origin is compared as text, scheme and port included. A request without the header
    // is refused too, so clients other than browsers must send it.
    std::string origin = req.get_header_value("Origin");
    if (origin.empty() || !origins.count(origin)) {
      Fail(res, 403, "cross-origin request refused");
      return false;
    }
    return true;
  }

  // The signed-in account, or nullopt after answering 401 (or 500).
  std::optional<Account> SessionUser(const httplib::Request& req, httplib::Response& res) {
    std::string cookie = CookieValue(req, kSessionCookie);
    if (cookie.empty()) {
      Fail(res, 401, "not signed in");
      return std::nullopt;
    }
    auto id = store.SessionAccount(Sha256Hex(cookie), cfg.now());
    if (!id.ok()) {
      Internal(res);
      return std::nullopt;
    }
    // The result wraps an optional: not ok means the store failed, ok but empty means there is no
    // such session. That is why the id is dereferenced twice below.
    if (!id.value()) {
      Fail(res, 401, "not signed in");
      return std::nullopt;
    }
    auto account = store.FindAccount(**id);
    if (!account.ok()) {
      Internal(res);
      return std::nullopt;
    }
    // A session whose account can no longer be found counts as signed out, not as a server error.
    if (!account.value()) {
      Fail(res, 401, "not signed in");
      return std::nullopt;
    }
    return *account.value();
  }

  // An empty result means the 400 has already been written, so the caller must return at once.
  // Parsing runs with exceptions off; malformed or empty text comes back as a discarded value.
  static std::optional<ojson> JsonBody(const httplib::Request& req, httplib::Response& res) {
    auto body = ojson::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      Fail(res, 400, "request body must be a JSON object");
      return std::nullopt;
    }
    return body;
  }

  // A text member of a request object: absent or null gives "", another type fails.
  static bool TextField(const ojson& body, const char* key, std::string& out, httplib::Response& res) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) {
      out.clear();
      return true;
    }
    // Returning false means the reply is already written; callers chain several fields with || and
    // stop at the first bad one, so a single error is sent.
    if (!it->is_string()) {
      Fail(res, 400, fmt::format("{} must be a string", key));
      return false;
    }
    out = it->get<std::string>();
    return true;
  }

  // The qualified name is needed because this member hides the free function. Callers take an
  // empty string as "no problem" and send any other text with a 403.
  std::string AccessProblem(const Account& a) const { return zl::dev::AccessProblem(a, cfg.now()); }

  std::string PublicUrl(const Tunnel& t) const { return TunnelPublicUrl(t, cfg.domain, cfg.http_port); }

  bool Runnable(const Tunnel& t, const Account& owner) const { return TunnelRunnable(t, owner, cfg.now()); }

  // The JSON type keeps insertion order, so the order of these lines is the order in the reply.
  // expires_at is there even when unset, as null, while the other optional dates are left out.
  ojson TunnelJson(const Tunnel& t, const Account& owner) const {
    ojson j;
    j["id"] = t.id;
    j["name"] = t.name;
    j["type"] = t.type;
    if (t.type == "http") j["subdomain"] = t.subdomain;
    // Both keys carry the same port number; a tunnel without one has neither.
    if (t.remote_port) {
      j["remote_port"] = *t.remote_port;
      j["public_port"] = *t.remote_port;
    }
    j["local_addr"] = t.local_addr;
    j["status"] = t.status;
    j["lease_status"] = t.lease_status;
    j["expires_at"] = t.expires_at ? ojson(FormatRfc3339(*t.expires_at)) : ojson(nullptr);
    if (t.release_after) j["release_after"] = FormatRfc3339(*t.release_after);
    if (t.suspended_at) j["suspended_at"] = FormatRfc3339(*t.suspended_at);
    if (t.released_at) j["released_at"] = FormatRfc3339(*t.released_at);
    j["runnable"] = Runnable(t, owner);
    j["public_url"] = PublicUrl(t);
    j["created_at"] = FormatRfc3339(t.created_at);
    return j;
  }

  // --- sign-in rate limit ---

  bool LoginLocked(const std::string& email) {
    std::lock_guard lock(login_mu);
    auto it = login_failures.find(email);
    if (it == login_failures.end()) return false;
    // With a 60-second window at time 1000 the cutoff is 940: a failure at 940 is dropped, one at
    // 941 still counts.
    int64_t cutoff = cfg.now() - cfg.login_window_seconds;
    while (!it->second.empty() && it->second.front() <= cutoff) it->second.pop_front();
    // Removing the emptied entry keeps addresses with only old failures from staying in the map.
    if (it->second.empty()) {
      login_failures.erase(it);
      return false;
    }
    return static_cast<int>(it->second.size()) >= cfg.login_max_failures;
  }

  void LoginFailed(const std::string& email) {
    std::lock_guard lock(login_mu);
    int64_t now = cfg.now();
    // Failures are recorded for unknown addresses as well, so the map can grow with every new
    // spelling tried. The sweep runs only above this size, to avoid walking the map on each
    // failure.
    if (login_failures.size() > 10000) {
      // Forget accounts whose failures are all outside the window.
      for (auto it = login_failures.begin(); it != login_failures.end();) {
        // The last entry is the newest, so if it lies outside the window all the others do too.
        if (it->second.empty() || it->second.back() <= now - cfg.login_window_seconds) {
          it = login_failures.erase(it);
        } else {
          ++it;
        }
      }
    }
    auto& q = login_failures[email];
    // The queue is cut to the newest login_max_failures entries, which is all LoginLocked needs.
    // With a limit of 5, a sixth entry pushes out the first and the count stays at 5.
    q.push_back(now);
    while (static_cast<int>(q.size()) > cfg.login_max_failures) q.pop_front();
  }

  void LoginSucceeded(const std::string& email) {
    std::lock_guard lock(login_mu);
    login_failures.erase(email);
  }

  // --- handlers ---

  void Login(const httplib::Request& req, httplib::Response& res) {
    if (!CheckOrigin(req, res)) return;
    auto body = JsonBody(req, res);
    if (!body) return;
    std::string email, password;
    if (!TextField(*body, "email", email, res) || !TextField(*body, "password", password, res)) return;
    if (Trim(email).empty() || password.empty()) return Fail(res, 400, "email and password are required");
    // Normalising comes before the rate limit and the lookup, so different spellings of one
    // address share a counter and find the same account.
    email = NormalizeEmail(email);
    // This precedes the password check, and a refused attempt returns without recording a failure.
    // Retrying during a lock therefore does not prolong it.
    if (LoginLocked(email)) return Fail(res, 429, "too many failed sign-in attempts; try again in a minute");
    auto account = store.FindAccountByEmail(email);
    if (!account.ok()) return Internal(res);
    bool ok = false;
    if (account.value()) {
      ok = VerifyPassword(password, account.value()->password_hash);
    } else {
      // Same work for unknown addresses, so timing does not tell which exist.
      static const std::string dummy = HashPassword("unused", PasswordIterations());
      // The result is dropped and ok stays false, so an unknown address ends in the same 401 as a
      // wrong password.
      VerifyPassword(password, dummy);
    }
    if (!ok) {
      LoginFailed(email);
      return Fail(res, 401, "invalid email or password");
    }
    LoginSucceeded(email);
    // Safe to dereference only past the !ok return, because ok can become true only when an
    // account was found.
    const Account& a = *account.value();
    // Comes after the password check, so the unverified state is told only to someone who gave the
    // right password.
    if (!a.verified) return Fail(res, 403, "email address not verified; check your inbox for the confirmation link");
    std::string session = RandomHex(32);
    int64_t expires = cfg.now() + cfg.session_ttl_seconds;
    // The hash goes to the store and the clear value into the cookie. Storing first means that a
    // failure sends no cookie for a session that does not exist.
    if (auto err = store.CreateSession(Sha256Hex(session), a.id, expires)) return Internal(res);
    // Expires and Max-Age both, for clients that know only one of them.
    res.set_header("Set-Cookie", fmt::format("{}={}; Path=/; Max-Age={}; Expires={}; HttpOnly; Secure; SameSite=Strict",
                                             kSessionCookie, session, cfg.session_ttl_seconds, HttpDate(expires)));
    Reply(res, 200, ojson{{"ok", true}});
  }

  static std::string HttpDate(int64_t unix_seconds) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    // gmtime_r fills the caller's own struct, whereas gmtime shares one static result between
    // worker threads. Time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
  }

  void Logout(const httplib::Request& req, httplib::Response& res) {
    if (!CheckOrigin(req, res)) return;
    std::string cookie = CookieValue(req, kSessionCookie);
    // Without a cookie there is nothing to delete, yet the reply is still 204 with the clearing
    // header, so signing out twice is harmless.
    if (!cookie.empty()) {
      if (auto err = store.DeleteSession(Sha256Hex(cookie))) return Internal(res);
    }
    // Name and Path must match what Login set, or the browser would keep the original cookie.
    // Max-Age=0 and the past date make it drop the cookie.
    res.set_header("Set-Cookie",
                   fmt::format("{}=; Path=/; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; Secure; "
                               "SameSite=Strict",
                               kSessionCookie));
    res.status = 204;
  }

  void Me(const httplib::Request& req, httplib::Response& res) {
    auto a = SessionUser(req, res);
    if (!a) return;
    auto used = store.CountTunnelsInUse(a->id);
    if (!used.ok()) return Internal(res);
    const Plan* plan = FindPlan(a->plan);
    ojson j;
    j["id"] = a->id;
    j["email"] = a->email;
    j["role"] = a->role;
    j["plan"] = a->plan;
    // A plan id that FindPlan does not know is shown as it stands.
    j["plan_name"] = plan ? std::string(plan->name) : a->plan;
    // The limit and the use both go out as decimal strings, not JSON numbers, so a client has to
    // parse them.
    j["tunnel_limit"] = std::to_string(a->tunnel_limit);
    j["tunnel_used"] = std::to_string(used.value());
    Reply(res, 200, j);
  }

  void CreateToken(const httplib::Request& req, httplib::Response& res) {
    if (!CheckOrigin(req, res)) return;
    auto a = SessionUser(req, res);
    if (!a) return;
    auto body = JsonBody(req, res);
    if (!body) return;
    std::string label;
    if (!TextField(*body, "label", label, res)) return;
    if (label.size() > 200 || !Printable(label)) {
      return Fail(res, 400, "label must be at most 200 printable characters");
    }
    // The clear token leaves in this one reply and the store gets its hash, so a later request
    // cannot read it back from there.
    std::string token = "zld_" + RandomHex(32);
    auto rec = store.CreateDesktopToken(a->id, label, Sha256Hex(token));
    if (!rec.ok()) return Internal(res);
    Reply(res, 201, ojson{{"id", rec->id}, {"label", rec->label}, {"token", token}});
  }

  void DeleteToken(const httplib::Request& req, httplib::Response& res) {
    if (!CheckOrigin(req, res)) return;
    auto a = SessionUser(req, res);
    if (!a) return;
    // matches[1] is the id captured by the route's pattern. The account id goes with it, and a
    // token not found for that pair gives 404.
    auto found = store.RevokeDesktopToken(a->id, req.matches[1].str());
    if (!found.ok()) return Internal(res);
    if (!found.value()) return Fail(res, 404, "token not found");
    res.status = 204;
  }

  void ListTunnels(const httplib::Request& req, httplib::Response& res) {
    auto a = SessionUser(req, res);
    if (!a) return;
    auto tunnels = store.ListTunnels(a->id);
    if (!tunnels.ok()) return Internal(res);
    // Starting from an explicit array makes an account without tunnels answer [] instead of null.
    ojson list = ojson::array();
    for (const auto& t : tunnels.value()) list.push_back(TunnelJson(t, *a));
    Reply(res, 200, list);
  }

  void CreateTunnel(const httplib::Request& req, httplib::Response& res) {
    if (!CheckOrigin(req, res)) return;
    auto a = SessionUser(req, res);
    if (!a) return;
    auto body = JsonBody(req, res);
    if (!body) return;
    std::string type, name, subdomain, local_addr;
    if (!TextField(*body, "type", type, res) || !TextField(*body, "name", name, res) ||
        !TextField(*body, "subdomain", subdomain, res) || !TextField(*body, "local_addr", local_addr, res)) {
      return;
    }
    // Trimming comes before validation, so a subdomain of blanks counts as empty and gets a random
    // label.
    name = Trim(name);
    subdomain = Trim(subdomain);
    local_addr = Trim(local_addr);
    if (type != "http" && type != "tcp") return Fail(res, 400, "type must be \"http\" or \"tcp\"");
    if (!ValidName(name)) return Fail(res, 400, "name must be at most 64 printable characters");
    if (!ValidLocalAddr(local_addr)) {
      return Fail(res, 400, "local_addr must be host:port with a port from 1 to 65535");
    }
    if (type == "http" && !subdomain.empty() && !ValidSubdomain(subdomain)) {
      return Fail(res, 400,
                  "subdomain may contain only lower-case letters, digits and inner dashes (at most 63 characters)");
    }
    // The access check follows the input checks, so a malformed request gets 400 even from an
    // account that may not create tunnels.
    if (std::string problem = AccessProblem(*a); !problem.empty()) return Fail(res, 403, problem);

    // A subdomain sent with a tcp tunnel is ignored: the record gets an empty one.
    NewTunnel nt{a->id, name, type, type == "http" ? subdomain : std::string(), local_addr};
    bool random_subdomain = type == "http" && subdomain.empty();
    // A random label that is already taken is replaced up to five times, for attempts 0 to 4; a
    // conflict on attempt 5, the sixth try, falls through to 409. A label the user chose is not
    // retried, since it would collide again.
    for (int attempt = 0;; ++attempt) {
      if (random_subdomain) nt.subdomain = RandomLabel(10);
      auto created = store.CreateTunnel(nt, cfg.tcp_ports);
      if (created.ok()) return Reply(res, 201, TunnelJson(created.value(), *a));
      auto code = StoreCode(created.error());
      if (code == StoreErrc::kConflict && random_subdomain && attempt < 5) continue;
      // Quota, conflict and port errors pass the store's text on to the client; any other code
      // becomes a plain 500.
      if (code == StoreErrc::kQuota) return Fail(res, 403, created.error().Text());
      if (code == StoreErrc::kConflict) return Fail(res, 409, created.error().Text());
      if (code == StoreErrc::kNoPort) return Fail(res, 503, created.error().Text());
      return Internal(res);
    }
  }

  void DeleteTunnel(const httplib::Request& req, httplib::Response& res) {
    if (!CheckOrigin(req, res)) return;
    auto a = SessionUser(req, res);
    if (!a) return;
    auto found = store.DeleteTunnel(a->id, req.matches[1].str());
    if (!found.ok()) return Internal(res);
    // Another account's tunnel is answered exactly like a missing one.
    if (!found.value()) return Fail(res, 404, "tunnel not found");
    res.status = 204;
  }

  void Beta(const httplib::Request& req, httplib::Response& res) {
    auto a = SessionUser(req, res);
    if (!a) return;
    ojson j;
    j["suspended"] = a->suspended;
    j["expires_at"] = a->trial_expires_at ? ojson(FormatRfc3339(*a->trial_expires_at)) : ojson(nullptr);
    Reply(res, 200, j);
  }

  // Needs no session or token, so a client can ask before signing in.
  void Updates(const httplib::Request&, httplib::Response& res) {
    auto stored = store.GetSetting("release");
    if (!stored.ok()) return Internal(res);
    if (stored.value()) {
      // Stored text that does not parse is passed over in favour of the configured default, so a
      // bad setting does not turn into an error.
      auto j = ojson::parse(**stored, nullptr, false);
      if (!j.is_discarded()) return Reply(res, 200, j);
    }
    Reply(res, 200, cfg.default_release);
  }

  // Exchanges a desktop token for a client token and the proxy list the engine needs. There is no
  // origin check because the caller proves itself by a header, not by a cookie that a browser
  // attaches unasked.
  void Handshake(const httplib::Request& req, httplib::Response& res) {
    std::string auth = req.get_header_value("Authorization");
    std::string token;
    // 7 is the length of "Bearer " with its space, and the size must exceed it so that something
    // follows. Just these two spellings of the scheme are accepted.
    if (auth.size() > 7 && (auth.compare(0, 7, "Bearer ") == 0 || auth.compare(0, 7, "bearer ") == 0)) {
      token = Trim(std::string_view(auth).substr(7));
    }
    if (token.empty()) return Fail(res, 401, "missing desktop token");
    auto desktop = store.LiveDesktopToken(Sha256Hex(token));
    if (!desktop.ok()) return Internal(res);
    if (!desktop.value()) return Fail(res, 401, "invalid or revoked desktop token");
    auto account = store.FindAccount(desktop.value()->account_id);
    if (!account.ok()) return Internal(res);
    if (!account.value()) return Fail(res, 401, "invalid or revoked desktop token");
    const Account& a = *account.value();
    if (std::string problem = AccessProblem(a); !problem.empty()) return Fail(res, 403, problem);

    auto body = JsonBody(req, res);
    if (!body) return;
    auto it = body->find("tunnels");
    if (it == body->end() || !it->is_array()) return Fail(res, 400, "tunnels must be an array of tunnel ids");
    // Checked before the loop, which makes one store lookup per id.
    if (it->size() > 100) return Fail(res, 400, "too many tunnels");
    std::vector<Tunnel> tunnels;
    std::set<std::string> seen;
    for (const auto& v : *it) {
      if (!v.is_string()) return Fail(res, 400, "tunnels must be an array of tunnel ids");
      std::string id = v.get<std::string>();
      // insert reports false for an id already present. A duplicate would otherwise yield two
      // proxies with the same name.
      if (!seen.insert(id).second) return Fail(res, 400, "a tunnel id is listed twice");
      auto t = store.FindTunnel(id);
      if (!t.ok()) return Internal(res);
      // Another account's tunnel is answered exactly like a missing one.
      if (!t.value() || t.value()->account_id != a.id) return Fail(res, 404, "tunnel not found");
      // One tunnel that cannot run refuses the whole handshake, and no client token has been
      // created by then.
      if (!Runnable(*t.value(), a)) return Fail(res, 403, fmt::format("tunnel {} is not runnable", id));
      tunnels.push_back(*t.value());
    }

    std::string client_token = "zlc_" + RandomHex(32);
    std::vector<std::string> ids;
    for (const auto& t : tunnels) ids.push_back(t.id);
    // Ties the new token to the desktop token, the account and exactly the tunnels checked above.
    // The reply is built afterwards, so a token the store did not accept is not handed out.
    if (!store.CreateClientToken(desktop.value()->id, a.id, Sha256Hex(client_token), ids).ok()) return Internal(res);

    ojson proxies = ojson::array();
    for (const auto& t : tunnels) {
      ojson p;
      p["display_name"] = t.name;
      p["public_url"] = PublicUrl(t);
      p["type"] = t.type;
      // The tunnel id is unique, so it serves as the engine's proxy name.
      p["name"] = t.id;
      if (t.type == "http") p["subdomain"] = t.subdomain;
      if (t.type == "tcp") p["remote_port"] = t.remote_port.value_or(0);
      p["local_addr"] = t.local_addr;
      p["metas"] = ojson{{"tunnel_id", t.id}};
      proxies.push_back(std::move(p));
    }
    ojson reply;
    reply["server_addr"] = fmt::format("127.0.0.1:{}", cfg.tunnel_port);
    reply["client_token"] = client_token;
    reply["proxies"] = std::move(proxies);
    Reply(res, 200, reply);
  }

  void Routes() {
    // A request with neither Content-Length nor Transfer-Encoding has no body (RFC 9112,
    // section 6.3), as `curl -X POST URL` sends it. cpp-httplib 0.11 reads such a POST like a
    // response, up to the end of the connection, and answers 400 when its read times out.
    // Saying so with "Content-Length: 0" before it reads the body keeps every route, and the
    // next request on the connection, framed right. The request it hands to this hook is its
    // own, not a const object.
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
      // Both headers have to be absent: a chunked request carries no length but does have a body.
      if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
        const_cast<httplib::Request&>(req).set_header("Content-Length", "0");
      }
      // Unhandled lets the normal routing go on; Handled would end the request here without
      // reaching a route.
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Post("/api/auth/login", [this](const auto& q, auto& r) { Login(q, r); });
    server.Post("/api/auth/logout", [this](const auto& q, auto& r) { Logout(q, r); });
    server.Get("/api/auth/me", [this](const auto& q, auto& r) { Me(q, r); });
    server.Post("/api/client-tokens", [this](const auto& q, auto& r) { CreateToken(q, r); });
    // The group captures one path segment, which the handler reads as matches[1]; an id containing
    // a slash does not match.
    server.Delete(R"(/api/client-tokens/([^/]+))", [this](const auto& q, auto& r) { DeleteToken(q, r); });
    server.Get("/api/tunnels", [this](const auto& q, auto& r) { ListTunnels(q, r); });
    server.Post("/api/tunnels", [this](const auto& q, auto& r) { CreateTunnel(q, r); });
    server.Delete(R"(/api/tunnels/([^/]+))", [this](const auto& q, auto& r) { DeleteTunnel(q, r); });
    server.Get("/api/beta", [this](const auto& q, auto& r) { Beta(q, r); });
    server.Get("/api/client/updates", [this](const auto& q, auto& r) { Updates(q, r); });
    server.Post("/api/client/handshake", [this](const auto& q, auto& r) { Handshake(q, r); });
    server.Get("/", [](const auto&, auto& r) { r.set_redirect("/dashboard"); });
    // The lambdas keep a reference to each page, so the elements of Pages() must outlive the
    // server.
    for (const auto& page : Pages()) {
      server.Get(std::string(page.path),
                 [&page](const auto&, auto& r) { r.set_content(RenderPage(page), "text/html; charset=utf-8"); });
    }
    server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
      // The server calls this for every error status, including those set by handlers. Leaving a
      // filled body alone keeps the messages written by Fail.
      if (!res.body.empty()) return;
      std::string reason = Reason(res.status);
      // rfind with position 0 tests for a prefix. API clients get JSON, everyone else an HTML
      // page.
      if (req.path.rfind("/api/", 0) == 0) {
        Fail(res, res.status, reason);
      } else {
        res.set_content(RenderErrorPage(res.status, reason), "text/html; charset=utf-8");
      }
    });
    // The exception is neither logged nor sent in detail; the client sees the same 500 as for a
    // store failure.
    server.set_exception_handler([this](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      Log("api: handler failed with an exception");
      Internal(res);
    });
    server.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
      // Method, path and status only: bodies, cookies and tokens stay out of the log.
      Log(fmt::format("api: {} {} -> {}", req.method, req.path, res.status));
    });
    server.set_payload_max_length(kMaxBody);
    server.set_read_timeout(10, 0);
    server.set_write_timeout(10, 0);
    server.set_keep_alive_timeout(5);
    // Answers leave at once: with Nagle the body waits for the client's delayed
    // acknowledgement of the head (tens of milliseconds per request).
    server.set_tcp_nodelay(true);
    // One worker per connection: enough of them that a few stalled clients (a TLS
    // handshake that never finishes holds its worker up to the read timeout) leave
    // room for everyone else. cpp-httplib owns the queue it asks for.
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  }
};

// The routes capture the Impl's address, which stays put because the Impl lives on the heap behind
// impl_.
ApiServer::ApiServer(Store& store, ApiConfig config) : impl_(std::make_unique<Impl>(store, std::move(config))) {
  impl_->Routes();
}

// impl_ is freed right after this, so a thread that is inside Run has to be finished by then.
ApiServer::~ApiServer() { Stop(); }

// Returns the port really in use, which matters for port 0, where the system picks one.
orv::Result<int> ApiServer::Bind(int port) {
  // Impl's constructor loads the certificate and key but cannot report a failure, so it surfaces
  // here, before a port is taken.
  if (!impl_->server.is_valid()) return orv::Error::New("load the server certificate and key");
  int bound = port;
  if (port == 0) {
    bound = impl_->server.bind_to_any_port("127.0.0.1");
    if (bound <= 0) return orv::Error::New("cannot listen on 127.0.0.1: no free port");
  } else if (!impl_->server.bind_to_port("127.0.0.1", port)) {
    return orv::errorf("cannot listen on api port 127.0.0.1:{}: address in use or not permitted", port);
  }
  for (const char* host : {"127.0.0.1", "localhost", "[::1]"}) {
    impl_->origins.insert(fmt::format("https://{}:{}", host, bound));
  }
  impl_->origins.insert(fmt::format("https://{}:{}", impl_->cfg.domain, bound));
  return bound;
}

// Blocks while serving, so Stop has to come from another thread.
void ApiServer::Run() { impl_->server.listen_after_bind(); }

bool ApiServer::Running() const { return impl_->server.is_running(); }

void ApiServer::Stop() { impl_->server.stop(); }

}  // namespace zl::dev
