// Records of the service's REST API, with their JSON forms.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/api/time.h"

namespace zl {

// Reply of GET /api/auth/me. The quota counts arrive as decimal texts.
struct Me {
  std::string ID;
  std::string Email;
  std::string Role;
  std::string Plan;
  std::string PlanName;
  std::string TunnelLimit;
  std::string TunnelUsed;
};

struct Tunnel {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Subdomain;                   // optional
  std::optional<std::int64_t> RemotePort;  // optional
  std::optional<std::int64_t> PublicPort;  // optional
  std::string LocalAddr;
  std::string Status;
  std::string LeaseStatus;
  Time ExpiresAt;                    // zero when absent
  std::optional<Time> ReleaseAfter;  // optional
  std::optional<Time> SuspendedAt;   // optional
  std::optional<Time> ReleasedAt;    // optional
  bool Runnable = false;
  std::string PublicURL;  // optional
  std::string CreatedAt;  // optional, kept as received
};

// Body of POST /api/tunnels.
struct CreateTunnelRequest {
  std::string Type;
  std::string Name;       // optional
  std::string Subdomain;  // optional
  std::string LocalAddr;
};

// Reply of POST /api/client-tokens. Plaintext is the desktop token itself.
struct Token {
  std::string ID;
  std::string Label;
  std::string Plaintext;
};

struct ReleaseArtifact {
  std::string URL;
  std::string SHA256;  // optional
};

struct ReleaseManifest {
  std::string Version;
  std::string Notes;      // optional
  std::string Published;  // optional
  std::map<std::string, ReleaseArtifact> Platforms;
};

// Access status of the account, derived from GET /api/beta.
struct Verification {
  std::string Status;
  std::string Provider;                // optional
  std::string IDNumberMasked;          // optional
  std::string RealNameMasked;          // optional
  std::string MobileMasked;            // optional
  std::vector<std::string> Providers;  // optional
  std::optional<bool> HasPaidOrder;    // optional
  std::string CertifyURL;              // optional
  std::string VerifiedAt;              // optional
  std::optional<Time> TrialExpiresAt;  // optional
};

// Reply of GET /api/beta.
struct BetaStatus {
  bool Suspended = false;
  std::optional<Time> ExpiresAt;
};

// JSON texts of the request bodies. Login and CreateToken keys are in
// alphabetical order; CreateTunnelRequest keys in declared order with the
// optional ones left out when empty.
std::string EncodeLoginBody(const std::string& email, const std::string& password);
std::string EncodeCreateTokenBody(const std::string& label);
std::string EncodeCreateTunnelRequest(const CreateTunnelRequest& req);

// Decoders of one JSON value. Unknown keys are ignored; an absent or null key
// leaves the field empty; a value of the wrong JSON type fails.
orv::Result<Me> DecodeMe(const std::string& body);
orv::Result<Tunnel> DecodeTunnel(const std::string& body);
orv::Result<std::vector<Tunnel>> DecodeTunnels(const std::string& body);
orv::Result<Token> DecodeToken(const std::string& body);
orv::Result<ReleaseManifest> DecodeReleaseManifest(const std::string& body);
orv::Result<BetaStatus> DecodeBetaStatus(const std::string& body);

}  // namespace zl
