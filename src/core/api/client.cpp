/*
 * Performs each call to the service as one HTTP request and turns the reply into a record or an
 * error. The public methods only choose the method, path and body; exchange adds what the requests
 * have in common and sorts the outcome by status. Then passes a successful body on to the decoder.
 * All calls on one Client share its cookie jar, base URL and timeout.
 */
#include "core/api/client.h"

#include <fmt/format.h>

#include "base/text.h"
#include "core/api/json_decode.h"

namespace zl {
namespace {

std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A failed exchange is passed on unchanged and the decoder is not run, so callers can still find
// the APIError and its Status.
template <class T>
orv::Result<T> Then(orv::Result<std::string> body, orv::Result<T> (*decode)(const std::string&)) {
  if (!body) return body.error();
  return decode(*body);
}

}  // namespace

std::string APIError::Text() const { return fmt::format("{} {}", Status, Message); }

orv::Error MakeAPIError(int status, const std::string& body) {
  std::string message;
  // Invalid JSON, a value that is not an object, and an "error" that is missing, empty or not a
  // string all leave `message` empty, which selects the trimmed body below.
  try {
    auto v = nlohmann::json::parse(body);
    if (v.is_object()) {
      auto it = v.find("error");
      if (it != v.end() && it->is_string()) message = it->get<std::string>();
    }
  } catch (const nlohmann::json::exception&) {
    // not JSON: the raw body is the message
  }
  if (message.empty()) message = std::string(orv::TrimSpace(body));
  if (message.size() > kMaxAPIErrorMessage) {
    // A whole error page is no message: keep its start, cut at a character boundary.
    std::size_t cut = kMaxAPIErrorMessage;
    while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
    message.resize(cut);
    message += "…";
  }
  return orv::Error::Make<APIError>(status, std::move(message));
}

std::string EscapePathSegment(const std::string& id) {
  auto unreserved = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
  };
  // Dots count as unreserved in the loop below, so these two IDs would pass through it unchanged
  // and act as path steps.
  if (id == "." || id == "..") return id == "." ? "%2E" : "%2E%2E";
  std::string out;
  out.reserve(id.size());
  // The loop variable must be unsigned so that each byte formats as two hex digits: "a/é" becomes
  // "a%2F%C3%A9".
  for (unsigned char c : id) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The paths passed to exchange start with "/", so a slash left on the base would be doubled. The
// trimmed text also serves as the Origin header.
Client::Client(std::string baseURL, std::string caFile, std::chrono::milliseconds timeout)
    : baseURL_(TrimTrailingSlashes(std::move(baseURL))), caFile_(std::move(caFile)), timeout_(timeout) {}

// A transport failure is wrapped with method and path and has no status; a reply outside 200 to
// 299, a 3xx included, becomes an APIError. The content type is sent only with a body, so Logout's
// POST goes without one.
orv::Result<std::string> Client::exchange(const orv::Context& ctx, const char* method, const std::string& path,
                                          const std::optional<std::string>& body) const {
  http::Request req;
  req.method = method;
  req.url = baseURL_ + path;
  req.headers.push_back("Origin: " + baseURL_);
  if (body) req.headers.emplace_back("Content-Type: application/json");
  req.body = body;
  req.caFile = caFile_;
  req.timeout = timeout_;
  req.jar = &jar_;
  auto resp = http::Perform(ctx, req);
  if (!resp) return orv::errorf("{} {}: {}", method, path, resp.error());
  if (resp->status >= 200 && resp->status <= 299) return std::move(resp->body);
  return MakeAPIError(static_cast<int>(resp->status), resp->body);
}

// Only the outcome counts here: the body of a successful reply is not decoded.
orv::Error Client::Login(const orv::Context& ctx, const std::string& email, const std::string& password) const {
  return exchange(ctx, "POST", "/api/auth/login", EncodeLoginBody(email, password)).error();
}

orv::Error Client::Logout(const orv::Context& ctx) const {
  return exchange(ctx, "POST", "/api/auth/logout", std::nullopt).error();
}

orv::Result<Me> Client::CurrentUser(const orv::Context& ctx) const {
  return Then(exchange(ctx, "GET", "/api/auth/me", std::nullopt), &DecodeMe);
}

orv::Result<Token> Client::CreateToken(const orv::Context& ctx, const std::string& label) const {
  return Then(exchange(ctx, "POST", "/api/client-tokens", EncodeCreateTokenBody(label)), &DecodeToken);
}

orv::Error Client::DeleteToken(const orv::Context& ctx, const std::string& id) const {
  // The ID is spliced into the path, where an unescaped "/" or "?" would change which resource is
  // addressed.
  return exchange(ctx, "DELETE", "/api/client-tokens/" + EscapePathSegment(id), std::nullopt).error();
}

orv::Result<std::vector<Tunnel>> Client::ListTunnels(const orv::Context& ctx) const {
  return Then(exchange(ctx, "GET", "/api/tunnels", std::nullopt), &DecodeTunnels);
}

orv::Result<Tunnel> Client::CreateTunnel(const orv::Context& ctx, const std::string& type, const std::string& name,
                                         const std::string& subdomain, const std::string& localAddr) const {
  CreateTunnelRequest req{type, name, subdomain, localAddr};
  return Then(exchange(ctx, "POST", "/api/tunnels", EncodeCreateTunnelRequest(req)), &DecodeTunnel);
}

orv::Error Client::DeleteTunnel(const orv::Context& ctx, const std::string& id) const {
  return exchange(ctx, "DELETE", "/api/tunnels/" + EscapePathSegment(id), std::nullopt).error();
}

// Suspension is tested first and so hides an expiry. The expiry is compared with this machine's
// clock, and a time equal to now already counts as expired, because After must hold for the trial
// to go on. Without an expiry the status is "verified".
orv::Result<Verification> Client::VerificationStatus(const orv::Context& ctx) const {
  auto beta = Then(exchange(ctx, "GET", "/api/beta", std::nullopt), &DecodeBetaStatus);
  if (!beta) return beta.error();
  Verification v;
  if (beta->Suspended) {
    v.Status = "suspended";
  } else if (beta->ExpiresAt && !beta->ExpiresAt->After(Time::Now())) {
    v.Status = "expired";
  } else {
    v.Status = "verified";
  }
  v.Provider = "email";
  v.TrialExpiresAt = beta->ExpiresAt;
  return v;
}

orv::Result<ReleaseManifest> Client::LatestRelease(const orv::Context& ctx) const {
  return Then(exchange(ctx, "GET", "/api/client/updates", std::nullopt), &DecodeReleaseManifest);
}

}  // namespace zl
