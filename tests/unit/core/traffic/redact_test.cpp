// Credential masking of captured traffic.
#include "core/traffic/redact.h"

#include <gtest/gtest.h>

namespace zl::traffic {
namespace {

// Shared by the header and parameter tables; the name is printed in quotes on failure so that
// empty names and trailing spaces show.
struct NameCase {
  std::string_view name;
  bool credential;
};

TEST(Redact, CredentialHeaders) {
  // The whole name has to match, with case ignored. "X-Authorization" and "Cookie2" only contain a
  // known name and stay visible, and "Set-Cookie " shows that spaces are not trimmed.
  const NameCase cases[] = {
      {"Authorization", true},    {"authorization", true}, {"PROXY-AUTHORIZATION", true},
      {"Cookie", true},           {"set-cookie", true},    {"Cookie2", false},
      {"X-Authorization", false}, {"Content-Type", false}, {"", false},
      {"Set-Cookie ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isCredentialHeader(c.name), c.credential) << "'" << c.name << "'";
}

TEST(Redact, CredentialParams) {
  // A sensitive word may have anything in front of it, even without a separator, so "monkey"
  // counts because of "key". Shortened forms such as "tok" or "passwd" do not.
  const NameCase cases[] = {
      {"token", true},         {"access_token", true}, {"api_key", true},      {"KEY", true},
      {"client_secret", true}, {"Password", true},     {"new_password", true}, {"monkey", true},
      {"page", false},         {"q", false},           {"passwd", false},      {"", false},
      {"tok", false},          {"secre", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isCredentialParam(c.name), c.credential) << "'" << c.name << "'";
}

TEST(Redact, Targets) {
  struct Case {
    std::string_view target;
    std::string_view want;
  };
  // A value runs from the first '=' after its name to the next '&', '#' or the end, so "key=1=2"
  // loses all of "1=2". An empty value is masked too, a name without '=' stays as it is, and
  // nothing after '#' is touched.
  const Case cases[] = {
      {"/", "/"},
      {"/hook", "/hook"},
      {"/hook?", "/hook?"},
      {"/hook?a=1&b=2", "/hook?a=1&b=2"},
      {"/hook?token=abc", "/hook?token=<redacted>"},
      {"/hook?a=1&api_key=s3cr3t&b=2", "/hook?a=1&api_key=<redacted>&b=2"},
      {"/hook?token=&x=1", "/hook?token=<redacted>&x=1"},
      {"/hook?token", "/hook?token"},
      {"/hook?Password=p%40ss#frag?token=x", "/hook?Password=<redacted>#frag?token=x"},
      {"/a?x=1&&secret=y&", "/a?x=1&&secret=<redacted>&"},
      {"/a?key=1=2", "/a?key=<redacted>"},
      {"*", "*"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactTarget(c.target), c.want) << c.target;
  EXPECT_EQ(redactTarget("/h?token=abc", "***"), "/h?token=***");
}

TEST(Redact, ExchangeMasksHeadersTrailersAndTargetButNotBodies) {
  Exchange e;
  e.target = "/cb?access_token=t0k&n=1";
  e.request.headers = {{"Host", "a.test"}, {"authorization", "Bearer t0k"}, {"Cookie", "sid=1"}};
  e.request.trailers = {{"Proxy-Authorization", "Basic eDp5"}};
  // Looks like a credential header on purpose: bodies must pass through unread.
  e.request.body = "authorization: kept";
  e.response.headers = {{"Set-Cookie", "sid=2; HttpOnly"}, {"Content-Length", "0"}};

  const Exchange r = redactExchange(e);
  EXPECT_EQ(r.target, "/cb?access_token=<redacted>&n=1");
  // Names, their spelling and their order survive; the value goes whole, including the "Bearer"
  // scheme.
  const std::vector<Header> reqWant = {{"Host", "a.test"}, {"authorization", "<redacted>"}, {"Cookie", "<redacted>"}};
  EXPECT_EQ(r.request.headers, reqWant);
  EXPECT_EQ(r.request.trailers, (std::vector<Header>{{"Proxy-Authorization", "<redacted>"}}));
  EXPECT_EQ(r.request.body, "authorization: kept");
  const std::vector<Header> respWant = {{"Set-Cookie", "<redacted>"}, {"Content-Length", "0"}};
  EXPECT_EQ(r.response.headers, respWant);
  // The original is untouched.
  EXPECT_EQ(e.request.headers[1].value, "Bearer t0k");
}

}  // namespace
}  // namespace zl::traffic
