// The dev service's REST API, driven over HTTPS with libcurl against the real executable.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "devserver/common/crypto.h"
#include "devserver/common/timefmt.h"
#include "devserver/store/store.h"
#include "support/devservice/harness.h"

namespace zl::dev::test {
namespace {

using json = nlohmann::json;

// With the last argument false, a body that is not JSON gives a discarded value instead of a parse
// exception. Such a value is neither an object nor an array.
json Json(const Response& r) { return json::parse(r.body, nullptr, false); }

// The error text of a JSON error reply ("" when the body is not one).
std::string ErrorText(const std::string& body) {
  auto j = json::parse(body, nullptr, false);
  // The tests run left to right, so the member is looked up only in an object that has it, and
  // read as a string only if it is one. An array such as [1,2] gives "".
  return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
}
std::string ErrorText(const Response& r) { return ErrorText(r.body); }

// One service process serves the whole suite, so accounts, tunnels and the release manifest carry
// over from test to test. Tests stay apart by creating accounts with unique e-mail addresses; a
// fixed address here would collide as soon as a second test used it. What is global to the
// service, such as the TCP port range, is shared by them.
class DevserverApi : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    svc_ = std::make_unique<ServiceProcess>(dir_->path(), std::vector<std::string>{"--tcp-ports", "41000-41099"});
  }
  static void TearDownTestSuite() {
    // The process is ended before its data directory is removed, the reverse of how they were set
    // up.
    svc_.reset();
    dir_.reset();
  }
  // A start that failed is reported in each test with the service's own reason, and the body of
  // the test does not run.
  void SetUp() override { ASSERT_TRUE(svc_->ready()) << svc_->failure(); }

  static ServiceProcess& svc() { return *svc_; }
  Client NewClient() { return Client(svc_->origin(), svc_->ca_file()); }

  // A new account (via admin) and a client signed in to it.
  Client SignedIn(const std::string& email, const std::string& plan = "pro") {
    // The password is always "pw-" followed by the address, and tests that sign in again later
    // rebuild it from that rule, so a change here has to be made there too.
    svc().Admin({"create-account", "--email", email, "--password", "pw-" + email, "--plan", plan});
    Client c = NewClient();
    EXPECT_EQ(c.Login(email, "pw-" + email).status, 200);
    return c;
  }

  // Checks the status and returns the parsed reply either way. A mismatch is recorded without
  // stopping the caller, which may then work with an error object instead of a tunnel.
  static json CreateTunnel(Client& c, const json& body, long want_status = 201) {
    auto r = c.Post("/api/tunnels", body.dump());
    EXPECT_EQ(r.status, want_status) << r.body;
    return Json(r);
  }

  // Returns the plaintext token but not its id. A test that wants to revoke the token has to find
  // the id in the admin listing.
  static std::string MintToken(Client& c) {
    auto r = c.Post("/api/client-tokens", R"({"label":"desktop-test"})");
    EXPECT_EQ(r.status, 201) << r.body;
    return Json(r).value("token", "");
  }

  // Uses a fresh client with no session cookie and its origin set to empty, so the bearer token is
  // the one credential. An empty token leaves the Authorization header out altogether. The ids are
  // raw JSON so that tests can also send wrong types, such as [7].
  Response Handshake(const std::string& token, const json& ids) {
    Client h = NewClient();
    h.set_origin("");
    std::vector<std::string> headers;
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    return h.Send("POST", "/api/client/handshake", json{{"tunnels", ids}}.dump(), headers);
  }

  static std::unique_ptr<TempDir> dir_;
  static std::unique_ptr<ServiceProcess> svc_;
};
std::unique_ptr<TempDir> DevserverApi::dir_;
std::unique_ptr<ServiceProcess> DevserverApi::svc_;

TEST_F(DevserverApi, LoginSetsAHardenedSessionCookie) {
  std::string email = UniqueEmail("cookie");
  svc().Admin({"create-account", "--email", email, "--password", "right", "--plan", "starter"});
  Client c = NewClient();
  auto r = c.Login(email, "right");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.set_cookies.size(), 1u);
  const std::string& cookie = r.set_cookies[0];
  // The leading "; " ties each match to an attribute, so the same word inside the cookie's value
  // would not count.
  for (const char* attr : {"; HttpOnly", "; Secure", "; SameSite=Strict", "; Path=/", "; Max-Age=", "; Expires="}) {
    EXPECT_NE(cookie.find(attr), std::string::npos) << attr << " in " << cookie;
  }
  EXPECT_GE(c.cookie().size(), 32u);
  // Signs in to the same account a second time, so the two cookies can differ only because
  // sessions are made per sign-in and not per account.
  Client other = NewClient();
  other.Login(email, "right");
  EXPECT_NE(other.cookie(), c.cookie()) << "every sign-in gets its own random session";

  auto me = c.Get("/api/auth/me");
  ASSERT_EQ(me.status, 200) << me.body;
  auto j = Json(me);
  EXPECT_EQ(j["email"], email);
  EXPECT_EQ(j["plan"], "starter");
  EXPECT_EQ(j["plan_name"], "Starter");
  EXPECT_EQ(j["tunnel_limit"], "3") << "a JSON string";
  EXPECT_EQ(j["tunnel_used"], "0") << "a JSON string";
  EXPECT_TRUE(j["id"].is_string());
  EXPECT_TRUE(j["role"].is_string());
}

