/*
 * Decides, from stored rows and a caller-given `now`, whether an account may use tunnels and a
 * tunnel may run, and builds public URLs.
 */
#include "devserver/store/rules.h"

#include <fmt/format.h>

namespace zl::dev {

std::string AccessProblem(const Account& a, int64_t now) {
  if (a.suspended) return "account suspended";
  if (a.plan == "free" && a.trial_expires_at && *a.trial_expires_at <= now) {
    return "free trial has ended; choose a plan to keep using tunnels";
  }
  return {};
}

bool TunnelRunnable(const Tunnel& t, const Account& owner, int64_t now) {
  if (!AccessProblem(owner, now).empty()) return false;
  if (t.lease_status != "active") return false;
  // No expiry means no end. An expiry of 1000 passes at 999 and fails at 1000.
  return !t.expires_at || *t.expires_at > now;
}

std::string TunnelPublicUrl(const Tunnel& t, const std::string& domain, int http_port) {
  if (t.type == "http") return fmt::format("http://{}.{}:{}", t.subdomain, domain, http_port);
  return fmt::format("tcp://{}:{}", domain, t.remote_port.value_or(0));
}

}  // namespace zl::dev
