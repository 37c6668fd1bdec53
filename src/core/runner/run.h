// Engine launch: turns a handshake reply into the engine's configuration and
// runs the engine service until the context ends or the first login fails.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/runner/handshake.h"
#include "engine/client/service.h"
#include "engine/config/config.h"

namespace zl {

struct ORVConfig {
  orv::config::ClientCommonConfig common;
  std::vector<std::shared_ptr<const orv::config::ProxyConfigurer>> proxies;
};

// Server address and port, the client token as login metadata, every other
// common field completed with its default; one proxy definition per entry of
// the reply. Errors: "parse server_addr \"...\": ...", "parse server port:
// ...", "unsupported proxy type \"...\"" and those of splitHostPort.
orv::Result<ORVConfig> buildORVConfig(const HandshakeResponse& reply,
                                      const orv::config::EnvLookup& env = orv::config::OsEnv);

// "host:port" (IPv6 hosts in brackets; the host may be empty). Errors:
// "local_addr \"...\": ..." and "local_addr port \"...\": ...".
orv::Result<std::pair<std::string, int>> splitHostPort(const std::string& address);

struct RunOptions {
  orv::client::ServiceOptions service;
  orv::config::EnvLookup env = orv::config::OsEnv;
  // Trust anchors for the tunnel server's certificate when the deployment
  // uses a private authority (the build's CA file); empty = system roots.
  std::string trustedCaFile;
};

// Blocks for the life of the engine. No error when the context ended
// (cancellation is not a failure); otherwise the engine's error unchanged.
orv::Error Run(const orv::Context& ctx, const HandshakeResponse& reply, const RunOptions& opts = {});

// The engine runner to put into ControllerOptions::runEngine.
std::function<orv::Error(const orv::Context&, const HandshakeResponse&)> MakeEngineRunner(RunOptions opts = {});

}  // namespace zl
