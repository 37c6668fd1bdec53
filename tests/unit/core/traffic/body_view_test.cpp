// The Traffic page's detail pane texts, status colour classes and text filter.
#include "core/traffic/body_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/traffic_capture.h"

namespace zl::traffic {
namespace {

using namespace std::string_literals;

// One message and the view expected from it. The defaults at the end describe a body that was kept
// whole, so rows without a cut can stop after the note.
struct BodyCase {
  const char* what;
  std::vector<Header> headers;
  std::string body;
  BodyKind kind;
  // The whole text; with `lines` set, the last line of a text of that many lines.
  std::string text;
  // The remark that goes with the text; empty when the body is shown in full and unencoded. Sizes
  // in it use decimal units, so 65536 bytes read as 65.5 kB.
  std::string note;
  std::int64_t bodySize = -1;  // -1: the body's own size
  // The flag matters beyond the note: it lets an incomplete UTF-8 character at the end be dropped
  // from a text. Without the flag the same ending makes the body binary.
  bool cut = false;
  // Used for the long hex dumps, where writing out the whole expected text would take thousands of
  // lines.
  std::size_t lines = 0;
};

std::vector<Header> Type(std::string value) { return {{"Content-Type", std::move(value)}}; }
const std::vector<Header> kJson = Type("application/json");

// Every byte value in turn, `n` of them.
std::string Bytes(std::size_t n) {
  // The values repeat after 256 bytes, so the last sixteen bytes before offset 65536 are f0 to ff,
  // as the rows with a cut dump expect.
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i & 0xff);
  return s;
}

// The rows follow the order of the choice. A content coding other than identity forces a hex dump,
// even for a body that reads as JSON. A JSON type is then indented if it parses completely and
// shown as text if not. With no type or an unknown one, an object or array is still taken as JSON,
// but a lone 42 stays text. Indenting copies the tokens as they stand: 1.10 keeps its zero,
// escapes are not decoded, and duplicate keys and their order survive.
std::vector<BodyCase> BodyCases() {
  // Indenting makes the text grow with the square of the depth, as a line at depth k starts with
  // 2k spaces. These 8000 bytes would need about 32 million spaces, so the view has to refuse and
  // say so.
  const std::string deep = std::string(4000, '[') + std::string(4000, ']');
  // Sixteen hex columns take 48 characters including the middle gap, and two blanks follow. Three
  // bytes fill 8 of those 50, which leaves 42.
  const std::string padded3 = std::string(42, ' ');  // after three byte columns, up to the ASCII column
  // In a form the first equals sign splits a field, so f=a=b has the value a=b, and empty fields
  // between two ampersands are skipped. Malformed escapes stay as written: %41%2x% becomes A%2x%.
  // Decoded control characters and bytes that are not UTF-8 are written as escapes, except the
  // tab, so a value cannot break the one line per field. Raw control characters in a text body
  // lead to a hex dump instead. When the capture and the dump both cut a body, one joint note
  // replaces the two.
  return {
      // JSON.
      {"nested containers", kJson, R"({"a":[1,{"b":[]},{}],"c":{"d":"x"}})", BodyKind::kJson,
       "{\n  \"a\": [\n    1,\n    {\n      \"b\": []\n    },\n    {}\n  ],\n  \"c\": {\n    \"d\": \"x\"\n  }\n}", ""},
      {"empty object", kJson, "{}", BodyKind::kJson, "{}", ""},
      {"empty array with white space", kJson, " [ \r\n\t] \n", BodyKind::kJson, "[]", ""},
      {"arrays in arrays", kJson, "[[[[]]]]", BodyKind::kJson, "[\n  [\n    [\n      []\n    ]\n  ]\n]", ""},
      {"strings with braces, commas, escaped quotes", kJson, R"({ "s" : "{a, [b]: \"c\"}\\" , "t":"\u00e9\/\n" })",
       BodyKind::kJson, "{\n  \"s\": \"{a, [b]: \\\"c\\\"}\\\\\",\n  \"t\": \"\\u00e9\\/\\n\"\n}", ""},
      {"numbers keep their bytes", kJson, "[1.10,-0,1e+05,2E-3,12345678901234567890123,0.000]", BodyKind::kJson,
       "[\n  1.10,\n  -0,\n  1e+05,\n  2E-3,\n  12345678901234567890123,\n  0.000\n]", ""},
      {"key order and duplicate keys", kJson, R"({"z":1,"a":true,"z":null,"m":false})", BodyKind::kJson,
       "{\n  \"z\": 1,\n  \"a\": true,\n  \"z\": null,\n  \"m\": false\n}", ""},
      {"UTF-8 in strings", kJson, "[\"h\xc3\xa9\"]", BodyKind::kJson, "[\n  \"h\xc3\xa9\"\n]", ""},
      {"a scalar of a JSON type", kJson, " \"hi\" ", BodyKind::kJson, "\"hi\"", ""},
      {"a +json type, parameters, any case", Type("Application/Problem+JSON; charset=utf-8"), R"({"title":"x"})",
       BodyKind::kJson, "{\n  \"title\": \"x\"\n}", ""},
      {"vendor +json type", Type("application/vnd.api+json"), "[1]", BodyKind::kJson, "[\n  1\n]", ""},
      {"object of no type", {}, R"({"a":1})", BodyKind::kJson, "{\n  \"a\": 1\n}", ""},
      {"array of an unknown type", Type("application/octet-stream"), "[2]", BodyKind::kJson, "[\n  2\n]", ""},
      {"scalar of no type is text", {}, "42", BodyKind::kText, "42", ""},
      {"JSON as text/plain is text", Type("text/plain"), R"({"a":1})", BodyKind::kText, R"({"a":1})", ""},
      {"trailing comma", kJson, R"({"a":1,})", BodyKind::kText, R"({"a":1,})", ""},
      {"leading zero", kJson, "[01]", BodyKind::kText, "[01]", ""},
      {"bare fraction", kJson, "[1.]", BodyKind::kText, "[1.]", ""},
      {"missing comma", kJson, "[1 2]", BodyKind::kText, "[1 2]", ""},
      {"missing colon", kJson, R"({"a" 1})", BodyKind::kText, R"({"a" 1})", ""},
      {"unquoted key", kJson, "{a:1}", BodyKind::kText, "{a:1}", ""},
      {"mismatched bracket", kJson, "[1}", BodyKind::kText, "[1}", ""},
      {"bad escape", kJson, R"(["\x"])", BodyKind::kText, R"(["\x"])", ""},
      {"short \\u escape", kJson, R"(["\u12"])", BodyKind::kText, R"(["\u12"])", ""},
      {"second value", kJson, "{} {}", BodyKind::kText, "{} {}", ""},
      {"misspelt literal", kJson, "[nul]", BodyKind::kText, "[nul]", ""},
      {"unclosed", kJson, "[1,", BodyKind::kText, "[1,", ""},
      {"nested too deep to indent", kJson, deep, BodyKind::kText, deep, "Too large to indent: shown as captured."},
      {"cut JSON shows as text", kJson, R"({"a":[1,2)", BodyKind::kText, R"({"a":[1,2)",
       "Cut at capture: the first 9 B of 2.0 kB are shown.", 2000, true},

      // Forms.
      {"form: '+', %XX, malformed escapes, empty values", Type("application/x-www-form-urlencoded; charset=UTF-8"),
       "first+name=J%C3%B6rg+M&b=%41%2x%&c=&d&&e=%e2%82%ac&f=a=b&", BodyKind::kForm,
       "first name: J\xc3\xb6rg M\nb: A%2x%\nc: \nd: \ne: \xe2\x82\xac\nf: a=b", ""},
      {"form: control characters and non-UTF-8 escaped", Type("application/x-www-form-urlencoded"),
       "msg=line1%0D%0Aline2%09x&n=%E9%00%7F&c1=%C2%85", BodyKind::kForm,
       "msg: line1\\r\\nline2\tx\nn: \\xe9\\x00\\x7f\nc1: \\xc2\\x85", ""},

      // Text.
      {"text as it is", Type("text/plain; charset=utf-8"), "h\xc3\xa9llo\r\n\tworld\n", BodyKind::kText,
       "h\xc3\xa9llo\r\n\tworld\n", ""},
      {"text of no type", {}, "hello world", BodyKind::kText, "hello world", ""},
      {"text cut in a character", Type("text/plain"), "h\xc3\xa9llo \xe2\x82", BodyKind::kText, "h\xc3\xa9llo ",
       "Cut at capture: the first 9 B of 1.2 MB are shown.", 1'234'567, true},

      // Hex.
      {"binary with NUL", Type("text/plain"), "Hello\n"s + Bytes(10), BodyKind::kBinary,
       "00000000  48 65 6c 6c 6f 0a 00 01  02 03 04 05 06 07 08 09  |Hello...........|", ""},
      {"short last line padded", {}, "ab\0"s, BodyKind::kBinary, "00000000  61 62 00" + padded3 + "|ab.|", ""},
      {"two lines", Type("application/octet-stream"), "0123456789abcdef\xff", BodyKind::kBinary,
       "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
       "00000010  ff                                                |.|",
       ""},
      {"not UTF-8", Type("text/plain"), "caf\xe9", BodyKind::kBinary,
       "00000000  63 61 66 e9                                       |caf.|", ""},
      {"escape character", Type("text/plain"), "a\x1b[0m", BodyKind::kBinary,
       "00000000  61 1b 5b 30 6d                                    |a.[0m|", ""},
      {"DEL", {}, "a\x7f", BodyKind::kBinary, "00000000  61 7f                                             |a.|", ""},
      {"C1 control",
       {},
       "a\xc2\x85",
       BodyKind::kBinary,
       "00000000  61 c2 85                                          |a..|",
       ""},
      {"character cut without a capture cut", Type("text/plain"), "ab\xe2\x82", BodyKind::kBinary,
       "00000000  61 62 e2 82                                       |ab..|", ""},
      {"gzip",
       {{"Content-Type", "application/json"}, {"Content-Encoding", "GZIP"}},
       "{}",
       BodyKind::kBinary,
       "00000000  7b 7d                                             |{}|",
       "Encoded with gzip: shown as captured."},
      {"two codings in two fields",
       {{"Content-Encoding", "identity, deflate"}, {"content-encoding", " br "}},
       "hi",
       BodyKind::kBinary,
       "00000000  68 69                                             |hi|",
       "Encoded with deflate, br: shown as captured."},
      {"identity is no coding", {{"Content-Encoding", "identity"}}, "hi", BodyKind::kText, "hi", ""},
      {"cut binary under the dump limit",
       {},
       "\0\1"s,
       BodyKind::kBinary,
       "00000000  00 01                                             |..|",
       "Cut at capture: the first 2 B of 5.0 kB are shown.",
       5000,
       true},
      {"gzip cut at capture",
       {{"Content-Encoding", "gzip"}},
       "\x1f\x8b",
       BodyKind::kBinary,
       "00000000  1f 8b                                             |..|",
       "Encoded with gzip: shown as captured. Cut at capture: the first 2 B of 2.0 MB are shown.",
       2'000'000,
       true},
      {"dump of exactly the limit",
       {},
       std::string(kHexDumpLimit, '\0'),
       BodyKind::kBinary,
       "0000fff0  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|",
       "",
       -1,
       false,
       4096},
      {"dump cut",
       {},
       Bytes(70'000),
       BodyKind::kBinary,
       "0000fff0  f0 f1 f2 f3 f4 f5 f6 f7  f8 f9 fa fb fc fd fe ff  |................|",
       "Hex dump cut: the first 65.5 kB of 70.0 kB are shown.",
       -1,
       false,
       4096},
      {"dump cut of a body cut at capture",
       {},
       Bytes(70'000),
       BodyKind::kBinary,
       "0000fff0  f0 f1 f2 f3 f4 f5 f6 f7  f8 f9 fa fb fc fd fe ff  |................|",
       "Cut at capture at 70.0 kB of 2.0 MB; the hex dump shows the first 65.5 kB.",
       2'000'000,
       true,
       4096},

      // Empty.
      {"empty", kJson, "", BodyKind::kEmpty, "", ""},
      {"nothing kept", kJson, "", BodyKind::kEmpty, "", "Not kept at capture: 1.2 MB.", 1'234'567, true},
  };
}

TEST(BodyView, Kinds) {
  for (const auto& c : BodyCases()) {
    // Adds the row's description to the failures below it, as the rows share one test.
    SCOPED_TRACE(c.what);
    HttpMessage m;
    m.headers = c.headers;
    m.body = c.body;
    // The full size is separate from the kept bytes, because a cut body is larger than what was
    // stored.
    m.bodySize = c.bodySize < 0 ? static_cast<std::int64_t>(c.body.size()) : c.bodySize;
    m.bodyTruncated = c.cut;
    m.complete = true;
    const BodyView v = bodyView(m);
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.note, c.note);
    if (c.lines == 0) {
      EXPECT_EQ(v.text, c.text);
      continue;
    }
    // No newline follows the last line, hence the extra one. The limit of 65536 bytes at sixteen a
    // line gives 4096 lines.
    EXPECT_EQ(static_cast<std::size_t>(std::count(v.text.begin(), v.text.end(), '\n')) + 1, c.lines);
    // If the text had no newline, rfind would return npos and adding one would wrap to 0, which
    // selects the whole text.
    EXPECT_EQ(v.text.substr(v.text.rfind('\n') + 1), c.text);
  }
}

// A chunked JSON response cut by the capture's body limit: the view reads the
// parser's record (the kept bytes, the full size and the cut flag).
TEST(BodyView, BodyCutByTheCapture) {
  // The three chunks carry 6, 6 and 1 bytes, 13 in total, and the limit of 8 applies to this
  // decoded body and not to the chunk framing. What remains ends inside the second key.
  const auto e = zl::testsupport::CaptureExchange(
      "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
      "6\r\n{\"a\":1\r\n6\r\n,\"b\":2\r\n1\r\n}\r\n0\r\n\r\n",
      8);
  // Both checks are fatal, because the lines after them read the exchange and expect a cut body.
  ASSERT_TRUE(e.has_value());
  ASSERT_TRUE(e->response.bodyTruncated);
  const BodyView v = bodyView(e->response);
  // The declared type is JSON, but the kept part does not parse, so it falls back to text.
  EXPECT_EQ(v.kind, BodyKind::kText);
  EXPECT_EQ(v.text, "{\"a\":1,\"");
  EXPECT_EQ(v.note, "Cut at capture: the first 8 B of 13 B are shown.");

  // The same response without the limit argument: the default leaves room for these 13 bytes, so
  // the body arrives whole and is indented.
  const auto whole = zl::testsupport::CaptureExchange(
      "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
      "6\r\n{\"a\":1\r\n6\r\n,\"b\":2\r\n1\r\n}\r\n0\r\n\r\n");
  ASSERT_TRUE(whole.has_value());
  const BodyView w = bodyView(whole->response);
  EXPECT_EQ(w.kind, BodyKind::kJson);
  EXPECT_EQ(w.text, "{\n  \"a\": 1,\n  \"b\": 2\n}");
  EXPECT_EQ(w.note, "");
}

// The class is the first digit of a status from 100 to 599; anything outside gives 0. Dividing by
// 100 alone would turn -200 into -2 and 600 into 6.
TEST(BodyView, StatusClass) {
  const std::pair<int, int> cases[] = {
      {0, 0},   {-200, 0}, {99, 0},  {100, 1}, {103, 1}, {199, 1}, {200, 2}, {204, 2},
      {301, 3}, {399, 3},  {404, 4}, {499, 4}, {500, 5}, {599, 5}, {600, 0}, {999, 0},
  };
  for (const auto& [status, want] : cases) EXPECT_EQ(statusClass(status), want) << status;
}

// The search text is trimmed and looked for inside the method, the target, the status digits and
// the reason, ignoring ASCII case. A blank text matches everything, and 40 finds 404 because the
// status is compared as digits.
TEST(BodyView, Filter) {
  Exchange answered;
  answered.method = "GET";
  answered.target = "/api/Users?page=2&q=caf\xc3\xa9";
  answered.status = 404;
  answered.reason = "Not Found";
  // The status keeps its default here, and the filter must not offer that default as a number to
  // search for.
  Exchange unanswered;
  unanswered.method = "POST";
  unanswered.target = "/hook";

  struct Case {
    // Points at the two exchanges above, which have to outlive the table.
    const Exchange* e;
    std::string_view needle;
    bool want;
  };
  const Case cases[] = {
      {&answered, "", true},
      {&answered, " \t ", true},
      {&answered, "get", true},
      {&answered, "GeT", true},
      {&answered, "/API/users", true},
      {&answered, "page=2", true},
      {&answered, "CAF\xc3\xa9", true},
      {&answered, "404", true},
      {&answered, "40", true},
      {&answered, "not found", true},
      {&answered, "  FOUND\n", true},
      {&answered, "post", false},
      {&answered, "500", false},
      {&answered, "page=3", false},
      {&answered, "CAF\xc3\x89", false},  // letters outside ASCII keep their case
      {&answered, "GET /api", false},     // one field at a time
      {&answered, "Found!", false},
      {&unanswered, "", true},
      {&unanswered, "hook", true},
      {&unanswered, "Post", true},
      {&unanswered, "0", false},  // no status to match
      {&unanswered, "get", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(matchesFilter(*c.e, c.needle), c.want) << c.e->method << " '" << c.needle << "'";
}

}  // namespace
}  // namespace zl::traffic
