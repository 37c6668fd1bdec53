// "Copy as curl" command texts.
#include "core/traffic/curl.h"

#include <gtest/gtest.h>

#include "support/traffic_capture.h"

namespace zl::traffic {
namespace {

using zl::testsupport::CaptureExchange;

// Turns raw HTTP requests into captured exchanges and compares the curl command built from each
// with an exact expected string. The helper derives Content-Length from the body's byte count, so
// a row cannot disagree with its own header. Each row yields two commands, first with default
// options, then with credentials included. The quoting that those commands rely on is also checked
// directly.
std::string withBody(std::string head, std::string_view body) {
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

TEST(Curl, Commands) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    std::string request;
    // Capture limit in bytes. A body longer than this is stored cut, as in the row that keeps 8 of
    // 20 bytes, and the command then carries a shell comment in place of the data.
    std::size_t maxBody;
    std::string masked;
    std::string plain;  // empty: the same as masked
  };
  // The URL comes from the origin argument, so a request's Host is dropped, as are Content-Length,
  // Connection and Keep-Alive. A plain POST needs no -X because --data-binary already implies it,
  // while GET with a body does. In the binary row NUL becomes \000, % becomes %% and 0xff becomes
  // \377, which printf turns back into the same bytes.
  const Case cases[] = {
      {"GET with credentials",
       "GET /orders?page=2&api_key=K123 HTTP/1.1\r\nHost: storefront.zephlane.test\r\nAccept: application/json\r\n"
       "Authorization: Bearer tok'en\r\nCookie: sid=1\r\nConnection: keep-alive\r\n\r\n",
       1024,
       "curl 'https://storefront.zephlane.test/orders?page=2&api_key=<redacted>' -H 'Accept: application/json' "
       "-H 'Authorization: <redacted>' -H 'Cookie: <redacted>'",
       "curl 'https://storefront.zephlane.test/orders?page=2&api_key=K123' -H 'Accept: application/json' "
       "-H 'Authorization: Bearer tok'\\''en' -H 'Cookie: sid=1'"},
      {"JSON POST with a quote",
       withBody("POST /hooks HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n", R"({"msg":"it's ok"})"), 1024,
       R"(curl 'https://storefront.zephlane.test/hooks' -H 'Content-Type: application/json' )"
       R"(--data-binary '{"msg":"it'\''s ok"}')",
       ""},
      {"binary PUT",
       withBody("PUT /blob HTTP/1.1\r\nContent-Type: application/octet-stream\r\n", "a\0b%c\\d\xff\r\n'"s), 1024,
       R"(printf 'a\000b%%c\\d\377\015\012'\''' | curl -X PUT 'https://storefront.zephlane.test/blob' )"
       R"(-H 'Content-Type: application/octet-stream' --data-binary @-)",
       ""},
      {"HEAD", "HEAD /health HTTP/1.1\r\nHost: h\r\n\r\n", 1024,
       "curl --head 'https://storefront.zephlane.test/health'", ""},
      {"patterns, dot segments, empty value, HTTP/1.0", "GET /a/../b?ids[]=1 HTTP/1.0\r\nX-Empty: \r\n\r\n", 1024,
       "curl --http1.0 -g --path-as-is 'https://storefront.zephlane.test/a/../b?ids[]=1' -H 'X-Empty;'", ""},
      {"cut body",
       withBody("POST /big HTTP/1.1\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5\r\n", std::string(20, 'x')), 8,
       "curl -X POST 'https://storefront.zephlane.test/big' -H 'Content-Type: text/plain' "
       "# the request body was cut at 8 of 20 bytes when captured and is left out",
       ""},
      {"DELETE with a body and no type", withBody("DELETE /items/7 HTTP/1.1\r\n", "force"), 1024,
       "curl -X DELETE 'https://storefront.zephlane.test/items/7' -H 'Content-Type:' --data-binary 'force'", ""},
      {"GET with a body", withBody("GET /search HTTP/1.1\r\nContent-Type: text/plain\r\n", "line 1\nline\t2"), 1024,
       "curl -X GET 'https://storefront.zephlane.test/search' -H 'Content-Type: text/plain' "
       "--data-binary 'line 1\nline\t2'",
       ""},
      {"server-wide OPTIONS", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", 1024,
       "curl -X OPTIONS --request-target '*' 'https://storefront.zephlane.test/'", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ex = CaptureExchange(c.request, "HTTP/1.1 204 No Content\r\n\r\n", c.maxBody);
    ASSERT_TRUE(ex);
    EXPECT_EQ(curlCommand(*ex, "https://storefront.zephlane.test"), c.masked);
    // The origin now ends in a slash, yet the expected URLs stay the same, so joining it to the
    // target must not double the slash.
    EXPECT_EQ(curlCommand(*ex, "https://storefront.zephlane.test/", {.includeCredentials = true}),
              c.plain.empty() ? c.masked : c.plain);
  }
}

TEST(Curl, ShellQuote) {
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(shellQuote("a b"), "'a b'");
  EXPECT_EQ(shellQuote("it's"), R"('it'\''s')");
  // Each inner quote closes the string, adds an escaped quote and reopens it. Two of them between
  // the outer pair give this run.
  EXPECT_EQ(shellQuote("''"), R"(''\'''\''')");
  EXPECT_EQ(shellQuote("$HOME `x` \\ \"q\""), "'$HOME `x` \\ \"q\"'");
}

}  // namespace
}  // namespace zl::traffic
