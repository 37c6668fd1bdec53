/*
 * Checks the sentence shown for a failed sign-in and the test whether a local address has the form
 * host:port. Both are tables of inputs with exact results. The sign-in errors appear bare and
 * wrapped in context, because the rule has to find the HTTP status below added text.
 */
#include "core/rules/texts.h"

#include <gtest/gtest.h>

#include <string>

#include "core/api/client.h"

namespace {

TEST(SignInFailureText, EachOutcomeHasItsText) {
  struct Case {
    orv::Error err;
    std::string want;
  };
  // The status decides, not the server's message: 401 gives the same sentence with three different
  // messages. The token step is recognised by its context and gets a sentence saying that the
  // sign-in itself worked. Other errors keep their own text, with the context in front.
  const Case cases[] = {
      {orv::Error::Make<zl::APIError>(401, "invalid credentials"), "Incorrect email or password."},
      {orv::Error::Make<zl::APIError>(401, "nope"), "Incorrect email or password."},
      {orv::errorf("POST /api/auth/login: {}", orv::Error::Make<zl::APIError>(401, "")),
       "Incorrect email or password."},
      {orv::Error::Make<zl::APIError>(403, "verify first"),
       "Verify your email first. Check your inbox for the verification link."},
      {orv::errorf("sign in: {}", orv::Error::Make<zl::APIError>(403, "x")),
       "Verify your email first. Check your inbox for the verification link."},
      {orv::errorf("mint desktop token: {}", orv::Error::Make<zl::APIError>(500, "boom")),
       "Signed in, but could not create desktop token: mint desktop token: 500 boom"},
      {orv::errorf("load account quota: {}", orv::Error::New("timeout")), "load account quota: timeout"},
      {orv::errorf("load account quota: {}", orv::Error::Make<zl::APIError>(500, "db down")),
       "load account quota: 500 db down"},
      {orv::Error::Make<zl::APIError>(500, "down"), "500 down"},
      {orv::Error::New("dial tcp 127.0.0.1:1: connection refused"), "dial tcp 127.0.0.1:1: connection refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(zl::humanLoginErr(c.err), c.want) << c.err.Text();
}

TEST(LocalAddressCheck, HostColonPort) {
  struct Case {
    const char* addr;
    bool ok;
  };
  // An address with more than one colon needs brackets, since ::1:80 does not show where the host
  // ends. The port is not checked to be a number, so an accepted address can still fail when it is
  // used.
  const Case cases[] = {
      // Accepted: a colon with the port after it; host and port may be empty.
      {"127.0.0.1:3000", true},
      {":3000", true},
      {"127.0.0.1:", true},
      {":", true},
      {"[::1]:8080", true},
      {"[]:80", true},
      {"localhost:abc", true},
      // Refused.
      {"", false},
      {"localhost", false},
      {"::1", false},
      {"::1:80", false},
      {"::1:8080", false},
      {"a:b:3000", false},
      {"a:b:c", false},
      {"[::1]", false},
      {"[::1]80", false},
      {"[::1:80", false},
      {"[::1:8080", false},
      {"::1]:8080", false},
      {"[[::1]]:80", false},
      {"[::1]:8[0", false},
      {"h[x]:80", false},
      {"a[b]:80", false},
      {"host:80]", false},
  };
  // The quotes keep the empty address visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(zl::validLocalAddr(c.addr), c.ok) << '"' << c.addr << '"';
}

}  // namespace