TEST_F(DevserverApi, LoginRefusalsUseTheirStatusCodes) {
  std::string email = UniqueEmail("refuse");
  std::string unverified = UniqueEmail("unverified");
  svc().Admin({"create-account", "--email", email, "--password", "right"});
  svc().Admin({"create-account", "--email", unverified, "--password", "right", "--unverified"});
  // A wrong password and an unknown address both give 401, so the status does not tell which
  // accounts exist. An unverified account gives 403 only with the right password; with a wrong one
  // it looks like the others. Missing fields, wrong types and bodies that are not objects give
  // 400.
  struct Case {
    std::string body;
    long status;
  } cases[] = {
      {json{{"email", email}, {"password", "wrong"}}.dump(), 401},
      {json{{"email", UniqueEmail("nobody")}, {"password", "right"}}.dump(), 401},
      {json{{"email", unverified}, {"password", "right"}}.dump(), 403},
      {json{{"email", unverified}, {"password", "wrong"}}.dump(), 401},
      {json{{"email", email}}.dump(), 400},
      {json{{"email", email}, {"password", 7}}.dump(), 400},
      {"not json at all", 400},
      {"[1,2]", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A new client for each row, so that a cookie seen afterwards could come from this request
    // alone.
    Client cl = NewClient();
    auto r = cl.Post("/api/auth/login", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_FALSE(ErrorText(r).empty()) << r.body;
    EXPECT_TRUE(r.set_cookies.empty());
    EXPECT_TRUE(cl.cookie().empty());
  }
  // The e-mail address is matched without regard to case and surrounding blanks.
  Client upper = NewClient();
  std::string shouted = email;
  // The cast to unsigned char is required because toupper is undefined for negative values, which
  // a plain char may hold.
  for (auto& ch : shouted) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(upper.Login("  " + shouted + " ", "right").status, 200);
}

TEST_F(DevserverApi, RepeatedLoginFailuresAreThrottledPerAccount) {
  std::string email = UniqueEmail("throttle");
  std::string bystander = UniqueEmail("bystander");
  svc().Admin({"create-account", "--email", email, "--password", "right"});
  svc().Admin({"create-account", "--email", bystander, "--password", "right"});
  Client c = NewClient();
  // Five failures use up the allowance and still get 401 each. The sixth attempt gets 429 although
  // its password is right, so the throttle is checked before success can be reported.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(c.Login(email, "wrong").status, 401) << i;
  auto r = c.Login(email, "right");
  EXPECT_EQ(r.status, 429) << "even the right password waits out the window";
  EXPECT_FALSE(ErrorText(r).empty());
  EXPECT_TRUE(c.cookie().empty());
  // This client connects from the same loopback address, so the success also shows that the
  // throttle does not go by address.
  EXPECT_EQ(NewClient().Login(bystander, "right").status, 200) << "other accounts are not affected";
}

TEST_F(DevserverApi, StateChangingRequestsNeedTheServiceOrigin) {
  std::string email = UniqueEmail("origin");
  Client c = SignedIn(email);
  std::string port = std::to_string(svc().api_port());
  // Besides a foreign host, the list has near misses: the right host with another port, and the
  // right host and port under http instead of https. Scheme, host and port must therefore all
  // agree. "null" and the empty origin are refused as well.
  const std::vector<std::string> bad_origins{"https://evil.example", "https://127.0.0.1:1", "http://127.0.0.1:" + port,
                                             "null", ""};
  for (const std::string& bad : bad_origins) {
    SCOPED_TRACE(bad);
    c.set_origin(bad);
    auto create = c.Post("/api/tunnels", R"({"type":"http","local_addr":"127.0.0.1:3000"})");
    EXPECT_EQ(create.status, 403) << create.body;
    // Quota refusals are also 403 and are recognised by this word in their text, so an origin
    // refusal must not contain it.
    EXPECT_EQ(ErrorText(create).find("quota"), std::string::npos);
    EXPECT_EQ(c.Post("/api/client-tokens", R"({"label":"x"})").status, 403);
    EXPECT_EQ(c.Post("/api/auth/logout", "").status, 403);
    // Signing in is guarded too. The client is new because the signed-in one already holds a
    // session.
    Client fresh = NewClient();
    fresh.set_origin(bad);
    EXPECT_EQ(fresh.Login(email, "pw-" + email).status, 403);
  }
  // Going back to the accepted origin makes it possible to look at what the refused requests left
  // behind.
  c.set_origin(svc().origin());
  auto list = c.Get("/api/tunnels");
  EXPECT_EQ(Json(list).size(), 0u) << "refused requests changed nothing";
  EXPECT_EQ(c.Get("/api/auth/me").status, 200) << "refused logout kept the session";
  // Every name the service is reachable under counts as its own origin.
  for (const char* host : {"127.0.0.1", "localhost", "[::1]"}) {
    c.set_origin(std::string("https://") + host + ":" + port);
    EXPECT_EQ(c.Post("/api/client-tokens", R"({"label":"x"})").status, 201) << host;
  }
}

TEST_F(DevserverApi, EndpointsNeedASession) {
  Client anon = NewClient();
  // The ids in these paths do not exist, yet 401 is expected and not 404: the session is checked
  // before the lookup. POST sends a valid empty object so that the refusal cannot be due to an
  // unreadable body.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{{"GET", "/api/auth/me"},
                                                                              {"GET", "/api/tunnels"},
                                                                              {"POST", "/api/tunnels"},
                                                                              {"DELETE", "/api/tunnels/tun_x"},
                                                                              {"POST", "/api/client-tokens"},
                                                                              {"DELETE", "/api/client-tokens/tok_x"},
                                                                              {"GET", "/api/beta"}}) {
    SCOPED_TRACE(method + " " + path);
    auto r = anon.Send(method, path, method == "POST" ? "{}" : "");
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_FALSE(ErrorText(r).empty());
  }
  anon.set_cookie("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(anon.Get("/api/auth/me").status, 401) << "an unknown cookie is no session";
}

TEST_F(DevserverApi, LogoutEndsTheSession) {
  Client c = SignedIn(UniqueEmail("logout"));
  // Kept before logging out, since the reply tells the client to drop its cookie.
  std::string old = c.cookie();
  auto r = c.Post("/api/auth/logout", "");
  EXPECT_GE(r.status, 200);
  EXPECT_LT(r.status, 300);
  ASSERT_EQ(r.set_cookies.size(), 1u);
  EXPECT_NE(r.set_cookies[0].find("Max-Age=0"), std::string::npos);
  // Clearing the cookie in the browser is not enough. Presenting the old value from another client
  // must fail, which shows that the session was ended on the server.
  Client replay = NewClient();
  replay.set_cookie(old);
  EXPECT_EQ(replay.Get("/api/auth/me").status, 401);
}

// A request with neither Content-Length nor Transfer-Encoding has an empty body, as
// `curl -X POST URL` sends it: answered at once by its handler, and the connection stays open
// for the next request (the session's account, asked for with the same cookie).
TEST_F(DevserverApi, ARequestWithoutContentLengthHasAnEmptyBody) {
  struct Case {
    std::string method, path;
    int status;
    std::string error;  // the JSON error text; "" for a reply without one
    int me_after;       // GET /api/auth/me afterwards, with the same cookie
  } cases[] = {
      {"POST", "/api/auth/logout", 204, "", 401},
      {"POST", "/api/client-tokens", 400, "request body must be a JSON object", 200},
      {"POST", "/api/auth/login", 400, "request body must be a JSON object", 200},
      {"DELETE", "/api/tunnels/tun_missing", 404, "tunnel not found", 200},
      {"POST", "/api/nothing-here", 404, "not found", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Each row gets its own account and session, because the logout row destroys the one it uses.
    Client signed_in = SignedIn(UniqueEmail("unframed"));
    std::string host = "Host: 127.0.0.1:" + std::to_string(svc().api_port()) + "\r\n";
    std::string cookie = "Cookie: zl_session=" + signed_in.cookie() + "\r\n";
    RawTls conn(svc().api_port(), svc().ca_file());
    ASSERT_EQ(conn.failure(), "");
    // Written by hand on a raw TLS connection, as a client library might add a Content-Length by
    // itself. The headers end right after the cookie, with nothing saying how long a body would
    // be.
    ASSERT_TRUE(conn.Send(c.method + " " + c.path + " HTTP/1.1\r\n" + host + "Origin: " + svc().origin() + "\r\n" +
                          cookie + "\r\n"));
    RawReply first = conn.Read();
    EXPECT_EQ(first.status, c.status) << first.body;
    EXPECT_EQ(ErrorText(first.body), c.error) << first.body;
    if (c.path == "/api/auth/logout") {
      EXPECT_NE(first.Header("set-cookie").find("Max-Age=0"), std::string::npos);
    }
    // Sent on the same connection. A reply here shows that the first request neither closed the
    // connection nor left the service waiting for a body. Only the row that logged out expects 401
    // now.
    ASSERT_TRUE(conn.Send("GET /api/auth/me HTTP/1.1\r\n" + host + cookie + "\r\n"));
    RawReply me = conn.Read();
    EXPECT_EQ(me.status, c.me_after) << me.body;
  }
}

// Bodies that are framed but wrong are refused as before; a well-framed chunked body still
// reaches its handler.
TEST_F(DevserverApi, MalformedBodiesAreRefused) {
  std::string email = UniqueEmail("framing");
  svc().Admin({"create-account", "--email", email, "--password", "right"});
  // The password is wrong on purpose. A body that reaches the login handler gives 401, which tells
  // it apart from the 400 and 413 of bodies refused on the way.
  std::string login = json{{"email", email}, {"password", "wrong"}}.dump();
  // Chunk sizes are written in hexadecimal, so a body of 60 bytes is announced as 3c.
  auto hex = [](size_t n) { return fmt::format("{:x}", n); };
  // The first row is framed correctly: its text is 7 bytes, as announced, and fails as JSON. The
  // second announces 100 bytes and sends fewer. The last is well formed and has to get through to
  // the handler.
  struct Case {
    std::string name, headers, body;
    bool close_write;  // end the stream after the body
    int status;
    std::string error;
  } cases[] = {
      {"not JSON", "Content-Length: 7\r\n", "{\"email", false, 400, "request body must be a JSON object"},
      {"shorter than its Content-Length", "Content-Length: 100\r\n", login, true, 400, "bad request"},
      {"bad chunk size", "Transfer-Encoding: chunked\r\n", "zz\r\n" + login + "\r\n0\r\n\r\n", false, 400,
       "bad request"},
      {"too large", "Content-Length: 70000\r\n", std::string(70000, ' '), false, 413, "request body too large"},
      {"chunked", "Transfer-Encoding: chunked\r\n", hex(login.size()) + "\r\n" + login + "\r\n0\r\n\r\n", false, 401,
       "invalid email or password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawTls conn(svc().api_port(), svc().ca_file());
    ASSERT_EQ(conn.failure(), "");
    ASSERT_TRUE(conn.Send("POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + svc().origin() + "\r\n" +
                          c.headers + "\r\n" + c.body));
    // Needed for the row that is shorter than announced: with the stream still open, the service
    // would have reason to wait for the remaining bytes.
    if (c.close_write) conn.CloseWrite();
    RawReply r = conn.Read();
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(ErrorText(r.body), c.error) << r.body;
  }
}

TEST_F(DevserverApi, DesktopTokensAreShownOnceAndStoredHashed) {
  std::string email = UniqueEmail("tokens");
  Client c = SignedIn(email);
  auto r = c.Post("/api/client-tokens", R"({"label":"desktop-host-2026-12-15T10:00:00+01:00"})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto tok = Json(r);
  std::string id = tok["id"], plaintext = tok["token"];
  EXPECT_EQ(tok["label"], "desktop-host-2026-12-15T10:00:00+01:00");
  EXPECT_GE(plaintext.size(), 32u);

  std::string listing = svc().Admin({"list-tokens"});
  // The admin listing identifies the token by the hash of its plaintext, so hashing the value from
  // the reply must lead to the same entry.
  EXPECT_NE(listing.find("desktop id=" + id), std::string::npos) << listing;
  EXPECT_NE(listing.find("sha256=" + Sha256Hex(plaintext)), std::string::npos);
  EXPECT_EQ(listing.find(plaintext), std::string::npos);
  // SQLite keeps recent writes in the write-ahead log before moving them to the main file, so
  // looking in the database file alone could miss a plaintext token.
  for (const char* file : {"/zephlane.db", "/zephlane.db-wal"}) {
    EXPECT_EQ(ReadFile(svc().data_dir() + file).find(plaintext), std::string::npos) << file;
  }

  // Revoking: the owner may, twice; others and unknown ids get 404.
  Client stranger = SignedIn(UniqueEmail("stranger"));
  // A foreign token answers 404, just like an id that does not exist, so a stranger does not learn
  // that it does. The listing is checked next to see that the entry still belongs to its owner.
  EXPECT_EQ(stranger.Delete("/api/client-tokens/" + id).status, 404);
  EXPECT_NE(svc()
                .Admin({"list-tokens"})
                .find("desktop id=" + id + " account=" + Json(c.Get("/api/auth/me"))["id"].get<std::string>()),
            std::string::npos);
  EXPECT_EQ(c.Delete("/api/client-tokens/tok_doesnotexist").status, 404);
  auto del = c.Delete("/api/client-tokens/" + id);
  EXPECT_EQ(del.status, 204) << del.body;
  // Revoking keeps the entry and marks it, so doing it again succeeds. Tunnels behave differently:
  // deleting one twice gives 404.
  EXPECT_EQ(c.Delete("/api/client-tokens/" + id).status, 204);
  std::string after = svc().Admin({"list-tokens"});
  auto line_start = after.find("desktop id=" + id);
  ASSERT_NE(line_start, std::string::npos);
  // Cut down to this token's own line, because other tokens in the shared service may be revoked
  // as well and would satisfy the search below.
  std::string line = after.substr(line_start, after.find('\n', line_start) - line_start);
  EXPECT_NE(line.find("revoked=true"), std::string::npos) << line;
}

TEST_F(DevserverApi, TunnelsAreCreatedListedAndDeleted) {
  Client c = SignedIn(UniqueEmail("tunnels"));
  std::string sub = "web-" + RandomLabel(8);
  auto http =
      CreateTunnel(c, {{"type", "http"}, {"name", "My site"}, {"subdomain", sub}, {"local_addr", "127.0.0.1:3000"}});
  EXPECT_EQ(http["type"], "http");
  EXPECT_EQ(http["name"], "My site");
  EXPECT_EQ(http["subdomain"], sub);
  EXPECT_EQ(http["local_addr"], "127.0.0.1:3000");
  // The address is put together from the subdomain, ".localhost" and the service's public HTTP
  // port, not the local address behind the tunnel.
  EXPECT_EQ(http["public_url"], "http://" + sub + ".localhost:" + std::to_string(svc().http_port()));
  EXPECT_EQ(http["lease_status"], "active");
  EXPECT_EQ(http["runnable"], true);
  EXPECT_TRUE(http["expires_at"].is_null());
  // Fields that belong to the other type are left out, whereas expires_at is present with the
  // value null. Readers have to handle both forms of absence.
  EXPECT_FALSE(http.contains("remote_port"));
  ASSERT_TRUE(http["id"].is_string());

  auto tcp = CreateTunnel(c, {{"type", "tcp"}, {"local_addr", "[::1]:5432"}});
  // Asserted before the conversion to int on the next line, which would throw for a missing or
  // non-numeric value.
  ASSERT_TRUE(tcp["remote_port"].is_number_integer()) << tcp;
  int port = tcp["remote_port"];
  EXPECT_GE(port, 41000);
  EXPECT_LE(port, 41002);
  EXPECT_EQ(tcp["public_port"], port);
  EXPECT_EQ(tcp["public_url"], "tcp://localhost:" + std::to_string(port));
  EXPECT_FALSE(tcp.contains("subdomain"));
  EXPECT_FALSE(tcp["name"].get<std::string>().empty());

  // Without a subdomain an http tunnel gets a random valid one.
  auto random = CreateTunnel(c, {{"type", "http"}, {"local_addr", ":8080"}});
  std::string rsub = random["subdomain"];
  EXPECT_FALSE(rsub.empty());
  EXPECT_EQ(rsub.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-"), std::string::npos);

  auto list = Json(c.Get("/api/tunnels"));
  ASSERT_TRUE(list.is_array());
  EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(Json(c.Get("/api/auth/me"))["tunnel_used"], "3");

  auto del = c.Delete("/api/tunnels/" + http["id"].get<std::string>());
  EXPECT_EQ(del.status, 204) << del.body;
  // The second deletion finds nothing, and the count checked next shows that the other two tunnels
  // were not touched.
  EXPECT_EQ(c.Delete("/api/tunnels/" + http["id"].get<std::string>()).status, 404);
  EXPECT_EQ(Json(c.Get("/api/tunnels")).size(), 2u);
  // A deleted tunnel's subdomain is free again.
  CreateTunnel(c, {{"type", "http"}, {"subdomain", sub}, {"local_addr", "127.0.0.1:3000"}});
}

TEST_F(DevserverApi, BadTunnelRequestsAreRefused) {
  Client c = SignedIn(UniqueEmail("badtunnel"));
  // Claimed first so that the last row of the table meets an existing name. That row is well
  // formed, hence 409 for the conflict and not 400.
  std::string taken = "taken-" + RandomLabel(6);
  CreateTunnel(c, {{"type", "http"}, {"subdomain", taken}, {"local_addr", "127.0.0.1:3000"}});
  // Includes values just past a limit: a 64-character subdomain, one more than a DNS label may
  // have, and a 65-character name. Port 99999 is refused here, although splitHostPort in the
  // client accepts it. The type is matched with its case, as the client does.
  struct Case {
    json body;
    long status;
  } cases[] = {
      {{{"type", "udp"}, {"local_addr", "127.0.0.1:53"}}, 400},
      {{{"type", "HTTP"}, {"local_addr", "127.0.0.1:80"}}, 400},
      {{{"local_addr", "127.0.0.1:80"}}, 400},
      {{{"type", "http"}, {"local_addr", "localhost"}}, 400},
      {{{"type", "http"}, {"local_addr", "127.0.0.1:"}}, 400},
      {{{"type", "http"}, {"local_addr", "127.0.0.1:99999"}}, 400},
      {{{"type", "http"}, {"local_addr", "::1:80"}}, 400},
      {{{"type", "http"}, {"local_addr", "127.0.0.1:80"}, {"subdomain", "Upper"}}, 400},
      {{{"type", "http"}, {"local_addr", "127.0.0.1:80"}, {"subdomain", "-dash"}}, 400},
      {{{"type", "http"}, {"local_addr", "127.0.0.1:80"}, {"subdomain", "a.b"}}, 400},
      {{{"type", "http"}, {"local_addr", "127.0.0.1:80"}, {"subdomain", "x';--"}}, 400},
      {{{"type", "http"}, {"local_addr", "127.0.0.1:80"}, {"subdomain", std::string(64, 'a')}}, 400},
      {{{"type", "http"}, {"local_addr", "127.0.0.1:80"}, {"name", std::string(65, 'n')}}, 400},
      {{{"type", "http"}, {"local_addr", "127.0.0.1:80"}, {"subdomain", 5}}, 400},
      {{{"type", "http"}, {"local_addr", "127.0.0.1:80"}, {"subdomain", taken}}, 409},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body.dump());
    auto r = c.Post("/api/tunnels", tc.body.dump());
    EXPECT_EQ(r.status, tc.status) << r.body;
    EXPECT_FALSE(ErrorText(r).empty()) << r.body;
  }
  EXPECT_EQ(c.Post("/api/tunnels", "{broken").status, 400);
  // The one remaining tunnel is the one created before the table ran.
  EXPECT_EQ(Json(c.Get("/api/tunnels")).size(), 1u) << "no refused request created anything";
}

TEST_F(DevserverApi, ATunnelBeyondThePlanLimitIsAQuotaRefusal) {
  std::string email = UniqueEmail("quota");
  Client c = SignedIn(email, "free");
  EXPECT_EQ(Json(c.Get("/api/auth/me"))["plan_name"], "Free trial");
  EXPECT_EQ(Json(c.Get("/api/auth/me"))["tunnel_limit"], "1");
  CreateTunnel(c, {{"type", "http"}, {"local_addr", "127.0.0.1:3000"}});
  // Tries both types, since the limit of 1 counts tunnels of any type together.
  for (const char* type : {"http", "tcp"}) {
    auto r = c.Post("/api/tunnels", json{{"type", type}, {"local_addr", "127.0.0.1:3001"}}.dump());
    EXPECT_EQ(r.status, 403) << r.body;
    // The status alone does not identify the reason, as wrong origins and suspensions also give
    // 403; the word in the text does.
    EXPECT_NE(ErrorText(r).find("quota"), std::string::npos) << r.body;
  }
  EXPECT_EQ(Json(c.Get("/api/tunnels")).size(), 1u);
  // A larger limit opens a slot; a released tunnel frees its slot.
  svc().Admin({"set-plan", "--email", email, "--plan", "free", "--limit", "2"});
  // The account now has 2 of 2 in use, so the next request is refused. Releasing this tunnel
  // brings the count to 1, and the creation at the end of the test fits again.
  auto second = CreateTunnel(c, {{"type", "tcp"}, {"local_addr", "127.0.0.1:22"}});
  EXPECT_EQ(c.Post("/api/tunnels", R"({"type":"http","local_addr":"127.0.0.1:1"})").status, 403);
  svc().Admin({"set-tunnel", "--id", second["id"], "--lease-status", "released"});
  EXPECT_EQ(Json(c.Get("/api/auth/me"))["tunnel_used"], "1");
  CreateTunnel(c, {{"type", "http"}, {"local_addr", "127.0.0.1:3002"}});
}

TEST(DevserverPorts, TcpPortsComeFromTheConfiguredRange) {
  // A service of its own whose range holds three ports.
  TempDir dir;
  // A separate process, because the range must be small enough to use up and the suite's shared
  // service gives ports to other tests.
  ServiceProcess svc(dir.path(), {"--tcp-ports", "41100-41102"});
  ASSERT_TRUE(svc.ready()) << svc.failure();
  svc.Admin({"create-account", "--email", "ports@example.test", "--password", "pw", "--plan", "pro"});
  Client c(svc.origin(), svc.ca_file());
  ASSERT_EQ(c.Login("ports@example.test", "pw").status, 200);
  std::vector<std::string> ids;
  std::set<int> ports;
  for (int i = 0; i < 3; ++i) {
    auto r = c.Post("/api/tunnels", R"({"type":"tcp","local_addr":"127.0.0.1:22"})");
    ASSERT_EQ(r.status, 201) << r.body;
    ids.push_back(Json(r)["id"]);
    int port = Json(r)["remote_port"];
    EXPECT_GE(port, 41100);
    EXPECT_LE(port, 41102);
    EXPECT_TRUE(ports.insert(port).second) << "ports are never shared";
  }
  // The account's plan still has room, so running out of ports is a shortage of the service: 503
  // and not a 403 quota refusal.
  auto full = c.Post("/api/tunnels", R"({"type":"tcp","local_addr":"127.0.0.1:22"})");
  EXPECT_EQ(full.status, 503);
  EXPECT_FALSE(ErrorText(full).empty());
  EXPECT_EQ(c.Delete("/api/tunnels/" + ids[1]).status, 204);
  auto reused = c.Post("/api/tunnels", R"({"type":"tcp","local_addr":"127.0.0.1:22"})");
  ASSERT_EQ(reused.status, 201);
  // The set is sorted, so this is the middle port. The tunnel deleted was the second one created,
  // so the check also relies on ports being handed out in ascending order: 41100, 41101, 41102,
  // with 41101 freed and given out again.
  EXPECT_EQ(Json(reused)["remote_port"], *std::next(ports.begin()));
}

TEST_F(DevserverApi, AccountsCannotReachEachOthersTunnels) {
  Client owner = SignedIn(UniqueEmail("owner"));
  Client intruder = SignedIn(UniqueEmail("intruder"));
  auto t = CreateTunnel(owner, {{"type", "http"}, {"local_addr", "127.0.0.1:3000"}});
  std::string id = t["id"];
  EXPECT_EQ(Json(intruder.Get("/api/tunnels")).size(), 0u);
  auto del = intruder.Delete("/api/tunnels/" + id);
  // The answer is 404 and not 403, so another account's tunnel looks the same as one that does not
  // exist.
  EXPECT_EQ(del.status, 404) << del.body;
  std::string intruder_token = MintToken(intruder);
  auto hs = Handshake(intruder_token, json::array({id}));
  EXPECT_EQ(hs.status, 404) << hs.body;
  // Mixing an own tunnel with a foreign one does not help either.
  auto own = CreateTunnel(intruder, {{"type", "http"}, {"local_addr", "127.0.0.1:3000"}});
  // One foreign id refuses the whole request; the account's own tunnel is not granted on its own.
  EXPECT_EQ(Handshake(intruder_token, json::array({own["id"], id})).status, 404);
  // Looks from the owner's side to confirm that the refused deletion did not remove the tunnel.
  auto still = Json(owner.Get("/api/tunnels"));
  ASSERT_EQ(still.size(), 1u);
  EXPECT_EQ(still[0]["id"], id);
}

TEST_F(DevserverApi, HandshakeIssuesAClientTokenForTheOwnersTunnels) {
  std::string email = UniqueEmail("handshake");
  Client c = SignedIn(email);
  std::string sub = "hs-" + RandomLabel(6);
  auto http =
      CreateTunnel(c, {{"type", "http"}, {"name", "site"}, {"subdomain", sub}, {"local_addr", "127.0.0.1:3000"}});
  auto tcp = CreateTunnel(c, {{"type", "tcp"}, {"name", "db"}, {"local_addr", "127.0.0.1:5432"}});
  std::string token = MintToken(c);

  // The tunnels are requested in the opposite order to their creation, so the checks on p0 and p1
  // show that the reply follows the request.
  auto r = Handshake(token, json::array({tcp["id"], http["id"]}));
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = Json(r);
  EXPECT_EQ(j["server_addr"], "127.0.0.1:" + std::to_string(svc().tunnel_port()));
  std::string client_token = j["client_token"];
  EXPECT_GE(client_token.size(), 32u);
  ASSERT_EQ(j["proxies"].size(), 2u);
  auto p0 = j["proxies"][0], p1 = j["proxies"][1];
  EXPECT_EQ(p0["type"], "tcp");
  EXPECT_EQ(p0["remote_port"], tcp["remote_port"]);
  EXPECT_EQ(p0["local_addr"], "127.0.0.1:5432");
  EXPECT_EQ(p0["display_name"], "db");
  EXPECT_EQ(p0["public_url"], tcp["public_url"]);
  EXPECT_FALSE(p0.contains("subdomain"));
  EXPECT_EQ(p1["type"], "http");
  EXPECT_EQ(p1["subdomain"], sub);
  EXPECT_EQ(p1["public_url"], http["public_url"]);
  EXPECT_FALSE(p1.contains("remote_port"));
  EXPECT_NE(p0["name"], p1["name"]) << "proxy names are unique";
  EXPECT_TRUE(p1["metas"].is_object());

  // The tunnel server's view: the client token names the account and the granted tunnels,
  // and nothing stored contains it in plain text.
  auto store = Store::Open(svc().data_dir() + "/zephlane.db");
  ASSERT_TRUE(store.ok()) << store.error().Text();
  // Opens the service's own database while the service runs. The lookup reports failure and
  // absence separately: the result must be ok, and the optional inside it says whether the token
  // is known.
  auto grant = store.value()->ClientTokenOwner(client_token);
  ASSERT_TRUE(grant.ok());
  ASSERT_TRUE(grant.value().has_value());
  EXPECT_EQ(grant.value()->account_id, Json(c.Get("/api/auth/me"))["id"]);
  EXPECT_EQ(grant.value()->tunnel_ids, (std::vector<std::string>{tcp["id"], http["id"]}));
  // One extra character must make the token unknown, so a match on its beginning is not enough.
  EXPECT_FALSE(store.value()->ClientTokenOwner(client_token + "x").value().has_value());
  EXPECT_EQ(ReadFile(svc().data_dir() + "/zephlane.db-wal").find(client_token), std::string::npos);

  // An empty selection is a valid (empty) engine configuration.
  auto empty = Handshake(token, json::array());
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(Json(empty)["proxies"].size(), 0u);

  // Revoking the desktop token ends both the handshake and its client tokens.
  auto tokens = svc().Admin({"list-tokens"});
  // The token's id is not known here, so its entry is found through the hash. Searching backwards
  // from there finds the start of the same entry, and 11 is the length of "desktop id=". The id
  // then runs up to the next space.
  auto pos = tokens.find("sha256=" + Sha256Hex(token));
  ASSERT_NE(pos, std::string::npos);
  auto id_pos = tokens.rfind("desktop id=", pos) + 11;
  std::string token_id = tokens.substr(id_pos, tokens.find(' ', id_pos) - id_pos);
  EXPECT_EQ(c.Delete("/api/client-tokens/" + token_id).status, 204);
  auto revoked = Handshake(token, json::array({http["id"]}));
  EXPECT_EQ(revoked.status, 401) << revoked.body;
  // The client token was issued before the revocation and is refused too, so a desktop token's end
  // also covers what it handed out.
  EXPECT_FALSE(store.value()->ClientTokenOwner(client_token).value().has_value());
}

TEST_F(DevserverApi, HandshakeRefusals) {
  Client c = SignedIn(UniqueEmail("hsrefuse"));
  auto t = CreateTunnel(c, {{"type", "http"}, {"local_addr", "127.0.0.1:3000"}});
  std::string id = t["id"];
  std::string token = MintToken(c);
  // An absent token and an unknown one of plausible shape both give 401. With a valid token the
  // ids decide: an unknown one gives 404, while a duplicate or a number in place of a string gives
  // 400.
  EXPECT_EQ(Handshake("", json::array({id})).status, 401);
  EXPECT_EQ(Handshake("zld_" + std::string(64, '0'), json::array({id})).status, 401);
  EXPECT_EQ(Handshake(token, json::array({"tun_missing"})).status, 404);
  EXPECT_EQ(Handshake(token, json::array({id, id})).status, 400);
  EXPECT_EQ(Handshake(token, json::array({7})).status, 400);
  Client h = NewClient();
  h.set_origin("");
  // A valid token with an object that lacks the tunnel list, then with a body that is not JSON:
  // both are bad requests, not empty selections. An empty list has to be sent explicitly.
  EXPECT_EQ(h.Send("POST", "/api/client/handshake", "{}", {"Authorization: Bearer " + token}).status, 400);
  EXPECT_EQ(h.Send("POST", "/api/client/handshake", "nope", {"Authorization: Bearer " + token}).status, 400);
  // The session cookie is no substitute for the desktop token.
  EXPECT_EQ(c.Post("/api/client/handshake", json{{"tunnels", {id}}}.dump()).status, 401);

  // A tunnel whose lease is not active, or has run out, cannot be connected.
  svc().Admin({"set-tunnel", "--id", id, "--lease-status", "suspended", "--release-after", "+86400"});
  auto listed = Json(c.Get("/api/tunnels"))[0];
  EXPECT_EQ(listed["lease_status"], "suspended");
  EXPECT_EQ(listed["runnable"], false);
  EXPECT_TRUE(listed["suspended_at"].is_string());
  EXPECT_TRUE(listed["release_after"].is_string());
  // The tunnel belongs to the caller, so this is 403 for its state and not the 404 used for
  // foreign or unknown ids.
  EXPECT_EQ(Handshake(token, json::array({id})).status, 403);
  // The lease is active again, but it expired 60 seconds ago. Being reported as online does not
  // help: runnable depends on the lease and its expiry, not on the status shown.
  svc().Admin({"set-tunnel", "--id", id, "--lease-status", "active", "--expires", "-60", "--status", "online"});
  listed = Json(c.Get("/api/tunnels"))[0];
  EXPECT_EQ(listed["status"], "online");
  EXPECT_FALSE(listed.contains("suspended_at"));
  EXPECT_EQ(listed["runnable"], false);
  EXPECT_EQ(Handshake(token, json::array({id})).status, 403);
  // Moving just the expiry into the future is enough to make the tunnel runnable, which shows that
  // the expiry was what held it back.
  svc().Admin({"set-tunnel", "--id", id, "--expires", "+3600"});
  EXPECT_EQ(Json(c.Get("/api/tunnels"))[0]["runnable"], true);
  EXPECT_EQ(Handshake(token, json::array({id})).status, 200);
}

TEST_F(DevserverApi, BetaReportsTrialExpiryAndSuspension) {
  std::string email = UniqueEmail("beta");
  Client c = SignedIn(email, "free");
  auto t = CreateTunnel(c, {{"type", "http"}, {"local_addr", "127.0.0.1:3000"}});
  std::string token = MintToken(c);
  auto beta = Json(c.Get("/api/beta"));
  EXPECT_EQ(beta["suspended"], false);
  // Checked before the value, because operator[] on a non-const object inserts null for a missing
  // key, and the null check alone would then pass without the field.
  EXPECT_TRUE(beta.contains("expires_at"));
  EXPECT_TRUE(beta["expires_at"].is_null());

  svc().Admin({"set-trial", "--email", email, "--expires", "2030-01-02T03:04:05Z"});
  EXPECT_EQ(Json(c.Get("/api/beta"))["expires_at"], "2030-01-02T03:04:05Z");

  // An ended trial on the free plan: reported, tunnels stop being runnable, nothing new.
  svc().Admin({"set-trial", "--email", email, "--expires", "-1"});
  auto expired = Json(c.Get("/api/beta"));
  // Compared as a time instead of as text, since the date was given relative to the service's
  // clock and its exact value is not known here.
  auto when = ParseRfc3339(expired["expires_at"].get<std::string>());
  ASSERT_TRUE(when.has_value());
  EXPECT_LE(*when, UnixNow());
  EXPECT_EQ(Json(c.Get("/api/tunnels"))[0]["runnable"], false);
  EXPECT_EQ(Handshake(token, json::array({t["id"]})).status, 403);
  // A paid plan is not held back by an old trial date.
  svc().Admin({"set-plan", "--email", email, "--plan", "starter"});
  EXPECT_EQ(Json(c.Get("/api/tunnels"))[0]["runnable"], true);
  // Back to the free plan, where a trial date counts, so that clearing the trial and the checks
  // after it apply to the same kind of account as before.
  svc().Admin({"set-plan", "--email", email, "--plan", "free"});

  svc().Admin({"clear-trial", "--email", email});
  EXPECT_TRUE(Json(c.Get("/api/beta"))["expires_at"].is_null());

  svc().Admin({"suspend", "--email", email});
  EXPECT_EQ(Json(c.Get("/api/beta"))["suspended"], true);
  auto refused = c.Post("/api/tunnels", R"({"type":"tcp","local_addr":"127.0.0.1:22"})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(ErrorText(refused).find("quota"), std::string::npos) << "a suspension is no quota refusal";
  // Suspension blocks the account's existing tunnel as well as new ones, and the token minted
  // earlier. Once it is lifted, the same token and tunnel work again without being recreated.
  EXPECT_EQ(Handshake(token, json::array({t["id"]})).status, 403);
  EXPECT_EQ(Json(c.Get("/api/tunnels"))[0]["runnable"], false);
  EXPECT_EQ(NewClient().Login(email, "pw-" + email).status, 200) << "a suspended account may still sign in";
  svc().Admin({"unsuspend", "--email", email});
  EXPECT_EQ(Json(c.Get("/api/beta"))["suspended"], false);
  EXPECT_EQ(Handshake(token, json::array({t["id"]})).status, 200);
}

TEST_F(DevserverApi, ReleaseManifest) {
  Client anon = NewClient();
  // Asked for without a session, unlike the account endpoints.
  auto r = anon.Get("/api/client/updates");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = Json(r);
  EXPECT_TRUE(j["version"].is_string());
  EXPECT_TRUE(j["platforms"]["linux-amd64"]["url"].is_string());

  // Changes the manifest for the whole shared service, and it stays that way for later tests. The
  // running service has to pick it up without a restart. A checksum names its platform, so it can
  // be given for one and left out for another.
  svc().Admin({"set-release", "--version", "1.6.0", "--notes", "Faster reconnects.", "--published",
               "2026-12-01T00:00:00Z", "--platform", "linux-amd64=/downloads/zephlane-1.6.0.tar.gz", "--sha256",
               "linux-amd64=abc123", "--platform", "darwin-arm64=https://example.test/z.dmg"});
  j = Json(anon.Get("/api/client/updates"));
  EXPECT_EQ(j["version"], "1.6.0");
  EXPECT_EQ(j["notes"], "Faster reconnects.");
  EXPECT_EQ(j["published_at"], "2026-12-01T00:00:00Z");
  EXPECT_EQ(j["platforms"]["linux-amd64"]["url"], "/downloads/zephlane-1.6.0.tar.gz");
  EXPECT_EQ(j["platforms"]["linux-amd64"]["sha256"], "abc123");
  EXPECT_EQ(j["platforms"]["darwin-arm64"]["url"], "https://example.test/z.dmg");
}

TEST_F(DevserverApi, WebPagesAndUnknownPaths) {
  Client anon = NewClient();
  for (const char* path : {"/dashboard", "/dashboard/billing", "/dashboard/beta", "/docs", "/support", "/downloads",
                           "/signup", "/forgot-password"}) {
    auto r = anon.Get(path);
    EXPECT_EQ(r.status, 200) << path;
    // A prefix match, so that a charset parameter after the type is accepted.
    EXPECT_EQ(r.content_type.rfind("text/html", 0), 0u) << path;
    EXPECT_NE(r.body.find("<html"), std::string::npos) << path;
  }
  auto missing = anon.Get("/api/nothing-here");
  EXPECT_EQ(missing.status, 404);
  // Unknown paths under /api answer with a JSON error, as API clients expect, and not with a web
  // page.
  EXPECT_EQ(ErrorText(missing), "not found");
  EXPECT_EQ(anon.Get("/no-such-page").status, 404);
}

// Connects a plain TCP socket to the API port.
int ConnectTcp(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  // Returns -1 after closing the socket when connecting fails. On success the caller owns the
  // descriptor and has to close it.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(DevserverApi, GarbageOnTheApiPortDoesNotDisturbOthers) {
  Client c = SignedIn(UniqueEmail("garbage"));
  std::vector<int> idle;
  // Connections that never finish a TLS handshake, and ones that send junk.
  for (int i = 0; i < 4; ++i) idle.push_back(ConnectTcp(svc().api_port()));
  for (int i = 0; i < 4; ++i) {
    int fd = ConnectTcp(svc().api_port());
    ASSERT_GE(fd, 0);
    std::string junk = "GET / HTTP/1.1\r\nHost: x\r\n\r\n\x16\x03\x01\xff\xff garbage \x00\x01\x02";
    // MSG_NOSIGNAL turns a connection already closed by the service into an error return. Without
    // it the write could raise SIGPIPE and end the whole test process.
    EXPECT_GT(send(fd, junk.data(), junk.size(), MSG_NOSIGNAL), 0);
    close(fd);
  }
  // Repeated a few times, so the service has to go on answering and not just manage one more
  // request.
  for (int i = 0; i < 3; ++i) {
    auto r = c.Get("/api/auth/me");
    EXPECT_EQ(r.status, 200) << r.error;
  }
  for (int fd : idle) close(fd);
}

TEST_F(DevserverApi, SecretsStayOutOfTheLog) {
  std::string email = UniqueEmail("secrets");
  std::string password = "pw-" + email;
  Client c = SignedIn(email);
  std::string token = MintToken(c);
  auto t = CreateTunnel(c, {{"type", "http"}, {"local_addr", "127.0.0.1:3000"}});
  auto hs = Handshake(token, json::array({t["id"]}));
  ASSERT_EQ(hs.status, 200);
  // The fourth secret beside the password, the desktop token and the session cookie. Each has
  // passed through the service by now, so each had a chance to be logged.
  std::string client_token = Json(hs)["client_token"];
  // The service writes a request's log line after its answer: wait for it.
  std::string log;
  // Polls about every 20 ms for at most 10 s and stops at the first sight of the handshake line.
  // The handshake was the last request, so the log by then covers the sign-in and the token
  // creation before it.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    log = svc().Stderr() + svc().Stdout();
    if (log.find("POST /api/client/handshake") != std::string::npos) break;
  }
  // Without this check the search below would also pass on an empty log.
  EXPECT_NE(log.find("POST /api/client/handshake"), std::string::npos) << "requests are logged";
  for (const std::string& secret : {password, token, client_token, c.cookie()}) {
    EXPECT_EQ(log.find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace zl::dev::test
