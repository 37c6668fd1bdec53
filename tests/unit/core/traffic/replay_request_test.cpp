// The bytes a replay sends, and the requests it refuses to send.
#include <gtest/gtest.h>

#include "core/traffic/redact.h"
#include "core/traffic/replay.h"
#include "support/traffic_capture.h"

namespace zl::traffic {
namespace {

using zl::testsupport::CaptureExchange;

constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

TEST(ReplayRequest, Framing) {
  struct Case {
    std::string_view name;
    std::string_view captured;
    // A field left unset keeps what was captured; a set one replaces it, and a header list
    // replaces the captured list as a whole.
    ReplayChanges changes;
    std::string_view want;
  };
  const Case cases[] = {
      {"as captured",
       "POST /hooks/order?src=shop HTTP/1.1\r\nHost: storefront.zephlane.test\r\nX-Signature: abc\r\n"
       "content-length: 11\r\nConnection: keep-alive\r\n\r\n{\"id\":4711}",
       {},
       "POST /hooks/order?src=shop HTTP/1.1\r\nHost: storefront.zephlane.test\r\nX-Signature: abc\r\n"
       "content-length: 11\r\nConnection: keep-alive\r\n\r\n{\"id\":4711}"},
      {"HTTP/1.0 without a body", "GET / HTTP/1.0\r\nHost: a\r\n\r\n", {}, "GET / HTTP/1.0\r\nHost: a\r\n\r\n"},
      {"changed body: the length follows it in place",
       "POST /h HTTP/1.1\r\nContent-Length: 2\r\nHost: a\r\n\r\nab",
       {.body = "abcdef"},
       "POST /h HTTP/1.1\r\nContent-Length: 6\r\nHost: a\r\n\r\nabcdef"},
      {"second Content-Length dropped",
       "POST /h HTTP/1.1\r\nContent-Length: 2\r\nHost: a\r\nContent-Length: 2\r\n\r\nab",
       {},
       "POST /h HTTP/1.1\r\nContent-Length: 2\r\nHost: a\r\n\r\nab"},
      {"body added to a request without one",
       "GET /x HTTP/1.1\r\nHost: a\r\n\r\n",
       {.method = "PUT", .target = "/y?z=1", .body = "hi"},
       "PUT /y?z=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi"},
      {"changed headers replace the list",
       "POST /h HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nab",
       {.headers = std::vector<Header>{{"host", "b"}, {"X-New", "1"}}},
       "POST /h HTTP/1.1\r\nhost: b\r\nX-New: 1\r\nContent-Length: 2\r\n\r\nab"},
      {"chunked: one chunk and the trailers",
       "POST /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nX-Sum: 99\r\n\r\n",
       {},
       "POST /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\nX-Sum: 99\r\n\r\n"},
      {"chunked with a Content-Length: the length goes",
       "POST /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {.headers = std::vector<Header>{{"Content-Length", "4"}, {"Transfer-Encoding", "gzip, chunked"}},
        .body = std::string(20, 'z')},
       "POST /up HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n14\r\nzzzzzzzzzzzzzzzzzzzz\r\n0\r\n\r\n"},
      {"cut body replaced by a whole one",
       "POST /h HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789",
       {.body = "x"},
       "POST /h HTTP/1.1\r\nContent-Length: 1\r\n\r\nx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's name picks the capture limit: a name starting with "cut" gets 8 bytes, so its
    // 10-byte body is stored incomplete. Renaming that row changes what it tests.
    const bool cut = c.name.starts_with("cut");
    auto ex = CaptureExchange(c.captured, kOk, /*maxBodyCapture=*/cut ? 8 : 1024);
    ASSERT_TRUE(ex);
    if (cut) {
      // Makes sure the row really starts from a cut body; with a whole one it would pass without
      // showing that a new body lifts the refusal.
      ASSERT_TRUE(ex->request.bodyTruncated);
    }
    auto got = replayRequestBytes(*ex, c.changes);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

// Every row must end in an error with exactly the given text. Header, parameter and method names
// are quoted in it, while header values and the target are not, because those can carry
// credentials or line breaks.
TEST(ReplayRequest, Refusals) {
  struct Case {
    std::string_view name;
    std::string_view captured;
    // True sends the exchange through redactExchange first, so that the replay sees the mask in
    // place of the value.
    bool masked;
    // An empty target is not the same as an unset one: the row with .target = "" is refused, while
    // rows that leave it out use the captured target.
    ReplayChanges changes;
    std::string_view want;
  };
  // The rows spell this text out again in their literals; keep them identical, or the leak check
  // below no longer looks for the right value.
  const std::string_view secret = "s3cr3t-value";
  const Case cases[] = {
      {"cut body",
       "POST /h HTTP/1.1\r\nContent-Length: 12\r\n\r\n012345678901",
       false,
       {},
       "the captured body was cut at 8 bytes; replay needs the whole body"},
      {"masked header",
       "GET / HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer s3cr3t-value\r\n\r\n",
       true,
       {},
       "the request holds a masked credential (header \"Authorization\"); replay needs the captured value"},
      {"masked parameter",
       "GET /cb?code=1&access_token=s3cr3t-value HTTP/1.1\r\nHost: a\r\n\r\n",
       true,
       {},
       "the request holds a masked credential (parameter \"access_token\"); replay needs the captured value"},
      {"masked trailer",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nCookie: s3cr3t-value\r\n\r\n",
       true,
       {},
       "the request holds a masked credential (trailer \"Cookie\"); replay needs the captured value"},
      {"method with a space", "GET / HTTP/1.1\r\n\r\n", false, ReplayChanges{.method = "GET /admin"},
       "the method \"GET /admin\" is not a valid HTTP method"},
      {"target with a line break", "GET / HTTP/1.1\r\n\r\n", false,
       ReplayChanges{.target = "/a HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET /b"},
       "the request target is empty or holds a space or control character"},
      {"empty target", "GET / HTTP/1.1\r\n\r\n", false, ReplayChanges{.target = ""},
       "the request target is empty or holds a space or control character"},
      {"header name with a colon", "GET / HTTP/1.1\r\n\r\n", false,
       ReplayChanges{.headers = std::vector<Header>{{"X-A: b", "c"}}}, "the header name \"X-A: b\" is not valid"},
      {"header value with a line break", "GET / HTTP/1.1\r\n\r\n", false,
       ReplayChanges{.headers = std::vector<Header>{{"Authorization", "s3cr3t-value\r\nX-Injected: 1"}}},
       "the value of header \"Authorization\" holds a line break or NUL"},
      {"masked value typed into a change", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", false,
       ReplayChanges{.headers = std::vector<Header>{{"Cookie", std::string(kRedacted)}}},
       "the request holds a masked credential (header \"Cookie\"); replay needs the captured value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the first row's 12-byte body exceeds the 8 bytes; the other bodies are empty or one
    // byte long, so they are never refused for being cut.
    auto ex = CaptureExchange(c.captured, kOk, /*maxBodyCapture=*/8);
    ASSERT_TRUE(ex);
    const Exchange given = c.masked ? redactExchange(*ex) : *ex;
    // The mask is looked for after the changes are applied. The last row shows it: its capture was
    // never masked, yet a Cookie header holding kRedacted in the changes is refused just the same.
    auto got = replayRequestBytes(given, c.changes);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.want);
    // An error text may be shown or logged, so it must not repeat the credential, even where the
    // refused header value itself contains it.
    EXPECT_EQ(got.error().Text().find(secret), std::string::npos);
    // The same exchange as captured (not masked) is sent.
    if (c.masked) {
      // The counterpart to the refusal: the same capture and changes without masking must succeed
      // and carry the secret, which proves that the mask alone caused the error.
      auto plain = replayRequestBytes(*ex, c.changes);
      ASSERT_TRUE(plain.ok()) << plain.error().Text();
      EXPECT_NE(plain->find(secret), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace zl::traffic
