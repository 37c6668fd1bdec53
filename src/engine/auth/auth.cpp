/*
 * Fills in the key by which the tunnel server recognises this client, derived from the shared
 * token and a timestamp. NewAuthSetter picks the implementation from the configured method, and
 * the token setter then stamps messages just before they are sent.
 */
#include "engine/auth/auth.h"

#include <algorithm>
#include <chrono>

#include "engine/lib/auth_util.h"

namespace orv::auth {

std::int64_t SystemUnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool TokenAuthSetterVerifier::HasScope(std::string_view scope) const {
  return std::find(scopes_.begin(), scopes_.end(), scope) != scopes_.end();
}

Error TokenAuthSetterVerifier::SetLogin(msg::Login& login) {
  // The timestamp is the caller's and must be set before this call, because the key is derived
  // from it.
  login.PrivilegeKey = GetAuthKey(token_, login.Timestamp);
  return {};
}

Error TokenAuthSetterVerifier::SetPing(msg::Ping& ping) {
  // Without the scope the ping goes out untouched and this still counts as success.
  if (!HasScope(config::kAuthScopeHeartBeats)) return {};
  ping.Timestamp = now_();
  // The key uses the stored timestamp rather than a second clock reading, so that the two sent
  // values belong together.
  ping.PrivilegeKey = GetAuthKey(token_, ping.Timestamp);
  return {};
}

Error TokenAuthSetterVerifier::SetNewWorkConn(msg::NewWorkConn& m) {
  if (!HasScope(config::kAuthScopeNewWorkConns)) return {};
  m.Timestamp = now_();
  m.PrivilegeKey = GetAuthKey(token_, m.Timestamp);
  return {};
}

Result<std::unique_ptr<Setter>> NewAuthSetter(const config::AuthClientConfig& cfg) {
  if (cfg.Method == "token" || cfg.Method.empty()) {
    return std::unique_ptr<Setter>(std::make_unique<TokenAuthSetterVerifier>(cfg.Token, cfg.AdditionalScopes));
  }
  if (cfg.Method == "oidc") return Error::New("auth method oidc is not supported by this client");
  return Error::New("wrong method: '" + cfg.Method + "'");
}

}  // namespace orv::auth
