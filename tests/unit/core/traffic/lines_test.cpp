// One captured exchange as a terminal line and as a JSON line.
#include "core/traffic/lines.h"

#include <gtest/gtest.h>

#include "core/traffic/redact.h"

namespace zl::traffic {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2026-12-16 12:03:04.250 UTC.
system_clock::time_point At() { return sys_days{2026y / December / 16} + 12h + 3min + 4s + 250ms; }

// The baseline that the other rows change field by field. It holds three secrets, one each in the
// target, a request header and a response header, so that masking is exercised in all three
// places.
Exchange Sample() {
  Exchange e;
  e.id = 7;
  e.tunnelId = "tun_1";
  // Differs from the name passed to the formatters, and the expected lines show only the passed
  // one.
  e.proxyName = "proxy-1";
  e.clientAddr = "127.0.0.1:50123";
  e.started = At();
  // Chosen to tell rounding from cutting: the JSON line expects 12.345, where rounding to three
  // decimals would give 12.346. The terminal line shows 12 ms.
  e.duration = 12'345'678ns;
  e.method = "POST";
  e.target = "/hook?access_token=abc&page=2";
  e.version = "HTTP/1.1";
  e.request.headers = {{"Host", "a.example"}, {"Authorization", "Bearer xyz"}, {"Content-Length", "5"}};
  e.request.bodySize = 5;
  e.request.complete = true;
  e.status = 200;
  e.reason = "OK";
  e.responseVersion = "HTTP/1.1";
  e.response.headers = {{"Set-Cookie", "sid=1"}, {"Content-Length", "1234"}};
  // The sizes shown come from this number, not from stored body bytes, as the sample sets no body.
  // 1234 prints as 1.2 kB.
  e.response.bodySize = 1234;
  e.response.complete = true;
  e.complete = true;
  return e;
}

struct Case {
  const char* what;
  Exchange e;
  // Left empty in a row, this means masked output and a clock in UTC.
  LineOptions opts;
  std::string human;
  std::string json;
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  cases.push_back({"masked",
                   Sample(),
                   {},
                   "12:03:04  storefront-api    POST     200     12 ms    1.2 kB  /hook?access_token=<redacted>&page=2",
                   R"({"time":"2026-12-16T12:03:04.250Z","tunnel_id":"tun_1","tunnel":"storefront-api",)"
                   R"("client_addr":"127.0.0.1:50123","method":"POST","target":"/hook?access_token=<redacted>&page=2",)"
                   R"("version":"HTTP/1.1","status":200,"duration_ms":12.345,"request_bytes":5,"response_bytes":1234,)"
                   R"("request_headers":[["Host","a.example"],["Authorization","<redacted>"],["Content-Length","5"]],)"
                   R"("response_headers":[["Set-Cookie","<redacted>"],["Content-Length","1234"]],)"
                   R"("incomplete":false,"replay":false})"});
  {
    LineOptions o;
    o.showSecrets = true;
    // Shifts only the terminal clock, from 12:03:04 to 13:03:04. The JSON time stays in UTC, so
    // logs from different zones can be compared.
    o.utcOffset = 1h;
    cases.push_back(
        {"secrets shown, local clock an hour ahead", Sample(), o,
         "13:03:04  storefront-api    POST     200     12 ms    1.2 kB  /hook?access_token=abc&page=2",
         R"({"time":"2026-12-16T12:03:04.250Z","tunnel_id":"tun_1","tunnel":"storefront-api",)"
         R"("client_addr":"127.0.0.1:50123","method":"POST","target":"/hook?access_token=abc&page=2",)"
         R"("version":"HTTP/1.1","status":200,"duration_ms":12.345,"request_bytes":5,"response_bytes":1234,)"
         R"("request_headers":[["Host","a.example"],["Authorization","Bearer xyz"],["Content-Length","5"]],)"
         R"("response_headers":[["Set-Cookie","sid=1"],["Content-Length","1234"]],)"
         R"("incomplete":false,"replay":false})"});
  }
  {
    // The connection closed before any answer: no status, incomplete.
    Exchange e = Sample();
    // The terminal line prints --- for status 0, while JSON keeps the number, so that field has
    // one type for its readers.
    e.status = 0;
    e.reason.clear();
    // Resetting the whole message also clears its size, hence 0 B, while the request keeps its 5
    // bytes.
    e.response = {};
    e.complete = false;
    e.duration = 400us;
    e.target = "/";
    e.method = "DELETE";
    e.request.headers = {{"Host", "a.example"}};
    e.clientAddr = "[::1]:4000";
    cases.push_back({"no answer",
                     e,
                     {},
                     "12:03:04  storefront-api    DELETE   ---    0.4 ms       0 B  / (incomplete)",
                     R"({"time":"2026-12-16T12:03:04.250Z","tunnel_id":"tun_1","tunnel":"storefront-api",)"
                     R"("client_addr":"[::1]:4000","method":"DELETE","target":"/","version":"HTTP/1.1","status":0,)"
                     R"("duration_ms":0.4,"request_bytes":5,"response_bytes":0,)"
                     R"("request_headers":[["Host","a.example"]],"response_headers":[],)"
                     R"("incomplete":true,"replay":false})"});
  }
  {
    // Header values and targets are the sender's bytes: UTF-8 stays, bytes
    // that are not UTF-8 become U+FFFD, control characters are escaped in
    // JSON and shown as "?" on the terminal.
    Exchange e = Sample();
    // Printed raw, the escape sequence at the end would clear a terminal's screen. Replacing only
    // the ESC byte with ? is enough to disarm it, and the rest stays readable as [2J.
    e.target = "/caf\xc3\xa9\x1b[2J";
    e.request.headers = {{"X-Name", "Gr\xc3\xbc\xc3\x9f"}, {"X-Raw", "a\xff\xfe"}, {"X-Ctl", "a\tb\x01"}};
    e.response.headers = {};
    // Above ten seconds the terminal switches to seconds with one decimal, 12.3 s, while JSON
    // stays in milliseconds as 12340.0.
    e.duration = 12s + 340ms;
    // Just below a million: in kB it would round to 1000.0, so the next unit is used and it prints
    // 1.0 MB.
    e.response.bodySize = 999'960;
    cases.push_back(
        {"non-ASCII and binary",
         e,
         {},
         "12:03:04  storefront-api    POST     200    12.3 s    1.0 MB  /caf\xc3\xa9?[2J",
         R"({"time":"2026-12-16T12:03:04.250Z","tunnel_id":"tun_1","tunnel":"storefront-api",)"
         R"("client_addr":"127.0.0.1:50123","method":"POST","target":"/café\u001b[2J",)"
         R"("version":"HTTP/1.1","status":200,"duration_ms":12340.0,"request_bytes":5,"response_bytes":999960,)"
         R"("request_headers":[["X-Name","Grüß"],["X-Raw","a��"],["X-Ctl","a\tb\u0001"]],)"
         R"("response_headers":[],"incomplete":false,"replay":false})"});
  }
  return cases;
}

TEST(Lines, HumanAndJson) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(humanLine(c.e, "storefront-api", c.opts), c.human);
    std::string line = jsonLine(c.e, "storefront-api", c.opts);
    EXPECT_EQ(line, c.json);
    // A reader splits the output at line ends, so a raw newline inside a record would break it in
    // two.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // Always valid JSON, whatever bytes came.
    EXPECT_TRUE(nlohmann::json::accept(line));
  }
}

