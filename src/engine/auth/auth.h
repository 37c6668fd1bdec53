// Authentication of the messages the client sends to the tunnel server: the
// login always carries the privilege key; heartbeats and work-connection
// messages carry it only under their additional scopes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/config/config.h"
#include "engine/msg/msg.h"

namespace orv::auth {

class Setter {
 public:
  virtual ~Setter() = default;
  virtual Error SetLogin(msg::Login& login) = 0;
  virtual Error SetNewWorkConn(msg::NewWorkConn& m) = 0;
  virtual Error SetPing(msg::Ping& ping) = 0;
};

// Unix time in seconds; replaceable for tests.
using UnixNow = std::function<std::int64_t()>;
std::int64_t SystemUnixNow();

class TokenAuthSetterVerifier final : public Setter {
 public:
  TokenAuthSetterVerifier(std::string token, std::vector<std::string> scopes, UnixNow now = SystemUnixNow)
      : token_(std::move(token)), scopes_(std::move(scopes)), now_(std::move(now)) {}
  Error SetLogin(msg::Login& login) override;
  Error SetNewWorkConn(msg::NewWorkConn& m) override;
  Error SetPing(msg::Ping& ping) override;

 private:
  bool HasScope(std::string_view scope) const;
  std::string token_;  // never logged
  std::vector<std::string> scopes_;
  UnixNow now_;
};

// The setter for `cfg.Method`: "token" (the empty method counts as "token");
// "oidc" is not supported by this client and fails; anything else fails with
// "wrong method: '<method>'".
Result<std::unique_ptr<Setter>> NewAuthSetter(const config::AuthClientConfig& cfg);

}  // namespace orv::auth
