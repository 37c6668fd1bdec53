// REST client of the service: one HTTPS session (an in-memory cookie jar of
// its own) with the service origin. Safe to use from several threads at once.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/api/records.h"
#include "core/api/transport.h"

namespace zl {

// A non-2xx reply of the service. Callers find it anywhere in an error chain
// with `err.As<APIError>()` and branch on Status.
class APIError : public orv::ErrorInfo {
 public:
  APIError(int status, std::string message) : Status(status), Message(std::move(message)) {}
  std::string Text() const override;

  int Status;
  std::string Message;
};

// Builds the APIError of a non-2xx reply: the body's JSON "error" text when
// it is a non-empty string, otherwise the whole body trimmed; either cut to
// its first kMaxAPIErrorMessage bytes (and "…") when longer.
inline constexpr std::size_t kMaxAPIErrorMessage = 512;
orv::Error MakeAPIError(int status, const std::string& body);

// The ID as one path segment: every byte outside letters, digits and
// "-._~" percent-encoded ("." and ".." too, so they cannot climb the path).
std::string EscapePathSegment(const std::string& id);

class Client {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{30000};

  // `baseURL` is the service origin (trailing "/" removed); `caFile` a PEM file
  // of trusted CAs, empty for the system's roots; `timeout` bounds each exchange.
  explicit Client(std::string baseURL, std::string caFile = "", std::chrono::milliseconds timeout = kDefaultTimeout);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& BaseURL() const { return baseURL_; }

  orv::Error Login(const orv::Context& ctx, const std::string& email, const std::string& password) const;
  orv::Error Logout(const orv::Context& ctx) const;
  orv::Result<Me> CurrentUser(const orv::Context& ctx) const;
  orv::Result<Token> CreateToken(const orv::Context& ctx, const std::string& label) const;
  orv::Error DeleteToken(const orv::Context& ctx, const std::string& id) const;
  orv::Result<std::vector<Tunnel>> ListTunnels(const orv::Context& ctx) const;
  orv::Result<Tunnel> CreateTunnel(const orv::Context& ctx, const std::string& type, const std::string& name,
                                   const std::string& subdomain, const std::string& localAddr) const;
  orv::Error DeleteTunnel(const orv::Context& ctx, const std::string& id) const;
  orv::Result<Verification> VerificationStatus(const orv::Context& ctx) const;
  orv::Result<ReleaseManifest> LatestRelease(const orv::Context& ctx) const;

 private:
  // One exchange: the reply body of a 2xx reply, an APIError for any other
  // status, "METHOD /path: cause" for a transport failure.
  orv::Result<std::string> exchange(const orv::Context& ctx, const char* method, const std::string& path,
                                    const std::optional<std::string>& body) const;

  std::string baseURL_;
  std::string caFile_;
  std::chrono::milliseconds timeout_;
  http::CookieJar jar_;
};

}  // namespace zl
