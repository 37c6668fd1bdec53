// libFuzzer target for the decoders of the service's replies: every record the
// client reads from JSON, the handshake reply, the error body of a non-2xx
// reply and the time texts inside them.
// Properties: no crash or sanitizer report on any body; a failed decoding
// never copies a secret value of the body into its error text; a tunnel
// decodes the same alone and as the only element of a list; every decoded
// time writes back to a text that reads as the same time; the error of a
// non-2xx reply keeps its status and has a message unless the body is blank.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "core/api/client.h"
#include "core/api/records.h"
#include "core/api/time.h"
#include "core/runner/handshake.h"

namespace {

// The seeds carry this text inside their token, password and cookie values.
// Error texts of the decoders never contain it of their own accord; the one
// error that quotes a received value is the time reader's, which names the
// text of a time field, never of a secret one.
constexpr std::string_view kSecretMark = "SeCrEt";

template <class R>
void CheckError(const R& result) {
  if (result) return;
  std::string text = result.error().Text();
  if (text.empty()) std::abort();
  if (text.rfind("parsing time ", 0) == 0) return;
  if (text.find(kSecretMark) != std::string::npos) std::abort();
}

void CheckTime(const zl::Time& t) {
  std::string text = t.Format();
  auto back = zl::Time::Parse(text);
  if (!back) std::abort();
  if (!(*back == t) || back->OffsetMinutes() != t.OffsetMinutes()) std::abort();
  if (back->Format() != text) std::abort();
}

void CheckTime(const std::optional<zl::Time>& t) {
  if (t) CheckTime(*t);
}

void CheckTunnel(const zl::Tunnel& t) {
  CheckTime(t.ExpiresAt);
  CheckTime(t.ReleaseAfter);
  CheckTime(t.SuspendedAt);
  CheckTime(t.ReleasedAt);
}

bool SameTime(const std::optional<zl::Time>& a, const std::optional<zl::Time>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (*a == *b && a->OffsetMinutes() == b->OffsetMinutes());
}

bool SameTunnel(const zl::Tunnel& a, const zl::Tunnel& b) {
  return a.ID == b.ID && a.Name == b.Name && a.Type == b.Type && a.Subdomain == b.Subdomain &&
         a.RemotePort == b.RemotePort && a.PublicPort == b.PublicPort && a.LocalAddr == b.LocalAddr &&
         a.Status == b.Status && a.LeaseStatus == b.LeaseStatus &&
         SameTime(std::optional<zl::Time>(a.ExpiresAt), std::optional<zl::Time>(b.ExpiresAt)) &&
         SameTime(a.ReleaseAfter, b.ReleaseAfter) && SameTime(a.SuspendedAt, b.SuspendedAt) &&
         SameTime(a.ReleasedAt, b.ReleasedAt) && a.Runnable == b.Runnable && a.PublicURL == b.PublicURL &&
         a.CreatedAt == b.CreatedAt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);

  CheckError(zl::DecodeMe(body));
  CheckError(zl::DecodeToken(body));
  CheckError(zl::DecodeHandshakeResponse(body));

  auto manifest = zl::DecodeReleaseManifest(body);
  CheckError(manifest);

  auto beta = zl::DecodeBetaStatus(body);
  CheckError(beta);
  if (beta) CheckTime(beta->ExpiresAt);

  auto tunnel = zl::DecodeTunnel(body);
  CheckError(tunnel);
  if (tunnel) {
    CheckTunnel(*tunnel);
    // The JSON reader skips a byte order mark at the very start only, and
    // takes a NUL byte for the end of the text.
    std::string_view inner = body;
    if (inner.substr(0, 3) == "\xEF\xBB\xBF") inner.remove_prefix(3);
    inner = inner.substr(0, inner.find('\0'));
    auto alone = zl::DecodeTunnels("[" + std::string(inner) + "]");
    if (!alone || alone->size() != 1 || !SameTunnel(alone->front(), *tunnel)) std::abort();
  }
  auto tunnels = zl::DecodeTunnels(body);
  CheckError(tunnels);
  if (tunnels) {
    for (const auto& t : *tunnels) CheckTunnel(t);
  }

  // The body as the text of one time.
  auto t = zl::Time::Parse(body);
  if (t) CheckTime(*t);

  // The body as the reply to a failed request.
  const int status = 400 + static_cast<int>(size % 200);
  orv::Error err = zl::MakeAPIError(status, body);
  const auto* api = err.As<zl::APIError>();
  if (api == nullptr || api->Status != status) std::abort();
  if (api->Message.empty() != orv::TrimSpace(body).empty()) std::abort();
  return 0;
}
