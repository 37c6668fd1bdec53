// Account and tunnel rules shared by the REST API and the tunnel server.
#pragma once
#include <cstdint>
#include <string>

#include "devserver/store/store.h"

namespace zl::dev {

// Why the account may not use tunnels at `now` (suspended; free plan past its trial), or
// "" when it may. The text never contains "quota".
std::string AccessProblem(const Account& account, int64_t now);

// The tunnel may be connected: the owner's access is active, the lease is "active" and
// has not run out.
bool TunnelRunnable(const Tunnel& tunnel, const Account& owner, int64_t now);

// "http://SUB.DOMAIN:HTTPPORT" or "tcp://DOMAIN:PORT".
std::string TunnelPublicUrl(const Tunnel& tunnel, const std::string& domain, int http_port);

}  // namespace zl::dev
