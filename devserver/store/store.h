// SQLite storage of the dev service: accounts, sessions, desktop and client tokens,
// tunnels and settings. Every statement binds its values; no text is spliced into SQL.
// One connection, serialised by a mutex, so one Store may be shared by all request threads.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct sqlite3;

namespace zl::dev {

// Typed store failures that callers branch on; everything else is a plain error.
enum class StoreErrc { kNotFound, kConflict, kQuota, kNoPort, kInvalid };
class StoreError : public orv::ErrorInfo {
 public:
  StoreError(StoreErrc code, std::string text) : code_(code), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  StoreErrc code() const { return code_; }

 private:
  StoreErrc code_;
  std::string text_;
};
// The StoreErrc of `err`, if it carries one.
std::optional<StoreErrc> StoreCode(const orv::Error& err);

struct Plan {
  std::string_view code;  // "free", "starter", "pro"
  std::string_view name;  // "Free trial", "Starter", "Pro"
  int64_t default_limit;
};
// The plan with this code, or nullptr.
const Plan* FindPlan(std::string_view code);

struct Account {
  std::string id;
  std::string email;  // stored trimmed and lower case
  std::string password_hash;
  std::string role;
  std::string plan;
  int64_t tunnel_limit = 0;
  bool verified = false;
  bool suspended = false;
  std::optional<int64_t> trial_expires_at;  // Unix seconds
  int64_t created_at = 0;
};

struct NewAccount {
  std::string email;
  std::string password_hash;
  std::string plan = "free";
  std::optional<int64_t> tunnel_limit;  // the plan's default when absent
  bool verified = true;
  std::optional<int64_t> trial_expires_at;
};

struct DesktopToken {
  std::string id;
  std::string account_id;
  std::string label;
  std::string hash;  // SHA-256 of the token
  bool revoked = false;
  int64_t created_at = 0;
};

struct ClientToken {
  std::string id;
  std::string desktop_token_id;
  std::string account_id;
  std::string hash;
  std::vector<std::string> tunnel_ids;  // the tunnels the handshake granted
  bool revoked = false;                 // its desktop token was revoked
  int64_t created_at = 0;
};

struct Tunnel {
  std::string id;
  std::string account_id;
  std::string name;
  std::string type;                // "http" or "tcp"
  std::string subdomain;           // http only
  std::optional<int> remote_port;  // tcp only
  std::string local_addr;
  std::string status;        // run state: "offline", "online", ...
  std::string lease_status;  // "active", "suspended", "release_pending", "released"
  std::optional<int64_t> expires_at;
  std::optional<int64_t> release_after;
  std::optional<int64_t> suspended_at;
  std::optional<int64_t> released_at;
  int64_t created_at = 0;
};

struct NewTunnel {
  std::string account_id;
  std::string name;
  std::string type;
  std::string subdomain;  // http: already validated and non-empty
  std::string local_addr;
};

struct PortRange {
  int first = 20000;
  int last = 20099;
};

// A change of a tunnel's service-side state; absent fields stay as they are. An inner
// nullopt clears a time.
struct TunnelStatePatch {
  std::optional<std::string> status;
  std::optional<std::string> lease_status;
  std::optional<std::optional<int64_t>> expires_at;
  std::optional<std::optional<int64_t>> release_after;
};

class Store {
 public:
  // Opens (and creates) the database at `path`; ":memory:" gives a private in-memory one.
  static orv::Result<std::unique_ptr<Store>> Open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Accounts. E-mail addresses are matched trimmed and case-insensitively.
  orv::Result<Account> CreateAccount(const NewAccount& account);
  orv::Result<std::optional<Account>> FindAccountByEmail(std::string_view email);
  orv::Result<std::optional<Account>> FindAccount(std::string_view id);
  orv::Result<std::vector<Account>> ListAccounts();
  // kNotFound when no such account.
  orv::Error SetPlan(std::string_view email, std::string_view plan, std::optional<int64_t> limit);
  orv::Error SetSuspended(std::string_view email, bool suspended);
  orv::Error SetVerified(std::string_view email, bool verified);
  orv::Error SetTrialExpiry(std::string_view email, std::optional<int64_t> expires_at);
  orv::Error SetPasswordHash(std::string_view email, std::string_view hash);

  // Sessions, keyed by the SHA-256 of the cookie value.
  orv::Error CreateSession(std::string_view hash, std::string_view account_id, int64_t expires_at);
  // The account of a live session (expired ones are removed).
  orv::Result<std::optional<std::string>> SessionAccount(std::string_view hash, int64_t now);
  orv::Error DeleteSession(std::string_view hash);

  // Desktop tokens (bearer credentials of the handshake), stored as SHA-256 hashes.
  orv::Result<DesktopToken> CreateDesktopToken(std::string_view account_id, std::string_view label,
                                               std::string_view hash);
  // False when the account has no such token. Revoking twice is fine.
  orv::Result<bool> RevokeDesktopToken(std::string_view account_id, std::string_view id);
  // The live (not revoked) token with this hash.
  orv::Result<std::optional<DesktopToken>> LiveDesktopToken(std::string_view hash);
  orv::Result<std::vector<DesktopToken>> ListDesktopTokens();

  // Client tokens: the tunnel server's credential, issued by the handshake.
  orv::Result<ClientToken> CreateClientToken(std::string_view desktop_token_id, std::string_view account_id,
                                             std::string_view hash, const std::vector<std::string>& tunnel_ids);
  // The grant behind a client token given in plain text; nullopt when unknown or when
  // the desktop token it came from has been revoked.
  orv::Result<std::optional<ClientToken>> ClientTokenOwner(std::string_view token);
  orv::Result<std::vector<ClientToken>> ListClientTokens();

  // Tunnels. CreateTunnel checks the account's limit (kQuota), the subdomain's
  // uniqueness (kConflict) and allocates a public port from `ports` for TCP (kNoPort),
  // all in one transaction.
  orv::Result<Tunnel> CreateTunnel(const NewTunnel& tunnel, PortRange ports);
  orv::Result<std::vector<Tunnel>> ListTunnels(std::string_view account_id);
  orv::Result<std::vector<Tunnel>> ListAllTunnels();
  orv::Result<std::optional<Tunnel>> FindTunnel(std::string_view id);
  // False when the account owns no tunnel with this id.
  orv::Result<bool> DeleteTunnel(std::string_view account_id, std::string_view id);
  orv::Error UpdateTunnelState(std::string_view id, const TunnelStatePatch& patch);
  // Tunnels that take a slot: every tunnel not yet released.
  orv::Result<int64_t> CountTunnelsInUse(std::string_view account_id);

  orv::Error SetSetting(std::string_view key, std::string_view value);
  orv::Result<std::optional<std::string>> GetSetting(std::string_view key);

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  orv::Error Exec(const char* sql);
  orv::Error UpdateAccountField(std::string_view email, const char* sql, std::optional<int64_t> value);

  sqlite3* db_;
  std::mutex mu_;
};

// Normalised e-mail address: trimmed, lower case.
std::string NormalizeEmail(std::string_view email);

}  // namespace zl::dev
