// The tunnel handshake: asks the service, with the desktop token, for the
// tunnel server, a client token for it and one proxy definition per tunnel.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace zl {

struct ProxyCfg {
  std::string DisplayName;                 // optional, not used by the engine
  std::string PublicURL;                   // optional, not used by the engine
  std::string Type;                        // "tcp" or "http"
  std::string Name;                        // the engine's proxy name
  std::string Subdomain;                   // optional, HTTP only
  std::optional<std::int64_t> RemotePort;  // optional, TCP only
  std::string LocalAddr;                   // "host:port" on this computer
  std::map<std::string, std::string> Metas;
};

struct HandshakeResponse {
  std::string ServerAddr;   // "host:port" of the tunnel server
  std::string ClientToken;  // credential for the tunnel server; never logged
  std::vector<ProxyCfg> Proxies;
};

struct HandshakeOptions {
  std::string caFile;                        // PEM trust anchors; empty = system roots
  std::chrono::milliseconds timeout{15000};  // whole exchange
};

// POST {apiURL}/api/client/handshake with {"tunnels": [ids...]} and the bearer
// desktop token; no cookie, no Origin. Only status 200 is success. Errors:
// "handshake request: <cause>", "handshake <status>: <trimmed body>",
// "decode handshake: <cause>". Not interruptible: only the time limit ends it.
orv::Result<HandshakeResponse> Handshake(const std::string& apiURL, const std::string& token,
                                         const std::vector<std::string>& tunnelIDs, const HandshakeOptions& opts = {});

orv::Result<HandshakeResponse> DecodeHandshakeResponse(const std::string& body);

}  // namespace zl
