/*
 * Checks the JSON side of the API client: the exact request bodies, which replies decode or fail,
 * and what may appear in error texts. The last test covers the escaping of path segments.
 */
#include "core/api/records.h"

#include <gtest/gtest.h>

#include "core/api/client.h"

namespace {

TEST(Records, RequestBodies) {
  EXPECT_EQ(zl::EncodeLoginBody("a@b.c", "p\"w\\"), R"({"email":"a@b.c","password":"p\"w\\"})");
  EXPECT_EQ(zl::EncodeCreateTokenBody("desktop-x"), R"({"label":"desktop-x"})");
  // Empty name and subdomain fields are left out of the body.
  EXPECT_EQ(zl::EncodeCreateTunnelRequest({"http", "", "", "127.0.0.1:80"}),
            R"({"type":"http","local_addr":"127.0.0.1:80"})");
  EXPECT_EQ(zl::EncodeCreateTunnelRequest({"http", "web", "shop", ":80"}),
            R"({"type":"http","name":"web","subdomain":"shop","local_addr":":80"})");
  // Invalid UTF-8 is replaced rather than failing the request.
  EXPECT_EQ(zl::EncodeCreateTokenBody("a\xff"), "{\"label\":\"a\xef\xbf\xbd\"}");
}

TEST(Records, DecodingRules) {
  // A null reads as an empty string and an unknown key is skipped. The limit is text, so "5" is
  // accepted here and the bare number 5 is rejected below.
  auto me = zl::DecodeMe(R"({"id":"u","email":null,"tunnel_limit":"5","unknown":[1]})");
  ASSERT_TRUE(me) << me.error().Text();
  EXPECT_EQ(me->Email, "");
  EXPECT_EQ(me->TunnelLimit, "5");

  for (const char* bad : {R"({"tunnel_limit":5})", R"({"tunnel_used":1.5})", R"([])", R"("x")", ""}) {
    EXPECT_FALSE(zl::DecodeMe(bad)) << bad;
  }
  EXPECT_FALSE(zl::DecodeTunnel(R"({"remote_port":"80"})"));
  EXPECT_FALSE(zl::DecodeTunnel(R"({"remote_port":1.5})"));
  EXPECT_FALSE(zl::DecodeTunnel(R"({"runnable":"yes"})"));
  EXPECT_FALSE(zl::DecodeTunnel(R"({"expires_at":"tomorrow"})"));
  // A null in place of the list means no tunnels, not an error.
  auto list = zl::DecodeTunnels("null");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST(Records, DecodeErrorsDoNotEchoTheReply) {
  struct Case {
    std::string body;
    std::string expected;  // the "; expected ..." tail the text keeps, if any
  };
  // The first body breaks off inside a string; the others hold a raw \x01, which JSON forbids in
  // strings, so parsing fails right after the secret. In the third the bad string is a key, and
  // there the parser's tail is kept, as it names just what was expected.
  const std::vector<Case> cases = {
      {R"({"id":"t","token":"dt-secret-value)", ""},
      // A secret that itself reads like the tail of the library's text.
      {"{\"token\":\"dt-'; expected dt-secret-value\x01\"}", ""},
      {"{\"dt-'; expected dt-secret-value\x01\":1}", "; expected string literal"},
      {"{\"token\":\"dt-'; expected '['dt-secret-value\x01\"}", ""},
  };
  for (const auto& c : cases) {
    auto tok = zl::DecodeToken(c.body);
    ASSERT_FALSE(tok) << c.body;
    std::string text = tok.error().Text();
    EXPECT_EQ(text.find("dt-"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_NE(text.find("parse error"), std::string::npos) << text;
    // Without a tail to keep, the word itself must be missing, since the second and fourth bodies
    // carry it inside the secret.
    if (c.expected.empty()) {
      EXPECT_EQ(text.find("expected"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    }
  }
}

TEST(Records, APIErrorMessage) {
  struct Case {
    std::string body;
    std::string message;
  };
  // A non-empty `error` string in an object becomes the message; otherwise the message is the body
  // without its outer white space. An empty body gives the text "418 ", with the space.
  const std::vector<Case> cases = {
      {R"({"error":"quota reached"})", "quota reached"},
      {R"({"error":""})", R"({"error":"")"
                          "}"},
      {"\n  plain text  \n", "plain text"},
      {"", ""},
      {R"(["error"])", R"(["error"])"},
  };
  for (const auto& c : cases) {
    auto err = zl::MakeAPIError(418, c.body);
    ASSERT_NE(err.As<zl::APIError>(), nullptr);
    EXPECT_EQ(err.As<zl::APIError>()->Message, c.message);
    EXPECT_EQ(err.Text(), "418 " + c.message);
  }
}

TEST(Records, PathSegments) {
  EXPECT_EQ(zl::EscapePathSegment("3f2a-BC_9.x~"), "3f2a-BC_9.x~");
  EXPECT_EQ(zl::EscapePathSegment("a/b?c#d"), "a%2Fb%3Fc%23d");
  // A segment of exactly one or two dots would be read as a step in the path, so its dots are
  // escaped; three dots have no such meaning.
  EXPECT_EQ(zl::EscapePathSegment("."), "%2E");
  EXPECT_EQ(zl::EscapePathSegment(".."), "%2E%2E");
  EXPECT_EQ(zl::EscapePathSegment("..."), "...");
  EXPECT_EQ(zl::EscapePathSegment("\xc3\xa9 %"), "%C3%A9%20%25");
}

}  // namespace
