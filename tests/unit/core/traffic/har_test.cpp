// HAR 1.2 export, read back as JSON.
#include "core/traffic/har.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/traffic_capture.h"

namespace zl::traffic {
namespace {

using nlohmann::json;
using zl::testsupport::CaptureExchange;
using namespace std::chrono_literals;

// 2026-12-16T06:45:41.123Z
std::chrono::system_clock::time_point at() {
  using namespace std::chrono;
  // The 123 ms must survive into the exported timestamp, which has three decimals.
  return sys_days{year{2026} / 12 / 16} + 6h + 45min + 41s + 123ms;
}

// Both exchanges come from the same capture helper, then get fixed ids and times so that the
// expected JSON does not depend on the clock. The result is empty if either capture failed, and
// the caller must check the size before indexing.
std::vector<Exchange> fixture() {
  // The text has 24 characters but 25 bytes, as ë takes two in UTF-8. The sizes expected later
  // count bytes.
  const std::string body = R"({"id":4711,"name":"Zoë"})";
  auto post = CaptureExchange(
      "POST /hooks/order HTTP/1.1\r\nHost: storefront.zephlane.test\r\n"
      "Content-Type: application/json\r\nAuthorization: Bearer T0K\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body,
      "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n"
      "{\"ok\":true}");
  // The query mixes %20, + and %2F to tell raw from decoded output, and the 8 byte image body
  // starts with a byte that is not valid UTF-8, which forces base64.
  auto get = CaptureExchange(
      "GET /img/logo.png?size=2x&q=a%20b+c&api_key=K%2F1 HTTP/1.1\r\nHost: storefront.zephlane.test\r\n"
      "Cookie: sid=abc\r\n\r\n",
      std::string("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nSet-Cookie: sid=new\r\nContent-Length: 8\r\n\r\n"
                  "\x89PNG\r\n\x1a\n"));
  EXPECT_TRUE(post && get);
  // A fatal assertion cannot be used in a function that returns a value, so the failure is
  // recorded above and this return prevents dereferencing an empty result.
  if (!post || !get) return {};
  post->id = 1;
  post->started = at();
  // First byte at 5 ms of 12 ms in total: the export must split this into 5 of waiting and 7 of
  // receiving.
  post->timeToFirstByte = 5ms;
  post->duration = 12ms;
  get->id = 2;
  get->started = at() + 1s;
  get->timeToFirstByte = std::nullopt;
  get->duration = 3ms;
  return {*post, *get};
}

json headers(std::initializer_list<std::pair<std::string, std::string>> list) {
  // Starting from an array makes an empty list compare as [] and not as null. Arrays compare
  // element by element, so header order is checked too.
  json out = json::array();
  for (const auto& [n, v] : list) out.push_back({{"name", n}, {"value", v}});
  return out;
}

TEST(Har, TwoExchanges) {
  const auto exchanges = fixture();
  ASSERT_EQ(exchanges.size(), 2u);
  struct Case {
    bool include;
    // The key has two forms: the URL keeps the percent-encoding (K%2F1), while the query list
    // holds the decoded value (K/1). Masked, both read the same.
    std::string authorization, apiKeyInUrl, apiKey, cookie, setCookie;
  };
  const Case cases[] = {
      {false, "<redacted>", "<redacted>", "<redacted>", "<redacted>", "<redacted>"},
      {true, "Bearer T0K", "K%2F1", "K/1", "sid=abc", "sid=new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.include ? "included" : "masked");
    const std::string text = harJson(exchanges, "https://storefront.zephlane.test",
                                     {.includeCredentials = c.include, .creatorVersion = "1.4.0"});
    // Parsing throws on malformed output, which fails the test before any field is looked at.
    const json har = json::parse(text);
    const json& log = har.at("log");
    EXPECT_EQ(log.at("version"), "1.2");
    EXPECT_EQ(log.at("creator"), (json{{"name", "Zephlane"}, {"version", "1.4.0"}}));
    // Must be fatal, because the entries are indexed below without a bounds check.
    ASSERT_EQ(log.at("entries").size(), 2u);

    const json& a = log["entries"][0];
    EXPECT_EQ(a.at("startedDateTime"), "2026-12-16T06:45:41.123Z");
    EXPECT_DOUBLE_EQ(a.at("time").get<double>(), 12.0);
    const json& areq = a.at("request");
    EXPECT_EQ(areq.at("method"), "POST");
    EXPECT_EQ(areq.at("url"), "https://storefront.zephlane.test/hooks/order");
    EXPECT_EQ(areq.at("httpVersion"), "HTTP/1.1");
    EXPECT_EQ(areq.at("cookies"), json::array());
    EXPECT_EQ(areq.at("headers"), headers({{"Host", "storefront.zephlane.test"},
                                           {"Content-Type", "application/json"},
                                           {"Authorization", c.authorization},
                                           {"Content-Length", "25"}}));
    EXPECT_EQ(areq.at("queryString"), json::array());
    // Valid UTF-8 is exported as plain text with no encoding field, unlike the image in the second
    // entry.
    EXPECT_EQ(areq.at("postData"), (json{{"mimeType", "application/json"}, {"text", R"({"id":4711,"name":"Zoë"})"}}));
    EXPECT_EQ(areq.at("headersSize"), -1);
    EXPECT_EQ(areq.at("bodySize"), 25);
    const json& aresp = a.at("response");
    EXPECT_EQ(aresp.at("status"), 201);
    EXPECT_EQ(aresp.at("statusText"), "Created");
    EXPECT_EQ(aresp.at("httpVersion"), "HTTP/1.1");
    EXPECT_EQ(aresp.at("cookies"), json::array());
    EXPECT_EQ(aresp.at("content"), (json{{"size", 11}, {"mimeType", "application/json"}, {"text", "{\"ok\":true}"}}));
    EXPECT_EQ(aresp.at("redirectURL"), "");
    EXPECT_EQ(aresp.at("headersSize"), -1);
    EXPECT_EQ(aresp.at("bodySize"), 11);
    EXPECT_EQ(a.at("cache"), json::object());
    // Numbers compare by value here, so an integer 0 equals 0.0. The three parts add up to the
    // entry's time of 12.
    EXPECT_EQ(a.at("timings"), (json{{"send", 0}, {"wait", 5.0}, {"receive", 7.0}}));
    EXPECT_FALSE(a.contains("comment"));

    const json& b = log["entries"][1];
    EXPECT_EQ(b.at("startedDateTime"), "2026-12-16T06:45:42.123Z");
    const json& breq = b.at("request");
    EXPECT_EQ(breq.at("url"),
              "https://storefront.zephlane.test/img/logo.png?size=2x&q=a%20b+c&api_key=" + c.apiKeyInUrl);
    // Both %20 and + decode to a space, so a%20b+c becomes "a b c", while the URL above keeps the
    // original spelling.
    EXPECT_EQ(breq.at("queryString"), (json::array({{{"name", "size"}, {"value", "2x"}},
                                                    {{"name", "q"}, {"value", "a b c"}},
                                                    {{"name", "api_key"}, {"value", c.apiKey}}})));
    EXPECT_EQ(breq.at("headers"), headers({{"Host", "storefront.zephlane.test"}, {"Cookie", c.cookie}}));
    // A request without a body has no postData at all, not an empty one.
    EXPECT_FALSE(breq.contains("postData"));
    EXPECT_EQ(breq.at("bodySize"), 0);
    const json& bresp = b.at("response");
    EXPECT_EQ(bresp.at("headers"),
              headers({{"Content-Type", "image/png"}, {"Set-Cookie", c.setCookie}, {"Content-Length", "8"}}));
    EXPECT_EQ(bresp.at("content"),
              (json{{"size", 8}, {"mimeType", "image/png"}, {"text", "iVBORw0KGgo="}, {"encoding", "base64"}}));
    // No first response byte known: everything counts as waiting.
    EXPECT_EQ(b.at("timings"), (json{{"send", 0}, {"wait", 3.0}, {"receive", 0.0}}));
    EXPECT_DOUBLE_EQ(b.at("time").get<double>(), 3.0);

    // Searches the whole text, so a credential that leaks into a field not compared above is still
    // found. With credentials included each must appear, which shows that the search strings can
    // match.
    for (std::string_view secret : {"T0K", "K%2F1", "sid=abc", "sid=new"})
      EXPECT_EQ(text.find(secret) != std::string::npos, c.include) << secret;
  }
}

TEST(Har, Comments) {
  struct Case {
    std::string name;
    std::string request, response;
    std::size_t maxBody;
    bool replay;
    std::string want;  // empty: no comment
  };
  // The cut row has a limit of 4 against bodies of 6 and 5 bytes, so both notes appear, request
  // first, joined by a semicolon. An empty response text stands for a connection that gave no
  // answer.
  const Case cases[] = {
      {"whole", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 204 No Content\r\n\r\n", 64, false, ""},
      {"replay", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 204 No Content\r\n\r\n", 64, true, "replay of exchange 7"},
      {"cut bodies", "POST / HTTP/1.1\r\nContent-Length: 6\r\n\r\nabcdef",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 4, false,
       "request body cut at 4 of 6 bytes; response body cut at 4 of 5 bytes"},
      {"no answer", "GET / HTTP/1.1\r\n\r\n", "", 64, false, "incomplete exchange"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ex = CaptureExchange(c.request, c.response, c.maxBody);
    ASSERT_TRUE(ex);
    ex->replay = c.replay;
    // The id is set only for a replay and shows up in the comment text; 0 goes with an exchange
    // that is not one.
    ex->replayOf = c.replay ? 7 : 0;
    // The span views the single captured exchange without copying it, so the exchange must outlive
    // the call. The options are left at their defaults.
    const json entry = json::parse(harJson(std::span(&*ex, 1), "http://x"))["log"]["entries"][0];
    if (c.want.empty()) {
      EXPECT_FALSE(entry.contains("comment")) << entry.dump();
    } else {
      // The default value turns a missing comment into a readable mismatch instead of an
      // exception.
      EXPECT_EQ(entry.value("comment", ""), c.want);
    }
    // Selected by the row's name, so renaming that row would silently skip these checks. Without
    // an answer the status is 0 and the body size is -1, not 0.
    if (c.name == "no answer") {
      EXPECT_EQ(entry["response"]["status"], 0);
      EXPECT_EQ(entry["response"]["bodySize"], -1);
    }
  }
}

}  // namespace
}  // namespace zl::traffic
