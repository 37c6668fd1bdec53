/*
 * Keeps the service's records in one SQLite connection and turns SQLite results into values or
 * errors. Queries run under mu_: a Stmt is prepared, bound and stepped, and its row is copied out
 * before the lock goes. Lookups tell "no row" (an empty optional) from a failure (an error). mu_
 * is not recursive, so code that holds it may call Exec but no method that locks. CreateTunnel and
 * UpdateTunnelState need several statements to succeed or fail together and wrap them in a
 * transaction.
 */
#include "devserver/store/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include <nlohmann/json.hpp>

#include "devserver/common/crypto.h"
#include "devserver/common/timefmt.h"

namespace zl::dev {
namespace {

// The number is the plan's default tunnel limit. FindPlan hands out pointers into this table, so
// it needs static storage.
constexpr std::array<Plan, 3> kPlans{{{"free", "Free trial", 1}, {"starter", "Starter", 3}, {"pro", "Pro", 10}}};

orv::Error Typed(StoreErrc code, std::string text) { return orv::Error::Make<StoreError>(code, std::move(text)); }

// One prepared statement; values are bound by position (1-based), columns read from 0.
class Stmt {
 public:
  // The prepare result starts rc_, and from then on an error sticks: Bind does nothing and Step
  // returns the old code. Callers can therefore chain their binds and test once, after Step.
  Stmt(sqlite3* db, std::string_view sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s_, nullptr);
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Bind(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary such as the result of
    // NormalizeEmail may be gone before Step runs.
    if (ok()) rc_ = sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Bind(int i, int64_t v) {
    if (ok()) rc_ = sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Stmt& Bind(int i, std::optional<int64_t> v) {
    if (ok()) rc_ = v ? sqlite3_bind_int64(s_, i, *v) : sqlite3_bind_null(s_, i);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() {
    if (!ok()) return rc_;
    rc_ = sqlite3_step(s_);
    return rc_;
  }
  // ROW and DONE count as good, so after a Step without a row ok() still tells "nothing found"
  // from "failed"; CreateTunnel relies on this for limit_q.
  bool ok() const { return rc_ == SQLITE_OK || rc_ == SQLITE_ROW || rc_ == SQLITE_DONE; }
  // sqlite3_errmsg describes the connection's latest call, so Fail must run before another
  // statement uses db_ and before mu_ is released.
  orv::Error Fail() const {
    // The low byte of an extended result code is the primary code: 2067 (SQLITE_CONSTRAINT_UNIQUE)
    // & 0xff is 19, SQLITE_CONSTRAINT. A broken foreign key or NOT NULL rule lands here as well,
    // so kConflict can mean more than a duplicate.
    if (rc_ == SQLITE_CONSTRAINT || (rc_ & 0xff) == SQLITE_CONSTRAINT) {
      return Typed(StoreErrc::kConflict, fmt::format("conflict: {}", sqlite3_errmsg(db_)));
    }
    return orv::errorf("sqlite: {}", sqlite3_errmsg(db_));
  }
  // Runs a statement that returns no rows.
  orv::Error Run() { return Step() == SQLITE_DONE ? orv::Error() : Fail(); }

  std::string Text(int c) const {
    // The text is fetched before its length, because the fetch may convert the column and change
    // the byte count. NULL reads as "", which is how a TCP tunnel gets its empty subdomain.
    auto* p = sqlite3_column_text(s_, c);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s_, c)))
             : std::string();
  }
  int64_t Int(int c) const { return sqlite3_column_int64(s_, c); }
  std::optional<int64_t> OptInt(int c) const {
    // sqlite3_column_int64 gives 0 for NULL, so the type is tested first to keep "no time set"
    // apart from time 0.
    if (sqlite3_column_type(s_, c) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(s_, c);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
  int rc_;
};

// Runs at each Open. IF NOT EXISTS leaves a table that is already there as it is, so a column
// added here does not reach an existing database. UNIQUE lets many rows hold NULL, which allows
// any number of tunnels without a subdomain or without a port. The cascades act only while
// foreign_keys is on.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts(
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  role TEXT NOT NULL,
  plan TEXT NOT NULL,
  tunnel_limit INTEGER NOT NULL,
  verified INTEGER NOT NULL,
  suspended INTEGER NOT NULL DEFAULT 0,
  trial_expires_at INTEGER,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sessions(
  hash TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS desktop_tokens(
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  label TEXT NOT NULL,
  hash TEXT NOT NULL UNIQUE,
  revoked INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS client_tokens(
  id TEXT PRIMARY KEY,
  desktop_token_id TEXT NOT NULL REFERENCES desktop_tokens(id) ON DELETE CASCADE,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  hash TEXT NOT NULL UNIQUE,
  tunnel_ids TEXT NOT NULL,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS tunnels(
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  subdomain TEXT UNIQUE,
  remote_port INTEGER UNIQUE,
  local_addr TEXT NOT NULL,
  status TEXT NOT NULL,
  lease_status TEXT NOT NULL,
  expires_at INTEGER,
  release_after INTEGER,
  suspended_at INTEGER,
  released_at INTEGER,
  created_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS tunnels_by_account ON tunnels(account_id);
CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);
)sql";

// ReadAccount reads by position, so this list and its indexes must change together: inserting a
// column in the middle shifts every later index.
constexpr const char* kAccountCols =
    "id, email, password_hash, role, plan, tunnel_limit, verified, suspended, trial_expires_at, created_at";
Account ReadAccount(const Stmt& s) {
  Account a;
  a.id = s.Text(0);
  a.email = s.Text(1);
  a.password_hash = s.Text(2);
  a.role = s.Text(3);
  a.plan = s.Text(4);
  a.tunnel_limit = s.Int(5);
  a.verified = s.Int(6) != 0;
  a.suspended = s.Int(7) != 0;
  a.trial_expires_at = s.OptInt(8);
  a.created_at = s.Int(9);
  return a;
}

// Paired by position with ReadTunnel, whose indexes 0 to 13 follow this order.
constexpr const char* kTunnelCols =
    "id, account_id, name, type, subdomain, remote_port, local_addr, status, lease_status, expires_at, "
    "release_after, suspended_at, released_at, created_at";
Tunnel ReadTunnel(const Stmt& s) {
  Tunnel t;
  t.id = s.Text(0);
  t.account_id = s.Text(1);
  t.name = s.Text(2);
  t.type = s.Text(3);
  t.subdomain = s.Text(4);
  if (auto p = s.OptInt(5)) t.remote_port = static_cast<int>(*p);
  t.local_addr = s.Text(6);
  t.status = s.Text(7);
  t.lease_status = s.Text(8);
  t.expires_at = s.OptInt(9);
  t.release_after = s.OptInt(10);
  t.suspended_at = s.OptInt(11);
  t.released_at = s.OptInt(12);
  t.created_at = s.Int(13);
  return t;
}

// The revoked flag comes from the desktop token, not from the client token's own row. Revoking one
// desktop token thus cuts off all client tokens issued from it, with no second update.
constexpr const char* kClientTokenSelect =
    "SELECT c.id, c.desktop_token_id, c.account_id, c.hash, c.tunnel_ids, d.revoked, c.created_at "
    "FROM client_tokens c JOIN desktop_tokens d ON d.id = c.desktop_token_id";
ClientToken ReadClientToken(const Stmt& s) {
  ClientToken c;
  c.id = s.Text(0);
  c.desktop_token_id = s.Text(1);
  c.account_id = s.Text(2);
  c.hash = s.Text(3);
  // With exceptions off, malformed JSON yields a discarded value that is no array, so the token
  // ends up with an empty tunnel list instead of failing the read.
  auto ids = nlohmann::json::parse(s.Text(4), nullptr, false);
  if (ids.is_array()) {
    for (const auto& v : ids) {
      if (v.is_string()) c.tunnel_ids.push_back(v.get<std::string>());
    }
  }
  c.revoked = s.Int(5) != 0;
  c.created_at = s.Int(6);
  return c;
}

// The prefix shows what an id names: acc_, tok_, ctk_ or tun_. A repeated id would break the
// PRIMARY KEY and fail the insert.
std::string NewId(std::string_view prefix) { return std::string(prefix) + RandomLabel(20); }

}  // namespace

std::optional<StoreErrc> StoreCode(const orv::Error& err) {
  if (auto* e = err.As<StoreError>()) return e->code();
  return std::nullopt;
}

// The match is exact and case-sensitive: "pro" is found, "Pro" is not.
const Plan* FindPlan(std::string_view code) {
  for (const auto& p : kPlans) {
    if (p.code == code) return &p;
  }
  return nullptr;
}

// Moves b and e inward past white space, then lowers what is left: "  Demo@Localhost " gives b =
// 2, e = 16 and "demo@localhost". Text of white space alone becomes "". The casts to unsigned char
// matter because isspace and tolower are undefined for negative values, which bytes above 127 can
// be where char is signed.
std::string NormalizeEmail(std::string_view email) {
  size_t b = 0, e = email.size();
  while (b < e && std::isspace(static_cast<unsigned char>(email[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(email[e - 1]))) --e;
  std::string out(email.substr(b, e - b));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

orv::Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open may still hand back a handle, which carries the message and has to be closed;
    // sqlite3_close accepts null. The message is copied first because closing frees it.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return orv::errorf("open database {}: {}", path, msg);
  }
  // From here the Store owns db, so the error returns below close it through the destructor.
  std::unique_ptr<Store> store(new Store(db));
  // Lets a statement wait up to 5000 ms for a lock held by another connection before it gives up
  // as busy.
  sqlite3_busy_timeout(db, 5000);
  // An in-memory database has no file to keep a write-ahead log for.
  if (path != ":memory:") {
    if (auto err = store->Exec("PRAGMA journal_mode=WAL;")) return orv::errorf("open database {}: {}", path, err);
  }
  // SQLite keeps this setting per connection, so it is made at each open; without it ON DELETE
  // CASCADE and the REFERENCES checks may do nothing.
  if (auto err = store->Exec("PRAGMA foreign_keys=ON;")) return orv::errorf("open database {}: {}", path, err);
  if (auto err = store->Exec(kSchema)) return orv::errorf("create schema in {}: {}", path, err);
  return store;
}

Store::~Store() { sqlite3_close(db_); }

// Takes no lock: Open calls it before the Store is shared, and the transaction code calls it while
// already holding mu_, where a second lock would deadlock.
orv::Error Store::Exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : "unknown error";
    sqlite3_free(msg);
    return orv::errorf("sqlite: {}", text);
  }
  return {};
}

orv::Result<Account> Store::CreateAccount(const NewAccount& in) {
  const Plan* plan = FindPlan(in.plan);
  if (plan == nullptr) return Typed(StoreErrc::kInvalid, fmt::format("unknown plan {}", in.plan));
  std::string email = NormalizeEmail(in.email);
  if (email.empty() || email.find('@') == std::string::npos) {
    return Typed(StoreErrc::kInvalid, "an e-mail address needs an @");
  }
  // An explicit 0 stays 0; only an absent limit takes the plan's default, which is 1 for "free".
  int64_t limit = in.tunnel_limit.value_or(plan->default_limit);
  if (limit < 0) return Typed(StoreErrc::kInvalid, "tunnel limit must not be negative");
  // Values follow the field order of Account. The bare false is suspended and matches the literal
  // 0 in the INSERT.
  Account a{NewId("acc_"), email, in.password_hash,    "user",   std::string(plan->code), limit,
            in.verified,   false, in.trial_expires_at, UnixNow()};
  std::lock_guard lock(mu_);
  Stmt s(db_,
         "INSERT INTO accounts(id, email, password_hash, role, plan, tunnel_limit, verified, suspended, "
         "trial_expires_at, created_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8, ?9)");
  s.Bind(1, a.id)
      .Bind(2, a.email)
      .Bind(3, a.password_hash)
      .Bind(4, a.role)
      .Bind(5, a.plan)
      .Bind(6, a.tunnel_limit)
      .Bind(7, int64_t{a.verified ? 1 : 0})
      .Bind(8, a.trial_expires_at)
      .Bind(9, a.created_at);
  if (s.Step() != SQLITE_DONE) {
    auto err = s.Fail();
    // Replaces SQLite's constraint text with one that names the address; the UNIQUE column
    // decides, so no lookup is needed beforehand. Other failures pass through unchanged.
    if (StoreCode(err) == StoreErrc::kConflict) {
      return Typed(StoreErrc::kConflict, fmt::format("an account for {} exists already", a.email));
    }
    return err;
  }
  return a;
}

orv::Result<std::optional<Account>> Store::FindAccountByEmail(std::string_view email) {
  std::lock_guard lock(mu_);
  Stmt s(db_, fmt::format("SELECT {} FROM accounts WHERE email = ?1", kAccountCols));
  // CreateAccount stored the address normalised, so the same treatment here lets a plain = match
  // whatever the case or outer spaces.
  s.Bind(1, NormalizeEmail(email));
  int rc = s.Step();
  if (rc == SQLITE_ROW) return std::optional<Account>(ReadAccount(s));
  if (rc == SQLITE_DONE) return std::optional<Account>();
  return s.Fail();
}

orv::Result<std::optional<Account>> Store::FindAccount(std::string_view id) {
  std::lock_guard lock(mu_);
  Stmt s(db_, fmt::format("SELECT {} FROM accounts WHERE id = ?1", kAccountCols));
  s.Bind(1, id);
  int rc = s.Step();
  if (rc == SQLITE_ROW) return std::optional<Account>(ReadAccount(s));
  if (rc == SQLITE_DONE) return std::optional<Account>();
  return s.Fail();
}

orv::Result<std::vector<Account>> Store::ListAccounts() {
  std::lock_guard lock(mu_);
  // The address breaks ties between accounts created at the same time, which keeps the order
  // stable.
  Stmt s(db_, fmt::format("SELECT {} FROM accounts ORDER BY created_at, email", kAccountCols));
  std::vector<Account> out;
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) out.push_back(ReadAccount(s));
  // The loop also ends on an error, so the last code decides; rows read before a failure are
  // dropped rather than returned as a full list.
  if (rc != SQLITE_DONE) return s.Fail();
  return out;
}

// The statement must take the value as ?1 and the address as ?2. A nullopt binds NULL, which fits
// trial_expires_at but would break the NOT NULL rule of suspended or verified.
orv::Error Store::UpdateAccountField(std::string_view email, const char* sql, std::optional<int64_t> value) {
  std::lock_guard lock(mu_);
  Stmt s(db_, sql);
  s.Bind(1, value).Bind(2, NormalizeEmail(email));
  if (auto err = s.Run()) return err;
  // Counts the rows the WHERE matched, even if the value was already the same, so 0 means there is
  // no such account. The counter belongs to the connection and must be read before mu_ is
  // released.
  if (sqlite3_changes(db_) == 0) return Typed(StoreErrc::kNotFound, fmt::format("no account for {}", email));
  return {};
}

orv::Error Store::SetPlan(std::string_view email, std::string_view plan_code, std::optional<int64_t> limit) {
  const Plan* plan = FindPlan(plan_code);
  if (plan == nullptr) return Typed(StoreErrc::kInvalid, fmt::format("unknown plan {}", plan_code));
  // The limit is rewritten on each plan change: without an explicit one, an account on "pro" with
  // a custom 25 that moves to "starter" gets 3.
  int64_t value = limit.value_or(plan->default_limit);
  if (value < 0) return Typed(StoreErrc::kInvalid, "tunnel limit must not be negative");
  std::lock_guard lock(mu_);
  Stmt s(db_, "UPDATE accounts SET plan = ?1, tunnel_limit = ?2 WHERE email = ?3");
  s.Bind(1, plan->code).Bind(2, value).Bind(3, NormalizeEmail(email));
  if (auto err = s.Run()) return err;
  if (sqlite3_changes(db_) == 0) return Typed(StoreErrc::kNotFound, fmt::format("no account for {}", email));
  return {};
}

orv::Error Store::SetSuspended(std::string_view email, bool suspended) {
  return UpdateAccountField(email, "UPDATE accounts SET suspended = ?1 WHERE email = ?2", suspended ? 1 : 0);
}

orv::Error Store::SetVerified(std::string_view email, bool verified) {
  return UpdateAccountField(email, "UPDATE accounts SET verified = ?1 WHERE email = ?2", verified ? 1 : 0);
}

orv::Error Store::SetTrialExpiry(std::string_view email, std::optional<int64_t> expires_at) {
  return UpdateAccountField(email, "UPDATE accounts SET trial_expires_at = ?1 WHERE email = ?2", expires_at);
}

orv::Error Store::SetPasswordHash(std::string_view email, std::string_view hash) {
  std::lock_guard lock(mu_);
  Stmt s(db_, "UPDATE accounts SET password_hash = ?1 WHERE email = ?2");
  s.Bind(1, hash).Bind(2, NormalizeEmail(email));
  if (auto err = s.Run()) return err;
  if (sqlite3_changes(db_) == 0) return Typed(StoreErrc::kNotFound, fmt::format("no account for {}", email));
  return {};
}

// An unknown account_id breaks the foreign key and a repeated hash the primary key; both come back
// as kConflict.
orv::Error Store::CreateSession(std::string_view hash, std::string_view account_id, int64_t expires_at) {
  std::lock_guard lock(mu_);
  Stmt s(db_, "INSERT INTO sessions(hash, account_id, expires_at) VALUES(?1, ?2, ?3)");
  s.Bind(1, hash).Bind(2, account_id).Bind(3, expires_at);
  return s.Run();
}

orv::Result<std::optional<std::string>> Store::SessionAccount(std::string_view hash, int64_t now) {
  std::lock_guard lock(mu_);
  {
    // Clears out every expired session, not just the one asked for, so the SELECT below needs no
    // time test. At now = 1000 a session ending at 1000 is removed and one ending at 1001 stays.
    Stmt purge(db_, "DELETE FROM sessions WHERE expires_at <= ?1");
    purge.Bind(1, now);
    if (auto err = purge.Run()) return err;
  }
  Stmt s(db_, "SELECT account_id FROM sessions WHERE hash = ?1");
  s.Bind(1, hash);
  int rc = s.Step();
  if (rc == SQLITE_ROW) return std::optional<std::string>(s.Text(0));
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  return s.Fail();
}

orv::Error Store::DeleteSession(std::string_view hash) {
  std::lock_guard lock(mu_);
  Stmt s(db_, "DELETE FROM sessions WHERE hash = ?1");
  s.Bind(1, hash);
  return s.Run();
}

orv::Result<DesktopToken> Store::CreateDesktopToken(std::string_view account_id, std::string_view label,
                                                    std::string_view hash) {
  DesktopToken t{NewId("tok_"), std::string(account_id), std::string(label), std::string(hash), false, UnixNow()};
  std::lock_guard lock(mu_);
  Stmt s(db_,
         "INSERT INTO desktop_tokens(id, account_id, label, hash, revoked, created_at) VALUES(?1, ?2, ?3, ?4, 0, ?5)");
  s.Bind(1, t.id).Bind(2, t.account_id).Bind(3, t.label).Bind(4, t.hash).Bind(5, t.created_at);
  if (auto err = s.Run()) return err;
  return t;
}

orv::Result<bool> Store::RevokeDesktopToken(std::string_view account_id, std::string_view id) {
  std::lock_guard lock(mu_);
  // The account is part of the WHERE, so a token of another account matches no row and gives
  // false. Revoking again still matches the row and gives true.
  Stmt s(db_, "UPDATE desktop_tokens SET revoked = 1 WHERE id = ?1 AND account_id = ?2");
  s.Bind(1, id).Bind(2, account_id);
  if (auto err = s.Run()) return err;
  return sqlite3_changes(db_) > 0;
}

orv::Result<std::optional<DesktopToken>> Store::LiveDesktopToken(std::string_view hash) {
  std::lock_guard lock(mu_);
  // The hash column is UNIQUE, so one Step is enough. An unknown token and a revoked one look
  // alike to the caller: both give an empty optional.
  Stmt s(db_,
         "SELECT id, account_id, label, hash, revoked, created_at FROM desktop_tokens WHERE hash = ?1 AND revoked = 0");
  s.Bind(1, hash);
  int rc = s.Step();
  if (rc == SQLITE_DONE) return std::optional<DesktopToken>();
  if (rc != SQLITE_ROW) return s.Fail();
  return std::optional<DesktopToken>(DesktopToken{s.Text(0), s.Text(1), s.Text(2), s.Text(3), s.Int(4) != 0, s.Int(5)});
}

orv::Result<std::vector<DesktopToken>> Store::ListDesktopTokens() {
  std::lock_guard lock(mu_);
  Stmt s(db_, "SELECT id, account_id, label, hash, revoked, created_at FROM desktop_tokens ORDER BY created_at, id");
  std::vector<DesktopToken> out;
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) {
    // Filled by position: the SELECT order must equal the field order of DesktopToken, here and in
    // LiveDesktopToken.
    out.push_back(DesktopToken{s.Text(0), s.Text(1), s.Text(2), s.Text(3), s.Int(4) != 0, s.Int(5)});
  }
  if (rc != SQLITE_DONE) return s.Fail();
  return out;
}

orv::Result<ClientToken> Store::CreateClientToken(std::string_view desktop_token_id, std::string_view account_id,
                                                  std::string_view hash, const std::vector<std::string>& tunnel_ids) {
  ClientToken c{
      NewId("ctk_"), std::string(desktop_token_id), std::string(account_id), std::string(hash), tunnel_ids, false,
      UnixNow()};
  std::lock_guard lock(mu_);
  Stmt s(db_,
         "INSERT INTO client_tokens(id, desktop_token_id, account_id, hash, tunnel_ids, created_at) "
         "VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
  s.Bind(1, c.id).Bind(2, c.desktop_token_id).Bind(3, c.account_id).Bind(4, c.hash);
  // The ids are stored as a JSON array in one text column, which ReadClientToken parses back. No
  // foreign key covers them, so an id may outlive its tunnel.
  s.Bind(5, nlohmann::json(tunnel_ids).dump()).Bind(6, c.created_at);
  if (auto err = s.Run()) return err;
  return c;
}

orv::Result<std::optional<ClientToken>> Store::ClientTokenOwner(std::string_view token) {
  // An empty token is answered as unknown without hashing or a query.
  if (token.empty()) return std::optional<ClientToken>();
  // Only the hash is stored, so the plain token has to be hashed for the lookup. Doing it before
  // the lock keeps that work out of the time others wait.
  std::string hash = Sha256Hex(token);
  std::lock_guard lock(mu_);
  // Looks at the desktop token alone; whether the account is suspended or its trial is over is a
  // separate question that AccessProblem answers.
  Stmt s(db_, fmt::format("{} WHERE c.hash = ?1 AND d.revoked = 0", kClientTokenSelect));
  s.Bind(1, hash);
  int rc = s.Step();
  if (rc == SQLITE_DONE) return std::optional<ClientToken>();
  if (rc != SQLITE_ROW) return s.Fail();
  return std::optional<ClientToken>(ReadClientToken(s));
}

orv::Result<std::vector<ClientToken>> Store::ListClientTokens() {
  std::lock_guard lock(mu_);
  Stmt s(db_, fmt::format("{} ORDER BY c.created_at, c.id", kClientTokenSelect));
  std::vector<ClientToken> out;
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) out.push_back(ReadClientToken(s));
  if (rc != SQLITE_DONE) return s.Fail();
  return out;
}

// Works in a fixed order: quota, subdomain or port, default name, insert. A type other than "http"
// takes the port path and its subdomain is dropped. The lease starts active with no expires_at, so
// it has no end until UpdateTunnelState sets one.
orv::Result<Tunnel> Store::CreateTunnel(const NewTunnel& in, PortRange ports) {
  Tunnel t;
  t.id = NewId("tun_");
  t.account_id = in.account_id;
  t.name = in.name;
  t.type = in.type;
  t.local_addr = in.local_addr;
  t.status = "offline";
  t.lease_status = "active";
  t.created_at = UnixNow();
  if (in.type == "http") t.subdomain = in.subdomain;

  std::lock_guard lock(mu_);
  // IMMEDIATE takes the write lock before the first read. mu_ only holds back users of this Store;
  // the write lock also stops another connection from adding a tunnel between the count and the
  // insert.
  if (auto err = Exec("BEGIN IMMEDIATE")) return err;
  // The error, with its SQLite text, is built before ROLLBACK runs, so the caller sees the
  // original failure. Error returns after BEGIN must go through here; a plain return would leave
  // the transaction open and make the next BEGIN fail.
  auto fail = [this](orv::Error err) {
    Exec("ROLLBACK");
    return err;
  };

  // The block below ends both queries early, since a SELECT left standing on a row would keep its
  // read open past COMMIT.
  int64_t limit = 0, used = 0;
  {
    Stmt limit_q(db_, "SELECT tunnel_limit FROM accounts WHERE id = ?1");
    limit_q.Bind(1, in.account_id);
    if (limit_q.Step() != SQLITE_ROW) {
      return fail(limit_q.ok() ? Typed(StoreErrc::kNotFound, "no such account") : limit_q.Fail());
    }
    limit = limit_q.Int(0);
    // Must use the same condition as CountTunnelsInUse, or the number shown and the number
    // enforced drift apart. That method cannot be called here because it locks mu_.
    Stmt used_q(db_, "SELECT COUNT(*) FROM tunnels WHERE account_id = ?1 AND lease_status != 'released'");
    used_q.Bind(1, in.account_id);
    if (used_q.Step() != SQLITE_ROW) return fail(used_q.Fail());
    used = used_q.Int(0);
  }
  // With a limit of 3, a third tunnel is allowed (used is 2) and a fourth is refused (used is 3).
  // A limit of 0 refuses the first.
  if (used >= limit) {
    return fail(
        Typed(StoreErrc::kQuota,
              fmt::format("tunnel quota reached: {} of {} tunnels in use; delete one or upgrade", used, limit)));
  }

  if (t.type == "http") {
    // Released tunnels are included, because their rows still hold the UNIQUE subdomain until they
    // are deleted. The query exists to give a clear message; the column rule would refuse the
    // insert anyway.
    Stmt taken(db_, "SELECT 1 FROM tunnels WHERE subdomain = ?1");
    taken.Bind(1, t.subdomain);
    int rc = taken.Step();
    if (rc == SQLITE_ROW) {
      return fail(Typed(StoreErrc::kConflict, fmt::format("subdomain \"{}\" is already taken", t.subdomain)));
    }
    if (rc != SQLITE_DONE) return fail(taken.Fail());
  } else {
    std::set<int64_t> used_ports;
    Stmt ports_q(db_, "SELECT remote_port FROM tunnels WHERE remote_port BETWEEN ?1 AND ?2");
    ports_q.Bind(1, int64_t{ports.first}).Bind(2, int64_t{ports.last});
    int rc;
    while ((rc = ports_q.Step()) == SQLITE_ROW) used_ports.insert(ports_q.Int(0));
    if (rc != SQLITE_DONE) return fail(ports_q.Fail());
    // Takes the lowest free port: with 20000 and 20001 in use, the result is 20002. Both ends
    // belong to the range, and a range whose first exceeds its last leaves remote_port unset and
    // ends in kNoPort.
    for (int p = ports.first; p <= ports.last; ++p) {
      if (!used_ports.count(p)) {
        t.remote_port = p;
        break;
      }
    }
    if (!t.remote_port) return fail(Typed(StoreErrc::kNoPort, "no free public TCP port left"));
  }
  // Has to follow the port choice, since an unnamed TCP tunnel is called after its port, such as
  // "tcp-20002".
  if (t.name.empty()) t.name = t.type == "http" ? t.subdomain : fmt::format("tcp-{}", *t.remote_port);

  Stmt ins(db_,
           "INSERT INTO tunnels(id, account_id, name, type, subdomain, remote_port, local_addr, status, lease_status, "
           "created_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  ins.Bind(1, t.id).Bind(2, t.account_id).Bind(3, t.name).Bind(4, t.type);
  // The column that does not apply is bound as NULL, not as "" or 0: UNIQUE would refuse the
  // second TCP tunnel with an empty subdomain.
  if (t.type == "http") {
    ins.Bind(5, t.subdomain).Bind(6, std::optional<int64_t>());
  } else {
    ins.Bind(5, std::optional<int64_t>()).Bind(6, std::optional<int64_t>(*t.remote_port));
  }
  ins.Bind(7, t.local_addr).Bind(8, t.status).Bind(9, t.lease_status).Bind(10, t.created_at);
  if (auto err = ins.Run()) return fail(err);
  if (auto err = Exec("COMMIT")) return fail(err);
  return t;
}

orv::Result<std::vector<Tunnel>> Store::ListTunnels(std::string_view account_id) {
  std::lock_guard lock(mu_);
  // Newest first, unlike ListAllTunnels, which starts with the oldest. An unknown account gives an
  // empty list, not an error.
  Stmt s(db_, fmt::format("SELECT {} FROM tunnels WHERE account_id = ?1 ORDER BY created_at DESC, id", kTunnelCols));
  s.Bind(1, account_id);
  std::vector<Tunnel> out;
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) out.push_back(ReadTunnel(s));
  if (rc != SQLITE_DONE) return s.Fail();
  return out;
}

orv::Result<std::vector<Tunnel>> Store::ListAllTunnels() {
  std::lock_guard lock(mu_);
  Stmt s(db_, fmt::format("SELECT {} FROM tunnels ORDER BY created_at, id", kTunnelCols));
  std::vector<Tunnel> out;
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) out.push_back(ReadTunnel(s));
  if (rc != SQLITE_DONE) return s.Fail();
  return out;
}

orv::Result<std::optional<Tunnel>> Store::FindTunnel(std::string_view id) {
  std::lock_guard lock(mu_);
  Stmt s(db_, fmt::format("SELECT {} FROM tunnels WHERE id = ?1", kTunnelCols));
  s.Bind(1, id);
  int rc = s.Step();
  if (rc == SQLITE_ROW) return std::optional<Tunnel>(ReadTunnel(s));
  if (rc == SQLITE_DONE) return std::optional<Tunnel>();
  return s.Fail();
}

orv::Result<bool> Store::DeleteTunnel(std::string_view account_id, std::string_view id) {
  std::lock_guard lock(mu_);
  // Removing the row frees the slot, the subdomain and the port at once, whereas a released lease
  // frees only the slot.
  Stmt s(db_, "DELETE FROM tunnels WHERE id = ?1 AND account_id = ?2");
  s.Bind(1, id).Bind(2, account_id);
  if (auto err = s.Run()) return err;
  return sqlite3_changes(db_) > 0;
}

// Applies the fields present in the patch one by one inside a transaction, so a failure part-way
// leaves the tunnel as it was. An empty patch still reports kNotFound for an unknown id.
orv::Error Store::UpdateTunnelState(std::string_view id, const TunnelStatePatch& patch) {
  std::lock_guard lock(mu_);
  if (auto err = Exec("BEGIN IMMEDIATE")) return err;
  auto fail = [this](orv::Error err) {
    Exec("ROLLBACK");
    return err;
  };
  std::string old_lease;
  {
    // The old lease is needed to tell a real change from a repeat, and reading it also proves that
    // the tunnel exists, so the updates below need no row count.
    Stmt exists(db_, "SELECT lease_status FROM tunnels WHERE id = ?1");
    exists.Bind(1, id);
    int rc = exists.Step();
    if (rc == SQLITE_DONE) return fail(Typed(StoreErrc::kNotFound, fmt::format("no tunnel {}", id)));
    if (rc != SQLITE_ROW) return fail(exists.Fail());
    old_lease = exists.Text(0);
  }
  if (patch.status) {
    Stmt s(db_, "UPDATE tunnels SET status = ?1 WHERE id = ?2");
    s.Bind(1, *patch.status).Bind(2, id);
    if (auto err = s.Run()) return fail(err);
  }
  // Repeating the current state is skipped to keep its first stamp: "suspended" set again leaves
  // suspended_at alone. Going from "suspended" to "released" clears suspended_at and sets
  // released_at.
  if (patch.lease_status && *patch.lease_status != old_lease) {
    // Entering a lease state stamps when it happened; leaving it clears the stamp.
    int64_t now = UnixNow();
    std::optional<int64_t> suspended_at, released_at;
    if (*patch.lease_status == "suspended") suspended_at = now;
    if (*patch.lease_status == "released") released_at = now;
    Stmt s(db_, "UPDATE tunnels SET lease_status = ?1, suspended_at = ?2, released_at = ?3 WHERE id = ?4");
    s.Bind(1, *patch.lease_status).Bind(2, suspended_at).Bind(3, released_at).Bind(4, id);
    if (auto err = s.Run()) return fail(err);
  }
  // The outer optional says whether to change the time, the inner one what to write. An inner
  // nullopt binds NULL, which TunnelRunnable reads as a lease without end.
  if (patch.expires_at) {
    Stmt s(db_, "UPDATE tunnels SET expires_at = ?1 WHERE id = ?2");
    s.Bind(1, *patch.expires_at).Bind(2, id);
    if (auto err = s.Run()) return fail(err);
  }
  if (patch.release_after) {
    Stmt s(db_, "UPDATE tunnels SET release_after = ?1 WHERE id = ?2");
    s.Bind(1, *patch.release_after).Bind(2, id);
    if (auto err = s.Run()) return fail(err);
  }
  if (auto err = Exec("COMMIT")) return fail(err);
  return {};
}

orv::Result<int64_t> Store::CountTunnelsInUse(std::string_view account_id) {
  std::lock_guard lock(mu_);
  Stmt s(db_, "SELECT COUNT(*) FROM tunnels WHERE account_id = ?1 AND lease_status != 'released'");
  s.Bind(1, account_id);
  // COUNT yields one row even for an unknown account, which gives 0, so anything but a row is a
  // failure.
  if (s.Step() != SQLITE_ROW) return s.Fail();
  return s.Int(0);
}

orv::Error Store::SetSetting(std::string_view key, std::string_view value) {
  std::lock_guard lock(mu_);
  // Inserts or overwrites in one statement, so setting a key twice keeps the last value and needs
  // no lookup first.
  Stmt s(db_, "INSERT INTO settings(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  s.Bind(1, key).Bind(2, value);
  return s.Run();
}

orv::Result<std::optional<std::string>> Store::GetSetting(std::string_view key) {
  std::lock_guard lock(mu_);
  Stmt s(db_, "SELECT value FROM settings WHERE key = ?1");
  s.Bind(1, key);
  int rc = s.Step();
  // A key stored with an empty value returns "", while a key that was never set returns an empty
  // optional.
  if (rc == SQLITE_ROW) return std::optional<std::string>(s.Text(0));
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  return s.Fail();
}

}  // namespace zl::dev
