/*
 * Sends the handshake request and turns the JSON reply into a HandshakeResponse. Handshake hands
 * the body to DecodeHandshakeResponse only after a status of 200, and prefixes each failure with
 * the stage it came from. The decoder fills the response inside a callback and reports a wrong
 * shape by throwing.
 */
#include "core/runner/handshake.h"

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/text.h"
#include "core/api/json_decode.h"
#include "core/api/transport.h"

namespace zl {

orv::Result<HandshakeResponse> DecodeHandshakeResponse(const std::string& body) {
  using json::Json;
  return json::Decode<HandshakeResponse>(body, [](const Json& v, HandshakeResponse& r) {
    json::RequireObject(v, "HandshakeResponse");
    json::ReadString(v, "server_addr", r.ServerAddr);
    json::ReadString(v, "client_token", r.ClientToken);
    auto it = v.find("proxies");
    // A missing or null list is accepted and leaves Proxies empty.
    if (it == v.end() || it->is_null()) return;
    if (!it->is_array()) {
      throw json::DecodeFailure{"json: cannot unmarshal " + std::string(it->type_name()) +
                                " into field \"proxies\" of type []ProxyCfg"};
    }
    for (const auto& e : *it) {
      ProxyCfg p;
      // A null entry is still appended, with default fields. Its empty Type makes buildORVConfig
      // reject the reply later.
      if (!e.is_null()) {
        json::RequireObject(e, "ProxyCfg");
        json::ReadString(e, "display_name", p.DisplayName);
        json::ReadString(e, "public_url", p.PublicURL);
        json::ReadString(e, "type", p.Type);
        json::ReadString(e, "name", p.Name);
        json::ReadString(e, "subdomain", p.Subdomain);
        json::ReadInt(e, "remote_port", p.RemotePort);
        json::ReadString(e, "local_addr", p.LocalAddr);
        json::ReadStringMap(e, "metas", p.Metas);
      }
      r.Proxies.push_back(std::move(p));
    }
  });
}

orv::Result<HandshakeResponse> Handshake(const std::string& apiURL, const std::string& token,
                                         const std::vector<std::string>& tunnelIDs, const HandshakeOptions& opts) {
  // Trailing slashes are dropped so that joining the path does not produce a double slash.
  std::string base = apiURL;
  while (!base.empty() && base.back() == '/') base.pop_back();

  nlohmann::json body = nlohmann::json::object();
  body["tunnels"] = tunnelIDs;

  http::Request req;
  req.method = "POST";
  req.url = base + "/api/client/handshake";
  req.headers = {"Authorization: Bearer " + token, "Content-Type: application/json"};
  // Compact output. With the replace handler, invalid UTF-8 in an id becomes a replacement
  // character; the default handler would throw.
  req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  req.caFile = opts.caFile;
  req.timeout = opts.timeout;
  auto resp = http::Perform(orv::Context::Background(), req);
  if (!resp) return orv::errorf("handshake request: {}", resp.error());
  if (resp->status != 200) {
    return orv::Error::New(fmt::format("handshake {}: {}", resp->status, orv::TrimSpace(resp->body)));
  }
  auto decoded = DecodeHandshakeResponse(resp->body);
  if (!decoded) return orv::errorf("decode handshake: {}", decoded.error());
  return decoded;
}

}  // namespace zl
