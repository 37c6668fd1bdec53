/*
 * Translates a handshake reply into engine configuration and runs the engine with it.
 * SplitHostPortText and Atoi do the parsing for both kinds of address: splitHostPort wraps them
 * for local ones, while buildORVConfig calls them directly for the server so that its errors carry
 * their own prefix. Run builds the configuration, adds the trust file, creates the service and
 * blocks in it. MakeEngineRunner packs Run and its options into one callable.
 */
#include "core/runner/run.h"

#include <charconv>
#include <climits>
#include <cstdint>

#include "base/text.h"

namespace zl {

namespace {

// Go's net.SplitHostPort rules, with its error texts.
orv::Result<std::pair<std::string, std::string>> SplitHostPortText(const std::string& hostport) {
  auto fail = [&](const char* why) { return orv::Error::New("address " + hostport + ": " + why); };
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host;
  if (!hostport.empty() && hostport[0] == '[') {
    auto end = hostport.find(']');
    if (end == std::string::npos) return fail("missing ']' in address");
    // In "[::1]" the last colon lies inside the brackets, so the search above succeeds although
    // there is no port.
    if (end + 1 == hostport.size()) return fail("missing port in address");
    // The last colon must directly follow the bracket. "[::1]:80:90" has a colon there but not the
    // last one, hence too many colons; "[::1]x:80" has none there, hence a missing port. The test
    // above guarantees that end + 1 is a valid index.
    if (end + 1 != colon)
      return fail(hostport[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = hostport.substr(1, end - 1);
    if (host.find('[') != std::string::npos || hostport.find(']', end + 1) != std::string::npos ||
        hostport.find('[', 1) != std::string::npos) {
      return fail("unexpected '[' in address");
    }
  } else {
    host = hostport.substr(0, colon);
    // The split was at the last colon, so another one in the host means an IPv6 address without
    // brackets.
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
    if (host.find('[') != std::string::npos) return fail("unexpected '[' in address");
    if (host.find(']') != std::string::npos) return fail("unexpected ']' in address");
  }
  // The port is returned as plain text and may be empty. "host:" passes here and fails later in
  // Atoi with "invalid syntax".
  std::string port = hostport.substr(colon + 1);
  if (port.find(']') != std::string::npos) return fail("unexpected ']' in address");
  return std::pair<std::string, std::string>{host, port};
}

// strconv.Atoi: optional sign, decimal digits, within 64 bits.
orv::Result<int> Atoi(const std::string& s) {
  auto fail = [&](const char* why) { return orv::Error::New("strconv.Atoi: parsing " + orv::Quote(s) + ": " + why); };
  std::string_view v = s;
  // from_chars does not accept a plus sign, so one is removed here; a second one is refused below.
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  long long n = 0;
  if (v.empty() || v[0] == '+') return fail("invalid syntax");
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec == std::errc::result_out_of_range) return fail("value out of range");
  if (ec != std::errc() || p != v.data() + v.size()) return fail("invalid syntax");
  // Parsing uses 64 bits but the result is an int, so 3000000000 parses and is then refused here.
  if (n < INT32_MIN || n > INT32_MAX) return fail("value out of range");
  return static_cast<int>(n);
}

}  // namespace

// Splits first and converts the port second. Each stage has its own prefix, and the second quotes
// only the port text.
orv::Result<std::pair<std::string, int>> splitHostPort(const std::string& address) {
  auto hp = SplitHostPortText(address);
  if (!hp) return orv::errorf("local_addr {}: {}", orv::Quote(address), hp.error());
  auto port = Atoi(hp->second);
  if (!port) return orv::errorf("local_addr port {}: {}", orv::Quote(hp->second), port.error());
  return std::pair<std::string, int>{hp->first, *port};
}

// Stops at the first bad address or entry and returns its error, so a caller gets either the whole
// configuration or none.
orv::Result<ORVConfig> buildORVConfig(const HandshakeResponse& reply, const orv::config::EnvLookup& env) {
  auto hp = SplitHostPortText(reply.ServerAddr);
  if (!hp) return orv::errorf("parse server_addr {}: {}", orv::Quote(reply.ServerAddr), hp.error());
  auto port = Atoi(hp->second);
  if (!port) return orv::errorf("parse server port: {}", port.error());

  ORVConfig out;
  out.common.ServerAddr = hp->first;
  out.common.ServerPort = *port;
  out.common.Metadatas = {{"client_token", reply.ClientToken}};
  // Runs after the server address, port and token are in place, so the completion sees them.
  out.common.Complete(env);

  for (const auto& p : reply.Proxies) {
    // Types are compared exactly, so "TCP" in capitals counts as unsupported.
    if (p.Type == "tcp") {
      auto cfg = std::make_shared<orv::config::TCPProxyConfig>();
      cfg->Name = p.Name;
      cfg->Type = "tcp";
      // An entry without a remote port gets 0.
      cfg->RemotePort = static_cast<int>(p.RemotePort.value_or(0));
      auto local = splitHostPort(p.LocalAddr);
      if (!local) return local.error();
      cfg->LocalIP = local->first;
      cfg->LocalPort = local->second;
      cfg->Metadatas = p.Metas;
      // The list holds pointers to const, so each proxy must be fully filled in before it is
      // added.
      out.proxies.push_back(std::move(cfg));
    } else if (p.Type == "http") {
      auto cfg = std::make_shared<orv::config::HTTPProxyConfig>();
      cfg->Name = p.Name;
      cfg->Type = "http";
      cfg->SubDomain = p.Subdomain;
      auto local = splitHostPort(p.LocalAddr);
      if (!local) return local.error();
      cfg->LocalIP = local->first;
      cfg->LocalPort = local->second;
      cfg->Metadatas = p.Metas;
      out.proxies.push_back(std::move(cfg));
    } else {
      return orv::Error::New("unsupported proxy type " + orv::Quote(p.Type));
    }
  }
  return out;
}

orv::Error Run(const orv::Context& ctx, const HandshakeResponse& reply, const RunOptions& opts) {
  auto cfg = buildORVConfig(reply, opts.env);
  if (!cfg) return cfg.error();
  // Set on the configuration after buildORVConfig has completed it. An empty path leaves the
  // completed value untouched.
  if (!opts.trustedCaFile.empty()) cfg->common.Transport.TLS.TrustedCaFile = opts.trustedCaFile;
  auto svc = orv::client::Service::NewService(cfg->common, cfg->proxies, {}, "", opts.service);
  if (!svc) return orv::errorf("orv NewService: {}", svc.error());
  orv::Error err = (*svc)->Run(ctx);
  // An empty error is success. Cancellation through the context is the normal way to stop, so it
  // is reported the same way.
  if (!err || err.Is(orv::ErrCanceled())) return {};
  return err;
}

std::function<orv::Error(const orv::Context&, const HandshakeResponse&)> MakeEngineRunner(RunOptions opts) {
  // The options are moved into the callable, which can therefore outlive the caller's copy and be
  // called repeatedly with the same settings.
  return [opts = std::move(opts)](const orv::Context& ctx, const HandshakeResponse& reply) {
    return Run(ctx, reply, opts);
  };
}

}  // namespace zl
