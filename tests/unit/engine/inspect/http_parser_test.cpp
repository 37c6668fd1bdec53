// The passive HTTP/1.x exchange parser: a table of connections, each fed in
// one piece per segment, cut at every byte boundary and in 1-byte pieces; all
// three feedings must give the same exchanges and the same end state.
#include "engine/inspect/http_parser.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/inspect/capture_store.h"
#include "support/traffic_capture.h"

namespace {

using orv::inspect::Direction;
using orv::inspect::Exchange;
using orv::inspect::ExchangeParser;
using orv::inspect::HttpMessage;
using orv::inspect::ParserLimits;
using orv::inspect::ParserState;
using orv::inspect::Stamp;

// A run of bytes in one direction. A case lists its segments in the order they cross the
// connection, so how requests and answers interleave is part of what the case checks.
struct Segment {
  Direction dir;
  std::string bytes;
};

// A plain literal turns into a std::string only up to its first zero byte, so bytes with zeros
// inside need a std::string built with an explicit length, as upgrade_then_opaque does.
Segment Req(std::string s) { return {Direction::kRequest, std::move(s)}; }
Segment Resp(std::string s) { return {Direction::kResponse, std::move(s)}; }

// Fields are joined by a bare comma and values are not escaped, so "Transfer-Encoding=gzip,
// chunked" with its space is one field, while "T1=a,T2=b" is two.
std::string Headers(const std::vector<orv::inspect::Header>& hs) {
  std::string out;
  for (const auto& h : hs) out += fmt::format("{}{}={}", out.empty() ? "" : ",", h.name, h.value);
  return out;
}

// Size and kept text are printed apart because they may differ: a body of 7 bytes captured with a
// limit of 4 reads "7 'abcd' cut".
std::string Side(const HttpMessage& m) {
  std::string out = fmt::format("[{}] {} '{}'", Headers(m.headers), m.bodySize, m.body);
  if (m.bodyTruncated) out += " cut";
  if (!m.trailers.empty()) out += fmt::format(" trailers[{}]", Headers(m.trailers));
  return out;
}

// One line per exchange with every field the table checks.
std::string Summary(const Exchange& e) {
  // The wanted strings of the table are compared with this text as a whole, so a change of spacing
  // or order here means changing each of them. Times, ids and addresses are left out, which lets
  // feedings with different numbers of pieces compare equal.
  std::string out = fmt::format("{} {} {} {} ->", e.method, e.target, e.version, Side(e.request));
  for (int s : e.interimStatuses) out += fmt::format(" {}", s);
  // Status 0 stands for an exchange whose final response head was never taken; interim statuses
  // may still be listed before "none".
  if (e.status != 0) {
    out += fmt::format(" {} {} {} {}", e.responseVersion, e.status, e.reason, Side(e.response));
  } else {
    out += " none";
  }
  if (e.upgraded) out += " upgraded";
  if (!e.complete) out += " incomplete";
  return out;
}

// One connection and what must come of it. The constructor's defaults let a row end after the
// wanted exchanges when the parser should finish normally under default limits.
struct Case {
  Case(std::string n, std::vector<Segment> segs, bool eof, std::vector<std::string> w,
       ParserState st = ParserState::kFinished, std::string r = {}, ParserLimits l = {})
      : name(std::move(n)),
        segments(std::move(segs)),
        responseEof(eof),
        want(std::move(w)),
        state(st),
        reason(std::move(r)),
        limits(l) {}
  std::string name;
  std::vector<Segment> segments;
  bool responseEof;  // the local service closed its side at the end
  // Summaries in the order the parser gives the exchanges out; an empty list demands that none
  // come out.
  std::vector<std::string> want;
  ParserState state;
  std::string reason;  // part of the stop reason
  ParserLimits limits;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the raw bytes of the Case.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// What one feeding of a case produced, in the same terms as the expectations of Case, so that
// Check can compare them field by field.
struct Outcome {
  std::vector<std::string> exchanges;
  ParserState state;
  std::string reason;
};

// Feeds the segments in order, each cut as `cut` says: the pieces of segment i.
using Cutter = std::function<std::vector<std::string>(std::size_t segStart, const std::string& seg)>;

// How the parser gets its records: new ones, or reused ones (the record of the
// exchange before, emptied as the capture store empties what it hands back,
// and at first one that held another exchange).
enum class Records { kNew, kReused };

// Runs a whole connection through a fresh parser: the pieces of each segment, then the optional
// end of the response side, then Finish. State and reason are read last, because Finish can still
// give out an open exchange and change the state.
Outcome FeedCase(const Case& c, const Cutter& cut, Records records = Records::kNew) {
  Outcome o;
  // Declared before the parser, as is the outcome, because the parser's callbacks refer to both
  // and locals are destroyed in reverse order.
  std::vector<std::shared_ptr<Exchange>> returned;
  // As the capture store gives records back: emptied, their fields handed over as spare ones.
  auto reuse = [&](orv::inspect::SpareFields& spare) {
    // With nothing given back yet, as for the first request or for pipelined ones ahead of their
    // answers, the record starts out filled with another exchange, so leftovers would show up in
    // the summary.
    auto rec = returned.empty() ? std::make_shared<Exchange>(zl::testsupport::FilledExchange()) : returned.back();
    if (!returned.empty()) returned.pop_back();
    // The fields have to be taken before the reset, which empties the record and would leave
    // nothing to hand over.
    orv::inspect::KeepFields(*rec, spare);
    orv::inspect::ResetForReuse(*rec);
    return rec;
  };
  auto parser = records == Records::kNew
                    ? ExchangeParser([&](Exchange&& e) { o.exchanges.push_back(Summary(e)); }, c.limits)
                    : ExchangeParser(
                          [&](std::shared_ptr<Exchange> e) {
                            // The summary is written before the record is put on the returned
                            // list, since a later request takes it from there and empties it.
                            o.exchanges.push_back(Summary(*e));
                            returned.push_back(std::move(e));
                          },
                          reuse, c.limits);
  // The monotonic time moves on by 1 ms per piece, so stamps never go backwards within a case.
  Stamp now = Stamp::Now();
  // Position of the current segment within all bytes of the case, which lets a cutter turn one
  // overall cut position into a place inside a segment.
  std::size_t offset = 0;
  for (const auto& seg : c.segments) {
    for (const auto& piece : cut(offset, seg.bytes)) {
      now.mono += std::chrono::milliseconds(1);
      parser.Feed(seg.dir, piece, now);
    }
    offset += seg.bytes.size();
  }
  // The end of the response side must be reported before Finish: it is what makes a body without a
  // length complete. Compare close_delimited with close_delimited_without_eof, which differ in
  // this flag and in "incomplete".
  if (c.responseEof) parser.OnEof(Direction::kResponse, now);
  parser.Finish(now);
  o.state = parser.State();
  o.reason = parser.StopReason();
  return o;
}

void Check(const Case& c, const Outcome& o, const std::string& how) {
  EXPECT_EQ(o.exchanges, c.want) << how;
  EXPECT_EQ(o.state, c.state) << how;
  // The wanted reason is searched for as a part of the actual one. An empty one is found in any
  // text, so cases that leave it out do not check the reason.
  EXPECT_NE(o.reason.find(c.reason), std::string::npos) << how << ": " << o.reason;
}

// The letters run through the alphabet and start over, so Big(28) ends in "zab". A shorter result
// is always a prefix of a longer one, which allows comparing the start of a captured body.
std::string Big(std::size_t n) {
  std::string s(n, 'x');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Builds the rows of the table. Several are generated from smaller lists below, which add the
// surrounding request or response and derive the expected summary.
std::vector<Case> Cases() {
  std::vector<Case> cases;
  // White space around a value is trimmed, but the name keeps the case it was sent in.
  cases.push_back({"simple_get",
                   {Req("GET /a?b=1 HTTP/1.1\r\nHost: x\r\nX-MiXeD:  v  \r\n\r\n"),
                    Resp("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")},
                   false,
                   {"GET /a?b=1 HTTP/1.1 [Host=x,X-MiXeD=v] 0 '' -> HTTP/1.1 200 OK [Content-Length=5] 5 'hello'"}});
  // The answers carry no mark of their request and are matched by order alone. The 3 bytes of
  // "abc" end the second request, so the GET right behind them starts the third.
  cases.push_back(
      {"pipelined_three",
       {Req("GET /1 HTTP/1.1\r\nHost: x\r\n\r\nPOST /2 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /3 "
            "HTTP/1.1\r\n\r\n"),
        Resp("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na"
             "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nbb\r\n0\r\n\r\n"
             "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")},
       false,
       {"GET /1 HTTP/1.1 [Host=x] 0 '' -> HTTP/1.1 200 OK [Content-Length=1] 1 'a'",
        "POST /2 HTTP/1.1 [Content-Length=3] 3 'abc' -> HTTP/1.1 201 Created [Transfer-Encoding=chunked] 2 'bb'",
        "GET /3 HTTP/1.1 [] 0 '' -> HTTP/1.1 404 Not Found [Content-Length=0] 0 ''"}});
  cases.push_back(
      {"keep_alive_interleaved",
       {Req("GET /1 HTTP/1.1\r\n\r\n"), Resp("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
        Req("GET /2 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"),
        Resp("HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nk2")},
       false,
       {"GET /1 HTTP/1.1 [] 0 '' -> HTTP/1.1 200 OK [Content-Length=2] 2 'ok'",
        "GET /2 HTTP/1.0 [Connection=keep-alive] 0 '' -> HTTP/1.0 200 OK [Content-Length=2,Connection=keep-alive] 2 "
        "'k2'"}});
  // The request's chunks hold 4, 5 and 0xE = 14 bytes, 23 together; the extension after ";" and
  // the blank after "E" are not part of the size. The line breaks inside the last chunk are data.
  // In the response, gzip stays undecoded and only the chunk framing is removed.
  cases.push_back(
      {"chunked_with_trailers",
       {Req("POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
            "4\r\nWiki\r\n5;ext=1\r\npedia\r\nE \r\n in\r\n\r\nchunks.\r\n0\r\nX-Sum: 9\r\n\r\n"),
        Resp("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\nT1: a\r\nT2: b\r\n\r\n")},
       false,
       {"POST /up HTTP/1.1 [Transfer-Encoding=chunked,Trailer=X-Sum] 23 'Wikipedia in\r\n\r\nchunks.' "
        "trailers[X-Sum=9] "
        "-> HTTP/1.1 200 OK [Transfer-Encoding=gzip, chunked] 3 'abc' trailers[T1=a,T2=b]"}});
  // With neither a length nor chunks, the response body runs to the end of the connection, across
  // segments: "until " and "close" make 11 bytes.
  cases.push_back({"close_delimited",
                   {Req("GET / HTTP/1.0\r\n\r\n"), Resp("HTTP/1.0 200 OK\r\nServer: s\r\n\r\nuntil "), Resp("close")},
                   true,
                   {"GET / HTTP/1.0 [] 0 '' -> HTTP/1.0 200 OK [Server=s] 11 'until close'"}});
  // Finish alone does not prove that the server ended the body, so the exchange comes out as
  // incomplete.
  cases.push_back({"close_delimited_without_eof",
                   {Req("GET / HTTP/1.1\r\n\r\n"), Resp("HTTP/1.1 200 OK\r\n\r\npart")},
                   false,
                   {"GET / HTTP/1.1 [] 0 '' -> HTTP/1.1 200 OK [] 4 'part' incomplete"}});
  // The length in an answer to HEAD describes a body that is not sent. A parser waiting for those
  // 100 bytes would swallow the answer to the GET that follows.
  cases.push_back({"head_with_length",
                   {Req("HEAD / HTTP/1.1\r\n\r\n"), Resp("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"),
                    Req("GET / HTTP/1.1\r\n\r\n"), Resp("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc")},
                   false,
                   {"HEAD / HTTP/1.1 [] 0 '' -> HTTP/1.1 200 OK [Content-Length=100] 0 ''",
                    "GET / HTTP/1.1 [] 0 '' -> HTTP/1.1 200 OK [Content-Length=3] 3 'abc'"}});
  // The 103 does not use up a request: it is noted on /a, and the 204 is that request's answer. A
  // 304 has no body even with a length of 10, or the start of the next status line would be taken
  // for one.
  cases.push_back(
      {"interim_204_304",
       {Req("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\nGET /c HTTP/1.1\r\n\r\n"),
        Resp("HTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n"
             "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")},
       false,
       {"GET /a HTTP/1.1 [] 0 '' -> 103 HTTP/1.1 204 No Content [] 0 ''",
        "GET /b HTTP/1.1 [] 0 '' -> HTTP/1.1 304 Not Modified [Content-Length=10] 0 ''",
        "GET /c HTTP/1.1 [] 0 '' -> HTTP/1.1 200 OK [Content-Length=2] 2 'ok'"}});
  // Here an answer arrives while its request is still unfinished. The interim 100 must neither end
  // the exchange nor disturb the request body that comes after it.
  cases.push_back(
      {"expect_100_continue",
       {Req("PUT /f HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"),
        Resp("HTTP/1.1 100 Continue\r\n\r\n"), Req("data"), Resp("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n")},
       false,
       {"PUT /f HTTP/1.1 [Expect=100-continue,Content-Length=4] 4 'data' -> 100 HTTP/1.1 201 Created "
        "[Content-Length=0] 0 ''"}});
  // After a 101 the bytes of both directions are no longer parsed: those behind the head in the
  // same segment are not counted as body, and later text that looks like HTTP gives no exchange.
  // The explicit length of 11 keeps the zero bytes in the string.
  cases.push_back({"upgrade_then_opaque",
                   {Req("GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"),
                    Resp("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x05hello"),
                    Req(std::string("\x81\x85\0\0\0\0hello", 11) + "GET /not-http HTTP/1.1\r\n\r\n"),
                    Resp("HTTP/1.1 200 OK\r\n\r\n")},
                   false,
                   {"GET /ws HTTP/1.1 [Upgrade=websocket,Connection=Upgrade] 0 '' -> HTTP/1.1 101 Switching Protocols "
                    "[Upgrade=websocket] 0 '' upgraded"},
                   ParserState::kOpaque});
  // Asking for an upgrade changes nothing by itself; the answer decides. The second request is
  // already there before the 200 arrives and must still be parsed as HTTP afterwards.
  cases.push_back({"upgrade_refused_then_http",
                   {Req("GET / HTTP/1.1\r\nUpgrade: h2c\r\n\r\nGET /next HTTP/1.1\r\n\r\n"),
                    Resp("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\naHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb")},
                   false,
                   {"GET / HTTP/1.1 [Upgrade=h2c] 0 '' -> HTTP/1.1 200 OK [Content-Length=1] 1 'a'",
                    "GET /next HTTP/1.1 [] 0 '' -> HTTP/1.1 200 OK [Content-Length=1] 1 'b'"}});
  // A 200 to CONNECT has no body although it names no length: what follows belongs to the tunnel,
  // so the exchange is marked upgraded and the connection ends up opaque.
  cases.push_back({"connect_tunnel",
                   {Req("CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n"),
                    Resp("HTTP/1.1 200 Connection established\r\n\r\n\x16\x03\x01"), Req("\x16\x03\x01\x00")},
                   false,
                   {"CONNECT h:443 HTTP/1.1 [Host=h:443] 0 '' -> HTTP/1.1 200 Connection established [] 0 '' upgraded"},
                   ParserState::kOpaque});
  // The segments after the stop are still fed and Finish is still called, so this also checks that
  // a stopped parser keeps its state and its reason.
  cases.push_back({"garbage",
                   {Req("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"), Resp("\x16\x03\x03\x00\x5a")},
                   false,
                   {},
                   ParserState::kStopped,
                   "not an HTTP/1.x request"});
  // The preface has the shape of a request line and gets a stop reason of its own, unlike "GET /
  // HTTP/2.0" further down, which is refused as not HTTP/1.x.
  cases.push_back({"http2_prior_knowledge",
                   {Req("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"), Resp(std::string("\0\0\x12\x04\0\0\0\0\0", 9))},
                   false,
                   {},
                   ParserState::kStopped,
                   "HTTP/2 connection preface"});
  // Stopping does not take back or repeat an exchange that was already given out.
  cases.push_back({"garbage_after_an_exchange",
                   {Req("GET / HTTP/1.1\r\n\r\n"), Resp("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"),
                    Req("SSH-2.0-OpenSSH\r\n")},
                   false,
                   {"GET / HTTP/1.1 [] 0 '' -> HTTP/1.1 200 OK [Content-Length=0] 0 ''"},
                   ParserState::kStopped,
                   "not an HTTP/1.x request"});
  // The limit holds for each head on its own, so the first exchange passes. The second request
  // never gets a complete head and leaves no exchange, and its answer is ignored.
  cases.push_back({"header_block_over_limit",
                   {Req("GET /1 HTTP/1.1\r\n\r\n"), Resp("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"),
                    Req("GET /2 HTTP/1.1\r\nX-Big: " + Big(300) + "\r\n\r\n"),
                    Resp("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")},
                   false,
                   {"GET /1 HTTP/1.1 [] 0 '' -> HTTP/1.1 200 OK [Content-Length=0] 0 ''"},
                   ParserState::kStopped,
                   "header block over the limit",
                   ParserLimits{.maxHeaderBlock = 128, .maxBodyCapture = 256 * 1024}});
  {
    // The head limit counts every byte of a head and the empty lines before
    // it: a head of exactly the limit passes, one byte more stops the parser,
    // whether that byte falls in a field line or in the start line.
    const ParserLimits limit64{.maxHeaderBlock = 64, .maxBodyCapture = 256 * 1024};
    // The sums for the limit of 64: the request line with its line end is 16 bytes, "X: " is 3 and
    // the last two line ends are 4, leaving 41 for the value. Two empty lines in front cost 4
    // more, leaving 37. Without fields, "GET /", " HTTP/1.1" and the line ends take 18, leaving 46
    // for the target.
    struct Edge {
      std::string name;
      std::string bytes;  // empty lines, then the head
      // The expected request side up to the field list, or empty when the head must be refused.
      std::string summary;
    };
    const Edge edges[] = {
        {"head_at_limit", "GET / HTTP/1.1\r\nX: " + Big(41) + "\r\n\r\n", "GET / HTTP/1.1 [X=" + Big(41) + "]"},
        {"head_one_over_limit", "GET / HTTP/1.1\r\nX: " + Big(42) + "\r\n\r\n", ""},
        {"head_after_empty_lines_at_limit", "\r\n\r\nGET / HTTP/1.1\r\nX: " + Big(37) + "\r\n\r\n",
         "GET / HTTP/1.1 [X=" + Big(37) + "]"},
        {"head_after_empty_lines_one_over_limit", "\r\n\r\nGET / HTTP/1.1\r\nX: " + Big(38) + "\r\n\r\n", ""},
        {"start_line_at_limit", "GET /" + Big(46) + " HTTP/1.1\r\n\r\n", "GET /" + Big(46) + " HTTP/1.1 []"},
        {"start_line_over_limit", "GET /" + Big(60) + " HTTP/1.1\r\n\r\n", ""},
    };
    for (const auto& e : edges) {
      if (e.summary.empty()) {
        cases.push_back(
            {e.name, {Req(e.bytes)}, false, {}, ParserState::kStopped, "header block over the limit", limit64});
      } else {
        // The 204 is there to complete the exchange; its own head of 27 bytes stays well under the
        // same limit.
        cases.push_back({e.name,
                         {Req(e.bytes), Resp("HTTP/1.1 204 No Content\r\n\r\n")},
                         false,
                         {e.summary + " 0 '' -> HTTP/1.1 204 No Content [] 0 ''"},
                         ParserState::kFinished,
                         {},
                         limit64});
      }
    }
  }
  // A line at the edge of what is taken, and what the parser makes of it; an
  // empty `got` means the line is refused.
  struct Line {
    std::string name;
    // Start lines bring their own line end, because the line end is part of what is tried; field
    // lines do not, and get theirs when the case is built.
    std::string bytes;
    std::string got;
  };
  {
    // Start lines. A line that comes in one piece is checked whole, one cut
    // anywhere byte by byte: every feeding of the table must agree on each.
    const std::string m32(32, 'M');
    // Accepted and refused lines stand side by side at each edge, such as a method of 32 bytes
    // against one of 33.
    const Line requests[] = {
        {"method_of_32", m32 + " / HTTP/1.0\r\n", m32 + " / HTTP/1.0"},
        {"method_of_33", m32 + "M / HTTP/1.1\r\n", ""},
        {"request_line_ends_in_lf", "M-SEARCH * HTTP/1.1\n", "M-SEARCH * HTTP/1.1"},
        {"no_method", " / HTTP/1.1\r\n", ""},
        {"no_target", "GET  HTTP/1.1\r\n", ""},
        {"delete_byte_in_target", "GET /a\x7f HTTP/1.1\r\n", ""},
        {"tab_in_target", "GET /a\tb HTTP/1.1\r\n", ""},
        {"version_2", "GET / HTTP/2.0\r\n", ""},
        {"version_of_two_digits", "GET / HTTP/1.10\r\n", ""},
        {"version_letter", "GET / HTTP/1.x\r\n", ""},
        {"two_carriage_returns", "GET / HTTP/1.1\r\r\n", ""},
        {"words_after_the_version", "GET / HTTP/1.1 x\r\n", ""},
    };
    for (const auto& l : requests) {
      if (l.got.empty()) {
        // No empty line follows, so the parser has to refuse the line itself and may not wait for
        // the end of the head.
        cases.push_back({l.name, {Req(l.bytes)}, false, {}, ParserState::kStopped, "not an HTTP/1.x request"});
      } else {
        // The added line end closes a head without fields, which is why the summary shows an empty
        // list.
        cases.push_back({l.name,
                         {Req(l.bytes + "\r\n"), Resp("HTTP/1.1 204 No Content\r\n\r\n")},
                         false,
                         {l.got + " [] 0 '' -> HTTP/1.1 204 No Content [] 0 ''"}});
      }
    }
    // A missing reason and an empty one both give "HTTP/1.1 200 " with a blank at the end, because
    // Summary prints a blank before the reason even when there is none.
    const Line statuses[] = {
        {"status_line_ends_in_lf", "HTTP/1.0 200 OK\n", "HTTP/1.0 200 OK"},
        {"status_without_reason", "HTTP/1.1 200\r\n", "HTTP/1.1 200 "},
        {"status_with_empty_reason", "HTTP/1.1 200 \r\n", "HTTP/1.1 200 "},
        {"reason_with_control_bytes", "HTTP/1.1 599 a\x01\tb\r\n", "HTTP/1.1 599 a\x01\tb"},
        {"status_of_two_digits", "HTTP/1.1 20 OK\r\n", ""},
        {"status_of_four_digits", "HTTP/1.1 2000 OK\r\n", ""},
        {"carriage_return_inside_the_reason", "HTTP/1.1 200 O\rK\r\n", ""},
        {"carriage_return_after_the_status", "HTTP/1.1 200\rOK\r\n", ""},
        {"two_spaces_before_the_status", "HTTP/1.1  200 OK\r\n", ""},
        {"response_version_letter", "HTTP/1.x 200 OK\r\n", ""},
        {"response_version_2", "HTTP/2 200\r\n", ""},
    };
    for (const auto& l : statuses) {
      const Segment request = Req("GET / HTTP/1.1\r\n\r\n");
      if (l.got.empty()) {
        // Unlike a refused request line, a refused status line leaves an exchange behind: the
        // request was complete, so it comes out without an answer.
        cases.push_back({l.name,
                         {request, Resp(l.bytes)},
                         false,
                         {"GET / HTTP/1.1 [] 0 '' -> none incomplete"},
                         ParserState::kStopped,
                         "not an HTTP/1.x response"});
      } else {
        cases.push_back({l.name,
                         {request, Resp(l.bytes + "Content-Length: 0\r\n\r\n")},
                         false,
                         {"GET / HTTP/1.1 [] 0 '' -> " + l.got + " [Content-Length=0] 0 ''"}});
      }
    }
  }
  {
    // Field lines (without their line end), taken and refused, in request
    // and response heads.
    const Line fields[] = {
        {"no_space_after_colon", "X:v", "X=v"},
        {"value_white_space_trimmed", "X: \t v w \t", "X=v w"},
        {"empty_value", "X:", "X="},
        {"every_token_byte_in_a_name", "!#$%&'*+-.^_`|~09aZ: v", "!#$%&'*+-.^_`|~09aZ=v"},
        {"no_colon", "X-Flag", ""},
        {"empty_name", ": v", ""},
        {"space_in_name", "Bad Name: v", ""},
        {"space_before_colon", "X : v", ""},
        {"control_byte_in_name", "X\x01: v", ""},
        {"folding_without_a_field", " folded", ""},
    };
    // Each line gives two cases, one per direction, and the prefix keeps their names apart.
    for (const auto& f : fields) {
      if (f.got.empty()) {
        cases.push_back({"request_field_" + f.name,
                         {Req("GET / HTTP/1.1\r\n" + f.bytes + "\r\n\r\n")},
                         false,
                         {},
                         ParserState::kStopped,
                         "malformed request header field"});
        // The status line before the bad field was fine, yet the summary says "none": a response
        // shows up in the exchange only when its whole head has been taken.
        cases.push_back({"response_field_" + f.name,
                         {Req("GET / HTTP/1.1\r\n\r\n"), Resp("HTTP/1.1 204 No Content\r\n" + f.bytes + "\r\n\r\n")},
                         false,
                         {"GET / HTTP/1.1 [] 0 '' -> none incomplete"},
                         ParserState::kStopped,
                         "malformed response header field"});
      } else {
        cases.push_back({"request_field_" + f.name,
                         {Req("GET / HTTP/1.1\r\n" + f.bytes + "\r\n\r\n"), Resp("HTTP/1.1 204 No Content\r\n\r\n")},
                         false,
                         {"GET / HTTP/1.1 [" + f.got + "] 0 '' -> HTTP/1.1 204 No Content [] 0 ''"}});
        cases.push_back({"response_field_" + f.name,
                         {Req("GET / HTTP/1.1\r\n\r\n"), Resp("HTTP/1.1 204 No Content\r\n" + f.bytes + "\r\n\r\n")},
                         false,
                         {"GET / HTTP/1.1 [] 0 '' -> HTTP/1.1 204 No Content [" + f.got + "] 0 ''"}});
      }
    }
  }
  // Where a body ends, from the framing fields: names in any case, lists, and
  // the transfer coding over the length.
  cases.push_back(
      {"framing_names_in_any_case",
       {Req("POST / HTTP/1.1\r\ncontent-LENGTH: 3\r\n\r\nabc"),
        Resp("HTTP/1.1 200 OK\r\nTRANSFER-encoding: Chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n")},
       false,
       {"POST / HTTP/1.1 [content-LENGTH=3] 3 'abc' -> HTTP/1.1 200 OK [TRANSFER-encoding=Chunked] 1 'z'"}});
  // Repeating the same value in a list is accepted as that one length; the next case shows that
  // differing values stop the parser.
  cases.push_back({"content_length_list_of_one_value",
                   {Req("POST / HTTP/1.1\r\nContent-Length: 2, 2\r\n\r\nab"), Resp("HTTP/1.1 204 No Content\r\n\r\n")},
                   false,
                   {"POST / HTTP/1.1 [Content-Length=2, 2] 2 'ab' -> HTTP/1.1 204 No Content [] 0 ''"}});
  cases.push_back({"content_length_list_of_two_values",
                   {Req("POST / HTTP/1.1\r\nContent-Length: 2, 3\r\n\r\nab")},
                   false,
                   {},
                   ParserState::kStopped,
                   "invalid Content-Length"});
  // An empty value is an error and is not read as a length of 0.
  cases.push_back({"empty_content_length",
                   {Req("POST / HTTP/1.1\r\nContent-Length:\r\n\r\n")},
                   false,
                   {},
                   ParserState::kStopped,
                   "invalid Content-Length"});
  // Fields of the same name count as one list in their order, so "chunked" is the last coding and
  // sets the framing.
  cases.push_back(
      {"last_of_two_codings_chunked",
       {Req("POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nq\r\n0\r\n\r\n"),
        Resp("HTTP/1.1 204 No Content\r\n\r\n")},
       false,
       {"POST / HTTP/1.1 [Transfer-Encoding=gzip,Transfer-Encoding=chunked] 1 'q' -> HTTP/1.1 204 No Content "
        "[] 0 ''"}});
  // A request whose last coding is not chunked has no end the parser could find, since a request
  // body cannot run to the close. A response can, as the next case shows.
  cases.push_back({"request_coding_not_chunked",
                   {Req("POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n")},
                   false,
                   {},
                   ParserState::kStopped,
                   "transfer coding other than chunked"});
  cases.push_back({"response_coding_not_chunked_reads_to_close",
                   {Req("GET / HTTP/1.1\r\n\r\n"), Resp("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nraw")},
                   true,
                   {"GET / HTTP/1.1 [] 0 '' -> HTTP/1.1 200 OK [Transfer-Encoding=gzip] 3 'raw'"}});
  // If the length won, the first 10 bytes of the chunk framing would be taken as the body instead
  // of the single "q".
  cases.push_back(
      {"transfer_coding_over_content_length",
       {Req("POST / HTTP/1.1\r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nq\r\n0\r\n\r\n"),
        Resp("HTTP/1.1 204 No Content\r\n\r\n")},
       false,
       {"POST / HTTP/1.1 [Content-Length=10,Transfer-Encoding=chunked] 1 'q' -> HTTP/1.1 204 No Content [] 0 "
        "''"}});
  // The end of the response side completes a body only when no length was given; here 5 of 10
  // bytes are absent, so the exchange stays incomplete.
  cases.push_back({"cut_mid_response_body",
                   {Req("GET / HTTP/1.1\r\n\r\n"), Resp("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello")},
                   true,
                   {"GET / HTTP/1.1 [] 0 '' -> HTTP/1.1 200 OK [Content-Length=10] 5 'hello' incomplete"}});
  // A connection cut short is not a parse error: the state is still kFinished and no reason is
  // expected.
  cases.push_back({"cut_mid_request_body",
                   {Req("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc")},
                   false,
                   {"POST / HTTP/1.1 [Content-Length=10] 3 'abc' -> none incomplete"}});
  // The limit of 4 applies to each side on its own and across chunks: "abc" and the "d" of the
  // next chunk are kept, while all 7 bytes are counted. A cut capture does not make the exchange
  // incomplete.
  cases.push_back(
      {"body_over_capture_limit",
       {Req("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"),
        Resp("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789")},
       false,
       {"POST / HTTP/1.1 [Transfer-Encoding=chunked] 7 'abcd' cut -> HTTP/1.1 200 OK [Content-Length=10] 10 "
        "'0123' cut"},
       ParserState::kFinished,
       "",
       ParserLimits{.maxHeaderBlock = 64 * 1024, .maxBodyCapture = 4}});
  cases.push_back({"response_without_request",
                   {Resp("HTTP/1.1 200 OK\r\n\r\n")},
                   false,
                   {},
                   ParserState::kStopped,
                   "a response without a request"});
  // An empty line before the request is skipped, a bare line feed ends a line, and a continuation
  // line is joined by a single blank, so "a" and "  b" give "a b".
  cases.push_back({"lenient_line_ends_and_folding",
                   {Req("\r\nGET / HTTP/1.1\nX-Fold: a\n  b\n\n"), Resp("HTTP/1.1 200\nContent-Length: 1\n\nz")},
                   false,
                   {"GET / HTTP/1.1 [X-Fold=a b] 0 '' -> HTTP/1.1 200  [Content-Length=1] 1 'z'"}});
  // The framing fields decide from their whole value, continuation lines included.
  cases.push_back({"folded_framing_fields",
                   {Req("POST /a HTTP/1.1\r\nContent-Length:\r\n 3\r\n\r\nabc"),
                    Resp("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"),
                    Req("POST /b HTTP/1.1\r\nTransfer-Encoding: gzip\r\n , chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n"),
                    Resp("HTTP/1.1 204 No Content\r\n\r\n")},
                   false,
                   {"POST /a HTTP/1.1 [Content-Length=3] 3 'abc' -> HTTP/1.1 200 OK [Content-Length=0] 0 ''",
                    "POST /b HTTP/1.1 [Transfer-Encoding=gzip , chunked] 1 'z' -> HTTP/1.1 204 No Content [] 0 ''"}});
  // Two fields that disagree are treated like the list "3, 4", and the parser stops before any
  // exchange comes out.
  cases.push_back({"conflicting_content_length",
                   {Req("POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabc")},
                   false,
                   {},
                   ParserState::kStopped,
                   "invalid Content-Length"});
  // The response head was complete before the bad chunk size, so the status is kept and the
  // exchange comes out with an empty, unfinished body.
  cases.push_back({"malformed_chunk",
                   {Req("GET / HTTP/1.1\r\n\r\n"),
                    Resp("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n")},
                   false,
                   {"GET / HTTP/1.1 [] 0 '' -> HTTP/1.1 200 OK [Transfer-Encoding=chunked] 0 '' incomplete"},
                   ParserState::kStopped,
                   "malformed chunk size"});
  return cases;
}

// Each test below runs once per row of the table and differs from the others in how the bytes are
// cut or where the records come from.
class ParserTable : public ::testing::TestWithParam<Case> {};

TEST_P(ParserTable, WholeSegments) {
  const Case& c = GetParam();
  Check(c, FeedCase(c, [](std::size_t, const std::string& s) { return std::vector<std::string>{s}; }), "whole");
}

TEST_P(ParserTable, CutAtEveryByte) {
  const Case& c = GetParam();
  std::size_t total = 0;
  for (const auto& s : c.segments) total += s.bytes.size();
  // Starts at 1 and stops before the total, as a cut at either end would split nothing.
  for (std::size_t cut = 1; cut < total; ++cut) {
    auto cutter = [cut](std::size_t start, const std::string& s) {
      // At most one segment is split; a cut on a boundary leaves them all whole. With segments of
      // 10 and 8 bytes, a cut at 13 leaves the first alone and splits the second into 3 and 5.
      if (cut <= start || cut >= start + s.size()) return std::vector<std::string>{s};
      return std::vector<std::string>{s.substr(0, cut - start), s.substr(cut - start)};
    };
    Check(c, FeedCase(c, cutter), fmt::format("cut at {}", cut));
    // EXPECT does not end the test, so without this one broken case would report again for each
    // further cut.
    if (HasFailure()) return;
  }
}

TEST_P(ParserTable, OneBytePieces) {
  const Case& c = GetParam();
  Check(c,
        FeedCase(c,
                 [](std::size_t, const std::string& s) {
                   std::vector<std::string> out;
                   // Every byte becomes a piece, zero bytes included, so each token and line end
                   // is spread over several calls of Feed.
                   for (char ch : s) out.emplace_back(1, ch);
                   return out;
                 }),
        "1-byte pieces");
}

// Records that held other exchanges give the same exchanges as new ones.
TEST_P(ParserTable, ReusedRecords) {
  const Case& c = GetParam();
  Check(c,
        FeedCase(
            c, [](std::size_t, const std::string& s) { return std::vector<std::string>{s}; }, Records::kReused),
        "whole, reused records");
  // Small pieces make the parser build each text bit by bit in a record that was used before, so
  // old content left in a buffer would show.
  Check(c,
        FeedCase(
            c,
            [](std::size_t, const std::string& s) {
              std::vector<std::string> out;
              for (char ch : s) out.emplace_back(1, ch);
              return out;
            },
            Records::kReused),
        "1-byte pieces, reused records");
}

// The case name becomes part of the test name, so it has to be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Streams, ParserTable, ::testing::ValuesIn(Cases()),
                         [](const auto& p) { return p.param.name; });

// Times come from the stamps of the bytes: the start is the request's first
// byte, the time to first byte runs to the response's first byte (an interim
// answer counts), the duration to the response's last byte.
TEST(ExchangeParserTiming, StampsOfTheBytes) {
  std::vector<Exchange> got;
  ExchangeParser parser([&](Exchange&& e) { got.push_back(std::move(e)); });
  Stamp t0 = Stamp::Now();
  // Moves both clocks by the same amount from one fixed start, because the start of an exchange is
  // checked in wall time while its spans come from the monotonic clock.
  auto at = [&](int ms) {
    Stamp s = t0;
    s.mono += std::chrono::milliseconds(ms);
    s.wall += std::chrono::milliseconds(ms);
    return s;
  };
  parser.Feed(Direction::kRequest, std::string_view("POST / HTTP/1.1\r\nExpect: 100-continue\r\n"), at(0));
  parser.Feed(Direction::kRequest, std::string_view("Content-Length: 2\r\n\r\n"), at(5));
  parser.Feed(Direction::kResponse, std::string_view("HTTP/1.1 100 Continue\r\n\r\n"), at(20));
  parser.Feed(Direction::kRequest, std::string_view("ab"), at(30));
  parser.Feed(Direction::kResponse, std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nx"), at(70));
  // Only 1 of the 3 body bytes has arrived, so nothing may be given out yet.
  EXPECT_TRUE(got.empty());
  parser.Feed(Direction::kResponse, std::string_view("yz"), at(90));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].started, t0.wall);
  ASSERT_TRUE(got[0].timeToFirstByte.has_value());
  // The 20 ms belong to the interim 100; the final status line arrived only at 70.
  EXPECT_EQ(*got[0].timeToFirstByte, std::chrono::milliseconds(20));
  EXPECT_EQ(got[0].duration, std::chrono::milliseconds(90));
  EXPECT_TRUE(got[0].complete);

  // A connection that ends mid-exchange: the duration runs to its end, no first byte.
  parser.Feed(Direction::kRequest, std::string_view("GET /slow HTTP/1.1\r\n\r\n"), at(100));
  // The request began at 100 and the connection ends at 350, which gives the 250 ms expected
  // below.
  parser.Finish(at(350));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[1].timeToFirstByte.has_value());
  EXPECT_EQ(got[1].duration, std::chrono::milliseconds(250));
  EXPECT_FALSE(got[1].complete);
  EXPECT_EQ(got[1].status, 0);
}

// Bodies far over the capture limit are counted in full in one pass without
// keeping more than the limit.
TEST(ExchangeParserBodies, LargeBodyCountedKeptToLimit) {
  std::vector<Exchange> got;
  ExchangeParser parser([&](Exchange&& e) { got.push_back(std::move(e)); });
  // 3 MiB are 48 blocks of 64 KiB; the 7 bytes more make the last piece a short one, so the body
  // does not end on a block boundary.
  const std::size_t size = 3 * 1024 * 1024 + 7;
  parser.Feed(Direction::kRequest, std::string_view("GET /big HTTP/1.1\r\n\r\n"), Stamp::Now());
  parser.Feed(Direction::kResponse, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", size), Stamp::Now());
  const std::string block = Big(64 * 1024);
  std::size_t sent = 0;
  while (sent < size) {
    const std::size_t n = std::min(block.size(), size - sent);
    parser.Feed(Direction::kResponse, std::string_view(block.data(), n), Stamp::Now());
    sent += n;
  }
  // Finish is not called: the exchange must come out as soon as the last counted byte is fed, even
  // though most of the body was not kept.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].response.bodySize, static_cast<std::int64_t>(size));
  // No limits were passed to the parser, so this also pins the default capture limit of 256 KiB.
  EXPECT_EQ(got[0].response.body.size(), 256u * 1024);
  EXPECT_EQ(got[0].response.body.substr(0, 26), Big(26));
  EXPECT_TRUE(got[0].response.bodyTruncated);
  EXPECT_TRUE(got[0].complete);
}

}  // namespace

namespace {

// Pipelined exchanges come out in order with their own answers, however the
// requests in flight overlap: always one ahead for a long time (the queue
// of open exchanges never empties), then a hundred at once.
TEST(ExchangeParserPipelining, ManyInFlightStayInOrder) {
  std::vector<std::string> got;
  ExchangeParser parser([&](Exchange&& e) {
    got.push_back(
        fmt::format("{} {} {} '{}'", e.target, e.status, e.complete ? "complete" : "incomplete", e.response.body));
  });
  auto req = [&](int i) {
    parser.Feed(Direction::kRequest, fmt::format("GET /{} HTTP/1.1\r\nHost: a\r\n\r\n", i), Stamp::Now());
  };
  auto resp = [&](int i) {
    // The body names the request it answers, so an answer joined to the wrong exchange would show
    // in the result.
    const std::string body = fmt::format("r{}", i);
    parser.Feed(Direction::kResponse, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body),
                Stamp::Now());
  };
  std::vector<std::string> want;
  auto expect = [&](int i) { want.push_back(fmt::format("/{} 200 complete 'r{}'", i, i)); };
  constexpr int kAhead = 300;
  // One request goes ahead of the loop. Each round then adds the next request before it answers
  // the current one, so the number open moves between 1 and 2 and does not reach 0.
  req(0);
  for (int i = 0; i < kAhead; ++i) {
    req(i + 1);
    resp(i);
    expect(i);
  }
  // Answers the last open request, so the queue is empty before the burst begins.
  resp(kAhead);
  expect(kAhead);
  // All hundred requests, 301 to 400, are open before the first of them is answered.
  for (int i = kAhead + 1; i <= kAhead + 100; ++i) req(i);
  for (int i = kAhead + 1; i <= kAhead + 100; ++i) {
    resp(i);
    expect(i);
  }
  parser.Finish(Stamp::Now());
  // Compares all 401 exchanges, 0 to 400, so a lost, doubled or swapped one fails here.
  EXPECT_EQ(got, want);
  EXPECT_EQ(parser.State(), ParserState::kFinished);
}

}  // namespace
