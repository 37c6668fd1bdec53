/*
 * Converts between the API records and their JSON texts. The encoders build a JSON object and dump
 * it; the decoders hand json::Decode a function that fills a default-built record, and Decode
 * turns whatever that function throws into an error. One bad field therefore fails the whole
 * reply, even a long tunnel list. The key strings are the contract with the service and must match
 * it exactly.
 */
#include "core/api/records.h"

#include "core/api/json_decode.h"

namespace zl {
namespace {

using json::Json;

// Serves both the single and the list decoder. "created_at" is read as plain text, so an odd
// format there does not fail the record, while a malformed "expires_at" does.
void FillTunnel(const Json& v, Tunnel& t) {
  json::RequireObject(v, "Tunnel");
  json::ReadString(v, "id", t.ID);
  json::ReadString(v, "name", t.Name);
  json::ReadString(v, "type", t.Type);
  json::ReadString(v, "subdomain", t.Subdomain);
  json::ReadInt(v, "remote_port", t.RemotePort);
  json::ReadInt(v, "public_port", t.PublicPort);
  json::ReadString(v, "local_addr", t.LocalAddr);
  json::ReadString(v, "status", t.Status);
  json::ReadString(v, "lease_status", t.LeaseStatus);
  json::ReadTime(v, "expires_at", t.ExpiresAt);
  json::ReadTime(v, "release_after", t.ReleaseAfter);
  json::ReadTime(v, "suspended_at", t.SuspendedAt);
  json::ReadTime(v, "released_at", t.ReleasedAt);
  json::ReadBool(v, "runnable", t.Runnable);
  json::ReadString(v, "public_url", t.PublicURL);
  json::ReadString(v, "created_at", t.CreatedAt);
}

// By default dump throws on invalid UTF-8. The encoders return a plain string and run outside
// Decode, so bad bytes are replaced with U+FFFD instead. The indent of -1 keeps the text on one
// line.
std::string Dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string Dump(const nlohmann::ordered_json& v) {
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string EncodeLoginBody(const std::string& email, const std::string& password) {
  Json v = Json::object();  // sorted keys
  v["email"] = email;
  v["password"] = password;
  return Dump(v);
}

std::string EncodeCreateTokenBody(const std::string& label) {
  Json v = Json::object();
  v["label"] = label;
  return Dump(v);
}

// The ordered type keeps insertion order, so the order of these assignments is the order sent.
// With only type "T" and address "A" set, the result is {"type":"T","local_addr":"A"}; the address
// is written even when empty.
std::string EncodeCreateTunnelRequest(const CreateTunnelRequest& req) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["type"] = req.Type;
  if (!req.Name.empty()) v["name"] = req.Name;
  if (!req.Subdomain.empty()) v["subdomain"] = req.Subdomain;
  v["local_addr"] = req.LocalAddr;
  return Dump(v);
}

orv::Result<Me> DecodeMe(const std::string& body) {
  return json::Decode<Me>(body, [](const Json& v, Me& m) {
    json::RequireObject(v, "Me");
    json::ReadString(v, "id", m.ID);
    json::ReadString(v, "email", m.Email);
    json::ReadString(v, "role", m.Role);
    json::ReadString(v, "plan", m.Plan);
    json::ReadString(v, "plan_name", m.PlanName);
    // The counts must arrive quoted: a bare number here fails the whole decoding.
    json::ReadString(v, "tunnel_limit", m.TunnelLimit);
    json::ReadString(v, "tunnel_used", m.TunnelUsed);
  });
}

orv::Result<Tunnel> DecodeTunnel(const std::string& body) { return json::Decode<Tunnel>(body, FillTunnel); }

orv::Result<std::vector<Tunnel>> DecodeTunnels(const std::string& body) {
  return json::Decode<std::vector<Tunnel>>(body, [](const Json& v, std::vector<Tunnel>& out) {
    // A null body means no tunnels and gives an empty list, not an error.
    if (v.is_null()) return;
    if (!v.is_array())
      throw json::DecodeFailure{"json: cannot unmarshal " + std::string(v.type_name()) + " into []Tunnel"};
    for (const auto& e : v) {
      Tunnel t;
      // A null element still adds a default Tunnel, so [null, {"id":"a"}] gives two entries, the
      // first with an empty ID.
      if (!e.is_null()) FillTunnel(e, t);
      out.push_back(std::move(t));
    }
  });
}

orv::Result<Token> DecodeToken(const std::string& body) {
  return json::Decode<Token>(body, [](const Json& v, Token& t) {
    json::RequireObject(v, "Token");
    json::ReadString(v, "id", t.ID);
    json::ReadString(v, "label", t.Label);
    json::ReadString(v, "token", t.Plaintext);
  });
}

orv::Result<ReleaseManifest> DecodeReleaseManifest(const std::string& body) {
  return json::Decode<ReleaseManifest>(body, [](const Json& v, ReleaseManifest& r) {
    json::RequireObject(v, "ReleaseManifest");
    json::ReadString(v, "version", r.Version);
    json::ReadString(v, "notes", r.Notes);
    json::ReadString(v, "published_at", r.Published);
    // Platforms is an object of objects, which none of the field readers handles, so it is walked
    // by hand. The early return below leaves the whole function, so a field read after this block
    // would be skipped whenever "platforms" is absent.
    auto it = v.find("platforms");
    if (it == v.end() || it->is_null()) return;
    if (!it->is_object()) {
      throw json::DecodeFailure{"json: cannot unmarshal " + std::string(it->type_name()) +
                                " into field \"platforms\" of type map[string]ReleaseArtifact"};
    }
    for (auto p = it->begin(); p != it->end(); ++p) {
      ReleaseArtifact a;
      // A null platform keeps its key in the map, with empty URL and SHA256.
      if (!p->is_null()) {
        json::RequireObject(*p, "ReleaseArtifact");
        json::ReadString(*p, "url", a.URL);
        json::ReadString(*p, "sha256", a.SHA256);
      }
      r.Platforms[p.key()] = a;
    }
  });
}

// An empty object decodes to not suspended and no expiry, which Client::VerificationStatus reports
// as "verified".
orv::Result<BetaStatus> DecodeBetaStatus(const std::string& body) {
  return json::Decode<BetaStatus>(body, [](const Json& v, BetaStatus& b) {
    json::RequireObject(v, "beta status");
    json::ReadBool(v, "suspended", b.Suspended);
    json::ReadTime(v, "expires_at", b.ExpiresAt);
  });
}

}  // namespace zl
