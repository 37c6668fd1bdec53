/*
 * Checks control messages as frames, which are a code byte, an eight-byte big-endian length and a
 * JSON body. Messages are packed, or frames built by hand where the header must be wrong, and then
 * read back through an in-memory stream that shows how many bytes were taken. Separate tests look
 * at the body encoder and decoder alone, down to their error texts. The last ones drive
 * FrameReader, which is fed bytes by its caller: ask what is wanted, feed, and take the message
 * once it is done.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/lib/io.h"
#include "engine/msg/ctl.h"
#include "engine/msg/msg.h"

namespace orv::msg {
namespace {

// An in-memory stream that remembers how far it was read.
class BytesReader : public Reader {
 public:
  // `chunk` caps what one Read returns, to imitate a connection that delivers little at a time.
  // The default of 1 MiB is larger than any frame here and so has no effect.
  explicit BytesReader(std::string data, std::size_t chunk = 1 << 20) : data_(std::move(data)), chunk_(chunk) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    // Tested before the end of the data, so a read of nothing succeeds even there.
    if (buf.empty()) return std::size_t{0};
    if (pos_ >= data_.size()) return ErrEOF();
    // With a chunk of 3, a caller that needs 8 bytes gets them as 3, 3 and 2.
    std::size_t n = std::min({buf.size(), data_.size() - pos_, chunk_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  std::size_t pos() const { return pos_; }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// Keeps one entry per Write call, so a test can count the calls as well as compare the bytes.
class RecordingWriter : public Writer {
 public:
  Error Write(std::span<const char> data) override {
    writes.emplace_back(data.begin(), data.end());
    // An empty Error means success and tests as false, which is why the tests expect success with
    // ASSERT_FALSE.
    return {};
  }
  std::vector<std::string> writes;
};

// Takes a signed length so that tests can write impossible ones. The highest byte goes first: 2
// becomes seven zero bytes and 0x02, and -1 becomes eight bytes of 0xFF.
std::string Header(char code, std::int64_t len) {
  std::string h(1, code);
  auto u = static_cast<std::uint64_t>(len);
  for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
  return h;
}

// The length always fits the body here; tests that need a mismatch join Header and a body
// themselves.
std::string Frame(char code, const std::string& body) {
  return Header(code, static_cast<std::int64_t>(body.size())) + body;
}

TEST(MsgPack, ReqWorkConnIsCodeLengthTwoAndEmptyObject) {
  auto frame = Pack(ReqWorkConn{});
  ASSERT_TRUE(frame.ok());
  // The size 11 is 1 + 8 + 2. It must be given, because the literal contains zero bytes and the
  // string would otherwise end after the 'r'.
  EXPECT_EQ(*frame, std::string("r\0\0\0\0\0\0\0\x02{}", 11));
}

TEST(MsgPack, LoginWritesDeclaredOrderAndLeavesEmptyValuesOut) {
  Login login;
  login.Version = "0.52.3";
  login.Os = "linux";
  login.Arch = "amd64";
  login.PrivilegeKey = "0123456789abcdef0123456789abcdef";
  login.Timestamp = 1700000000;
  // Given out of order on purpose: the body must list map keys sorted by byte value, so "B" comes
  // before "a" and "token" is last.
  login.Metas = {{"token", "t"}, {"B", "2"}, {"a", "1"}};
  login.PoolCount = 1;
  auto frame = Pack(login);
  ASSERT_TRUE(frame.ok());
  std::string body = frame->substr(kFrameHeaderSize);
  EXPECT_EQ(body,
            R"({"version":"0.52.3","os":"linux","arch":"amd64","privilege_key":"0123456789abcdef0123456789abcdef",)"
            R"("timestamp":1700000000,"metas":{"B":"2","a":"1","token":"t"},"pool_count":1})");
  // The length in the header counts the body alone, without the header's own bytes.
  EXPECT_EQ(frame->substr(0, kFrameHeaderSize), Header('o', static_cast<std::int64_t>(body.size())));
  for (const char* key : {"\"user\"", "\"hostname\"", "\"run_id\""}) EXPECT_EQ(body.find(key), std::string::npos);
}

TEST(MsgPack, ProxyDefinitionsWriteOnlyWhatIsSet) {
  NewProxy tcp;
  tcp.ProxyName = "db";
  tcp.ProxyType = "tcp";
  tcp.Metas = {{"tunnel_id", "7"}};
  tcp.RemotePort = 6000;
  EXPECT_EQ(EncodeBody(tcp), R"({"proxy_name":"db","proxy_type":"tcp","metas":{"tunnel_id":"7"},"remote_port":6000})");
  NewProxy http;
  http.ProxyName = "web";
  http.ProxyType = "http";
  http.SubDomain = "demo";
  EXPECT_EQ(EncodeBody(http), R"({"proxy_name":"web","proxy_type":"http","subdomain":"demo"})");
  // A message with nothing set is still an object, not an empty body.
  EXPECT_EQ(EncodeBody(Ping{}), "{}");
  NewWorkConn wc;
  wc.RunID = "abc";
  EXPECT_EQ(EncodeBody(wc), R"({"run_id":"abc"})");
}

TEST(MsgPack, StringsAreEscapedForJson) {
  CloseProxy c;
  // Covers each way a character can leave: a short escape for quote, backslash, newline and tab, a
  // hex escape for the angle brackets, the ampersand, 0x01 and U+2028, and unchanged for the valid
  // two-byte é. The lone 0xff is not UTF-8 and becomes the replacement character.
  static const char kRaw[] = "a\"b\\c\n\t<>&\x01 caf\xc3\xa9 \xff \xe2\x80\xa8";
  c.ProxyName = std::string(kRaw, sizeof(kRaw) - 1);
  EXPECT_EQ(EncodeBody(c), R"({"proxy_name":"a\"b\\c\n\t\u003c\u003e\u0026\u0001 café \ufffd \u2028"})");
}

TEST(MsgPack, WriteMsgIsOneWriteCallPerFrame) {
  RecordingWriter w;
  NewProxy p;
  p.ProxyName = std::string(20000, 'x');  // no limit when writing
  ASSERT_FALSE(WriteMsg(w, p));
  ASSERT_FALSE(WriteMsg(w, Ping{}));
  ASSERT_EQ(w.writes.size(), 2u);
  // Header and body arrive in the same call, so the first entry equals the whole packed frame.
  EXPECT_EQ(w.writes[0], *Pack(p));
  EXPECT_EQ(w.writes[1], std::string("h\0\0\0\0\0\0\0\x02{}", 11));
}

TEST(MsgRead, EveryTypeRoundTripsWithItsCode) {
  const MsgCtl& ctl = DefaultMsgCtl();
  // Runs over the variant's own size, so a type added to Message is covered too. kTypeCodes must
  // list the codes in the order of the variant's alternatives, which the index check enforces.
  for (std::size_t i = 0; i < std::variant_size_v<Message>; ++i) {
    Message m;
    ASSERT_TRUE(ctl.NewOf(kTypeCodes[i], m));
    ASSERT_EQ(m.index(), i);
    EXPECT_EQ(ctl.CodeOf(m), kTypeCodes[i]);
    BytesReader r(*Pack(m));
    auto got = ReadMsg(r);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->index(), i) << TypeName(m);
  }
}

TEST(MsgRead, PopulatedMessagesRoundTrip) {
  NatHoleResp nh;
  nh.TransactionID = "t1";
  nh.CandidateAddrs = {"1.2.3.4:5", "6.7.8.9:10"};
  nh.DetectBehavior.Role = "sender";
  nh.DetectBehavior.TTL = 7;
  // The zero in the second pair must come back as zero, whether or not the encoder writes it.
  nh.DetectBehavior.CandidatePorts = {{1000, 2000}, {3000, 0}};
  StartWorkConn sw;
  sw.ProxyName = "web";
  sw.SrcAddr = "1.2.3.4";
  // The largest value that a 16-bit port can hold.
  sw.SrcPort = 65535;
  sw.DstPort = 80;
  NewProxy np;
  np.ProxyName = "p";
  np.UseEncryption = true;
  np.CustomDomains = {"a.example", "b.example"};
  np.Headers = {{"X-Z", "1"}, {"X-A", "2"}};
  Login login;
  login.Timestamp = -5;
  login.RunID = "r";
  for (const Message& m : {Message(nh), Message(sw), Message(np), Message(login)}) {
    BytesReader r(*Pack(m), 3);  // short reads
    auto got = ReadMsg(r);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_TRUE(*got == m) << TypeName(m) << " " << EncodeBody(m);
  }
}

TEST(MsgRead, LengthLimitIsCheckedBeforeTheBody) {
  // The 17 are the 15 characters up to and including the value's opening quote and the 2 that
  // close the value and the object, so 10223 letters bring the body to exactly 10240, the longest
  // accepted.
  std::string ok_body = "{\"proxy_name\":\"" + std::string(10240 - 17, 'a') + "\"}";
  ASSERT_EQ(ok_body.size(), 10240u);
  BytesReader ok(Frame('c', ok_body));
  auto m = ReadMsg(ok);
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ(std::get<CloseProxy>(*m).ProxyName.size(), 10240u - 17);

  // A trailing blank keeps the JSON valid, so only the length of 10241 can be the reason for the
  // refusal.
  BytesReader big(Frame('c', ok_body + " "));
  auto err = ReadMsg(big);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().Text(), "message length exceed the limit");
  EXPECT_TRUE(err.error().Is(ErrMsgLengthExceed()));
  EXPECT_EQ(big.pos(), kFrameHeaderSize);  // no body byte consumed
}

TEST(MsgRead, BadHeadersFailWithTheirTexts) {
  struct Case {
    std::string bytes;
    std::string want;
    std::size_t consumed;
  };
  // A negative length and one that is too large have different texts, and the extreme values show
  // that neither wraps around into an accepted one. An unknown code fails after its single byte,
  // before the length is read.
  const Case cases[] = {
      {Header('4', -1) + "{}", "message length error", kFrameHeaderSize},
      {Header('4', INT64_MIN), "message length error", kFrameHeaderSize},
      {Header('4', INT64_MAX), "message length exceed the limit", kFrameHeaderSize},
      {Frame('x', "{}"), "message type error", 1},
      {Frame('\0', "{}"), "message type error", 1},
  };
  for (const auto& c : cases) {
    BytesReader r(c.bytes);
    auto got = ReadMsg(r);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_EQ(r.pos(), c.consumed) << c.want;
  }
}

TEST(MsgRead, EndOfStreamErrors) {
  // The stream ending before a frame's first byte is a plain end of file. Ending inside a frame,
  // after 4 header bytes or after 2 of 10 promised body bytes, is an unexpected one.
  BytesReader empty("");
  EXPECT_TRUE(ReadMsg(empty).error().Is(ErrEOF()));
  BytesReader half_header(Header('4', 2).substr(0, 4));
  EXPECT_TRUE(ReadMsg(half_header).error().Is(ErrUnexpectedEOF()));
  BytesReader short_body(Header('4', 10) + "{}");
  EXPECT_TRUE(ReadMsg(short_body).error().Is(ErrUnexpectedEOF()));
}

TEST(MsgRead, ReadMsgIntoDecodesWhateverKnownCode) {
  // The unknown key "extra" has to be skipped with its whole nested value.
  BytesReader r(Frame('2', R"({"version":"0.52.3","run_id":"abc","error":"","extra":[1,{"x":null}]})"));
  LoginResp resp;
  ASSERT_FALSE(ReadMsgInto(r, resp));
  EXPECT_EQ(resp.Version, "0.52.3");
  EXPECT_EQ(resp.RunID, "abc");
  EXPECT_EQ(resp.Error, "");

  BytesReader bad(Frame('x', "{}"));
  EXPECT_EQ(ReadMsgInto(bad, resp).Text(), "message type error");
}

TEST(MsgDecode, GoDecoderSemantics) {
  Pong pong;
  ASSERT_FALSE(DecodeBodyInto(R"({"error":"bad","unknown":{"deep":[1,2]}})", pong));
  EXPECT_EQ(pong.Error, "bad");

  LoginResp r;
  // Keys match without regard to case, and null is accepted for a string field.
  ASSERT_FALSE(DecodeBodyInto(R"({"RUN_ID":"x","Version":"v","error":null})", r));
  EXPECT_EQ(r.RunID, "x");
  EXPECT_EQ(r.Version, "v");

  // Both keys name run_id; they are applied in the order they arrive.
  LoginResp twice;
  ASSERT_FALSE(DecodeBodyInto(R"({"run_id":"exact","Run_Id":"folded"})", twice));
  EXPECT_EQ(twice.RunID, "folded");

  // Kelvin sign folds to k.
  NatHoleVisitor v;
  // The literal is split after the sign's last byte because the 'e' that follows is a hex digit
  // and would be read as part of the escape.
  ASSERT_FALSE(
      DecodeBodyInto("{\"sign_\xE2\x84\xAA"
                     "ey\":\"s\"}",
                     v));
  EXPECT_EQ(v.SignKey, "s");

  // Absent keys leave the supplied values alone.
  LoginResp keep;
  keep.Error = "old";
  ASSERT_FALSE(DecodeBodyInto(R"({"run_id":"n"})", keep));
  EXPECT_EQ(keep.Error, "old");

  // A body of null is no error, although it is not an object.
  EXPECT_FALSE(DecodeBodyInto("null", keep));
}

TEST(MsgDecode, WrongTypesAreErrors) {
  struct Case {
    std::string body;
    std::string want;
  };
  // The texts name the JSON kind, the field and the Go type wanted. The number itself appears only
  // when a number was expected but this one does not fit, like 1.5 or 2^32 for pool_count. A bad
  // value inside metas is reported with the element type string, not the map type.
  const Case cases[] = {
      {R"({"run_id":5})", "json: cannot unmarshal number into Go struct field Login.run_id of type string"},
      {R"({"timestamp":"5"})", "json: cannot unmarshal string into Go struct field Login.timestamp of type int64"},
      {R"({"pool_count":1.5})", "json: cannot unmarshal number 1.5 into Go struct field Login.pool_count of type int"},
      {R"({"pool_count":4294967296})",
       "json: cannot unmarshal number 4294967296 into Go struct field Login.pool_count of type int"},
      {R"({"metas":["a"]})", "json: cannot unmarshal array into Go struct field Login.metas of type map[string]string"},
      {R"({"metas":{"a":1}})", "json: cannot unmarshal number into Go struct field Login.metas of type string"},
      {R"([])", "json: cannot unmarshal array into Go value of type msg.Login"},
  };
  for (const auto& c : cases) {
    Login login;
    EXPECT_EQ(DecodeBodyInto(c.body, login).Text(), c.want) << c.body;
  }
  StartWorkConn sw;
  // 65536 is one past the range and would wrap to 0 if it were simply narrowed; it must be
  // refused, as must -1.
  EXPECT_EQ(DecodeBodyInto(R"({"src_port":65536})", sw).Text(),
            "json: cannot unmarshal number 65536 into Go struct field StartWorkConn.src_port of type uint16");
  EXPECT_EQ(DecodeBodyInto(R"({"src_port":-1})", sw).Text(),
            "json: cannot unmarshal number -1 into Go struct field StartWorkConn.src_port of type uint16");
  NewProxy np;
  EXPECT_EQ(DecodeBodyInto(R"({"use_encryption":"true"})", np).Text(),
            "json: cannot unmarshal string into Go struct field NewProxy.use_encryption of type bool");
  NatHoleResp nh;
  // The path joins the nested field names with dots and leaves out the position in the array.
  EXPECT_EQ(DecodeBodyInto(R"({"detect_behavior":{"candidate_ports":[{"from":"x"}]}})", nh).Text(),
            "json: cannot unmarshal string into Go struct field NatHoleResp.detect_behavior.candidate_ports.from of "
            "type int");

  Pong pong;
  for (const char* bad : {"", "{", "{\"error\":\"x\"} trailing", "{'a':1}"}) {
    Error err = DecodeBodyInto(bad, pong);
    ASSERT_TRUE(err) << bad;
    // Checks only that the text starts this way, since what follows depends on the fault found.
    EXPECT_EQ(err.Text().rfind("invalid JSON: ", 0), 0u) << err.Text();
  }
}

TEST(FrameReader, FeedsByteByByteAndNeverPastTheFrame) {
  LoginResp resp;
  resp.RunID = "run";
  // "RAW" stands for bytes that follow the frames on the same connection and must be left for
  // whoever reads next.
  std::string two = *Pack(resp) + *Pack(ReqWorkConn{}) + "RAW";
  FrameReader fr;
  std::size_t pos = 0;
  std::vector<std::size_t> wanted;
  std::vector<Message> got;
  while (got.size() < 2) {
    // Wanted tells how many bytes the current part still lacks: 1 for the code, then 8 for the
    // length. As only one byte is fed each time, the next answer is 7.
    std::size_t want = fr.Wanted();
    wanted.push_back(want);
    ASSERT_GT(want, 0u);
    auto used = fr.Feed(std::span<const char>(two.data() + pos, std::min<std::size_t>(want, 1)));
    ASSERT_TRUE(used.ok());
    pos += *used;
    if (fr.Done()) {
      auto m = fr.Take();
      ASSERT_TRUE(m.ok()) << m.error().Text();
      got.push_back(*m);
    }
  }
  EXPECT_EQ(two.substr(pos), "RAW");
  EXPECT_EQ(std::get<LoginResp>(got[0]).RunID, "run");
  EXPECT_TRUE(std::holds_alternative<ReqWorkConn>(got[1]));
  EXPECT_EQ(wanted[0], 1u);
  EXPECT_EQ(wanted[1], 8u);
  EXPECT_EQ(wanted[2], 7u);

  // Whole buffer at once: takes one frame only.
  FrameReader whole;
  // Feed reports how much it used. It stops at the end of the first frame although the span also
  // holds a second one and "RAW".
  auto used = whole.Feed(two);
  ASSERT_TRUE(used.ok());
  EXPECT_EQ(*used, Pack(resp)->size());
  ASSERT_TRUE(whole.Done());
  StartWorkConn into;
  EXPECT_FALSE(whole.TakeInto(into));  // no key of the LoginResp body is a StartWorkConn key
  // Taking the message makes the reader ready for the next frame, so it wants a code byte again.
  EXPECT_EQ(whole.Wanted(), 1u);
}

TEST(FrameReader, ErrorsStopTheReader) {
  FrameReader fr;
  // One byte over the limit. The header alone is enough for the refusal; no body is supplied.
  std::string bad = Header('c', 10241);
  auto used = fr.Feed(bad);
  ASSERT_FALSE(used.ok());
  EXPECT_TRUE(used.error().Is(ErrMsgLengthExceed()));
  // The failure sticks: further bytes are refused until Reset, after which a new frame is read
  // normally.
  EXPECT_FALSE(fr.Feed("x").ok());
  fr.Reset();
  EXPECT_TRUE(fr.Feed(*Pack(Ping{})).ok());
  EXPECT_TRUE(fr.Done());
}

}  // namespace
}  // namespace orv::msg