// Names and methods are padded to terminal columns, not bytes, so that lines
// stay aligned whatever the tunnel is called; a long name is not cut.
TEST(Lines, HumanLinePadsByColumns) {
  // Only the start of the line is given, up to the status, because the later columns do not depend
  // on the name or the method.
  struct Case {
    std::string name, method, start;
  };
  // Expected: the name padded to 16 columns and the method to 7, each then
  // followed by two spaces (é is one column, 東 and 京 are two each).
  const Case cases[] = {
      {"api", "GET", "12:03:04  api               GET      200"},
      {"caf\xc3\xa9", "GET", "12:03:04  caf\xc3\xa9              GET      200"},
      {"\xe6\x9d\xb1\xe4\xba\xac", "GET", "12:03:04  \xe6\x9d\xb1\xe4\xba\xac              GET      200"},
      {"a-tunnel-name-over-16", "PROPFIND", "12:03:04  a-tunnel-name-over-16  PROPFIND  200"},
      {"tab\there", "G\x01T", "12:03:04  tab?here          G?T      200"},
      {"\xc3\xa9\x1b", "GET", "12:03:04  \xc3\xa9?                GET      200"},
  };
  for (const auto& c : cases) {
    Exchange e = Sample();
    e.method = c.method;
    const std::string line = humanLine(e, c.name);
    EXPECT_EQ(line.substr(0, c.start.size()), c.start) << c.name;
  }
}

// Calls both formatters without options, so this also pins masking as the default. It looks for
// the bare secrets anywhere in the line, independent of the exact layouts compared above.
TEST(Lines, NothingSecretWhenMasked) {
  std::string human = humanLine(Sample(), "t");
  std::string json = jsonLine(Sample(), "t");
  for (const char* secret : {"abc", "xyz", "sid=1"}) {
    EXPECT_EQ(human.find(secret), std::string::npos) << secret;
    EXPECT_EQ(json.find(secret), std::string::npos) << secret;
  }
}

TEST(Lines, Sizes) {
  // The pairs sit on either side of each step. Below 1000 there are no decimals, and 999'949 still
  // rounds to 999.9 kB, while one byte more would round to 1000.0 and moves on to MB.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 B"},          {999, "999 B"},        {1000, "1.0 kB"},          {1234, "1.2 kB"}, {999'949, "999.9 kB"},
      {999'950, "1.0 MB"}, {5'500'000, "5.5 MB"}, {3'000'000'000, "3.0 GB"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(formatSize(bytes), want) << bytes;
}

TEST(Lines, Durations) {
  // Below 10 ms there is one decimal. 9'960us would round to 10.0, so it already takes the
  // whole-number form, which lasts until 10 s. A negative duration is shown as zero.
  const std::pair<nanoseconds, const char*> cases[] = {
      {0ns, "0.0 ms"}, {400us, "0.4 ms"},    {9'940us, "9.9 ms"}, {9'960us, "10 ms"},
      {12ms, "12 ms"}, {9'999ms, "9999 ms"}, {10s, "10.0 s"},     {-5ms, "0.0 ms"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(formatDuration(d), want) << d.count();
}

}  // namespace
}  // namespace zl::traffic
