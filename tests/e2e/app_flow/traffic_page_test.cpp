// The Traffic page end to end: the real dev service, the app's shell with the real engine, both
// given the one capturing inspector as the app's main does, and a local app on loopback that
// keeps the raw bytes of every request it is sent. Requests go to the tunnel server's public http
// port (routed by Host) or its TCP port; the page is read and driven through its widgets (rows
// clicked, Replay and Export HAR pressed), with its seams answering the dialogs.
#include <gtest/gtest.h>
#include <strings.h>

#include <QAbstractItemModel>
#include <QItemSelectionModel>
#include <QTableView>

#include "app_session.h"
#include "core/traffic/lines.h"
#include "ui/views/traffic/traffic_page.h"
#include "ui/views/traffic/traffic_page_probe.h"

namespace zl::e2e {
namespace {

// ---------------------------------------------------------------------------------------------
// The local app

struct SeenRequest {
  std::string head;  // request line and header fields, up to and with the blank line
  std::string body;
  std::string method;
  std::string target;
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An HTTP/1.1 app on 127.0.0.1 that records each request as it came (head and body bytes) and
// answers it with what `answer` makes of it. It reads as many requests as a connection brings
// and closes after one that asked for it.
class LocalApp {
 public:
  using Answer = std::function<std::string(const SeenRequest&)>;
  explicit LocalApp(Answer answer) : answer_(std::move(answer)), server_([this](int c) { serve(c); }) {}

  int port() const { return server_.port(); }
  std::string addr() const { return fmt::format("127.0.0.1:{}", port()); }
  std::vector<SeenRequest> seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  std::vector<SeenRequest> seen(const std::string& target) const {
    std::vector<SeenRequest> out;
    for (SeenRequest& r : seen())
      if (r.target == target) out.push_back(std::move(r));
    return out;
  }

 private:
  void serve(int c) {
    std::string buf;
    auto readMore = [&] {
      char chunk[16384];
      const ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    };
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!readMore()) return;
      }
      SeenRequest r;
      r.head = buf.substr(0, end + 4);
      buf.erase(0, end + 4);
      const std::string low = lower(r.head);
      size_t length = 0;
      if (const auto at = low.find("\r\ncontent-length:"); at != std::string::npos) {
        length = std::strtoul(low.c_str() + at + 17, nullptr, 10);
      }
      while (buf.size() < length) {
        if (!readMore()) return;
      }
      r.body = buf.substr(0, length);
      buf.erase(0, length);
      const auto sp1 = r.head.find(' ');
      const auto sp2 = r.head.find(' ', sp1 + 1);
      r.method = r.head.substr(0, sp1);
      r.target = r.head.substr(sp1 + 1, sp2 - sp1 - 1);
      const std::string reply = answer_(r);
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(r);
      }
      if (!SendAll(c, reply) || low.find("\r\nconnection: close\r\n") != std::string::npos) return;
    }
  }

  Answer answer_;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
  LoopbackServer server_;  // last: it stops (and joins its threads) before the rest goes
};

std::string response(int status, const std::string& reason, const std::string& type, const std::string& body,
                     const std::string& extraHeaders = "") {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}\r\n{}", status, reason, type,
                     body.size(), extraHeaders, body);
}

// The app's answers: JSON under /api/, 202 to a webhook, a redirect under /moved/N to
// `redirects[N]`, plain text otherwise.
const std::string kOrders = R"({"orders":[{"id":7,"item":"tea","tags":["hot","green"]}],"total":1,"next":null})";
const std::string kAccepted = R"({"accepted":true,"queue":"deploys"})";

LocalApp::Answer appAnswers(std::vector<std::string> redirects = {}) {
  return [redirects = std::move(redirects)](const SeenRequest& r) {
    if (r.target.starts_with("/api/")) return response(200, "OK", "application/json", kOrders);
    if (r.target.starts_with("/hooks/")) return response(202, "Accepted", "application/json", kAccepted);
    if (r.target.starts_with("/moved/")) {
      const size_t i = std::strtoul(r.target.c_str() + 7, nullptr, 10);
      return response(302, "Found", "text/plain", "moved\n",
                      "Location: " + (i < redirects.size() ? redirects[i] : std::string("/")) + "\r\n");
    }
    return response(200, "OK", "text/plain", "ok " + r.target + "\n");
  };
}

// One request on a connection of its own, asking it to close after the answer.
std::string rawRequest(const std::string& method, const std::string& target, const std::string& host,
                       const std::vector<std::string>& headers = {}, const std::string& body = "") {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  for (const std::string& h : headers) out += h + "\r\n";
  if (!body.empty() || method == "POST") out += fmt::format("Content-Length: {}\r\n", body.size());
  return out + "Connection: close\r\n\r\n" + body;
}

// ---------------------------------------------------------------------------------------------
// The fixture: a session whose shell and engine share one capturing inspector.

class TrafficFlow : public AppSession {
 protected:
  void SetUp() override {
    traffic_ = traffic::makeCapturingInspector();
    AppSession::SetUp();
  }

  views::TrafficPage* trafficPage() const {
    return view() ? views::TrafficPage::of(view()->pageWidget(pageTraffic)) : nullptr;
  }
  views::TrafficPageProbe tp() const { return views::TrafficPageProbe(*trafficPage()); }
  QAbstractItemModel* shown() const { return tp().table()->model(); }
  int rowCount() const { return shown()->rowCount(); }
  std::string cell(int row, int column) const {
    return shown()->data(shown()->index(row, column), Qt::DisplayRole).toString().toStdString();
  }
  // The exchange behind a shown row.
  views::ExchangePtr exchangeAt(int row) const {
    const QModelIndex at = qobject_cast<QSortFilterProxyModel*>(shown())->mapToSource(shown()->index(row, 0));
    return tp().model()->at(at.row());
  }

  void showTrafficPage() {
    click(views::SidebarProbe(view()->sidebar()).nav(pageTraffic).obj());
    ASSERT_EQ(view()->currentPage(), pageTraffic);
    ASSERT_NE(trafficPage(), nullptr);
  }

  // Connects an HTTP tunnel named `name` to `app` and shows the Traffic page; `t` is the tunnel
  // and `host` its public host and port.
  void openTrafficOn(const LocalApp& app, const std::string& name, Tunnel& t, std::string& host) {
    ASSERT_GT(app.port(), 0);
    t = connectHttpTunnel(name, app.addr());
    ASSERT_FALSE(t.ID.empty());
    ASSERT_NO_FATAL_FAILURE(showTrafficPage());
    host = hostPortOf(t.PublicURL);
  }

  void showTunnelsPage() {
    click(views::SidebarProbe(view()->sidebar()).nav(pageTunnels).obj());
    ASSERT_EQ(view()->currentPage(), pageTunnels);
  }

  // Signs in, creates an HTTP tunnel to `local` in the dialog and connects it.
  Tunnel connectHttpTunnel(const std::string& name, const std::string& local) {
    signIn();
    if (HasFatalFailure()) return {};
    const Tunnel t = createTunnel("http", name, "tr" + randomHex(4), local);
    if (t.ID.empty()) return {};
    connect(t);
    if (HasFatalFailure()) return {};
    return t;
  }

  // Sends `request` to the public http port and returns the whole answer.
  std::string throughTunnel(const std::string& request) const {
    const int fd = ConnectLoopback(svc_->http_port());
    if (fd < 0) return "";
    SendAll(fd, request);
    std::string reply = ReadUpTo(fd, 1 << 20);
    ::close(fd);
    return reply;
  }

  // A click on a listed row (with Ctrl: added to the selection), as a user would.
  void clickRow(int row, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QTableView* table = tp().table();
    ASSERT_TRUE(table->isVisible());
    const QModelIndex at = shown()->index(row, views::ExchangeModel::colPath);
    // The table is laid out once it shows its first rows.
    QRect r;
    ASSERT_TRUE(waitUntil([&] {
      table->scrollTo(at);
      r = table->visualRect(at);
      return r.isValid() && table->viewport()->rect().contains(r.center());
    })) << "row "
        << row << " is not in view";
    QTest::mouseClick(table->viewport(), Qt::LeftButton, mods, r.center());
  }

  // The shown row of the exchange sent to `target`: the original, or (with `replay`) its replay.
  int rowOf(const std::string& target, bool replay = false) const {
    for (int r = 0; r < rowCount(); ++r) {
      const views::ExchangePtr e = exchangeAt(r);
      if (e && e->target == target && e->replay == replay) return r;
    }
    return -1;
  }

  // Replays the exchange of `row` with the Replay button and waits until the replay is listed and
  // the buttons are back.
  void replayRow(int row) {
    ASSERT_NO_FATAL_FAILURE(clickRow(row));
    const views::ExchangePtr original = exchangeAt(row);
    ASSERT_TRUE(original && trafficPage()->current() == original);
    const int before = rowCount();
    click(tp().replayBtn());
    ASSERT_TRUE(waitUntil([&] { return rowCount() == before + 1 && !tp().replayBtn()->Disabled(); }))
        << "no replay listed: " << tp().status()->text();
  }

  bool waitRows(int n) {
    return waitUntil([&] { return rowCount() == n; });
  }
};

// ---------------------------------------------------------------------------------------------
// Requests through the public address appear in the list, newest first, with their fields, and in
// the detail pane with their headers and pretty-printed JSON bodies; a bearer token shows masked,
// and goes to no Activity line, no output and no file.
TEST_F(TrafficFlow, RequestsThroughThePublicAddressAreListedNewestFirstWithHeadersAndBodies) {
  LocalApp app(appAnswers());
  ASSERT_GT(app.port(), 0);
  const Tunnel t = connectHttpTunnel("orders api", app.addr());
  ASSERT_FALSE(t.ID.empty());
  ASSERT_NO_FATAL_FAILURE(learnSecrets());
  ASSERT_NO_FATAL_FAILURE(showTrafficPage());
  EXPECT_EQ(rowCount(), 0);
  EXPECT_TRUE(tp().emptyList()->isVisible());
  const std::string host = hostPortOf(t.PublicURL);
  const std::string bearer = "tok-" + randomHex(16);
  const std::string posted = R"({"name":"deploy","ids":[1,2,3],"dry":false})";

  struct Case {
    std::string request, method, target, status, size;
  };
  const std::vector<Case> cases = {
      {rawRequest("GET", "/api/orders?page=2", host, {"Accept: application/json", "Authorization: Bearer " + bearer}),
       "GET", "/api/orders?page=2", "200", traffic::formatSize(static_cast<std::int64_t>(kOrders.size()))},
      {rawRequest("POST", "/hooks/build", host, {"Content-Type: application/json", "X-Request-Id: r-19"}, posted),
       "POST", "/hooks/build", "202", traffic::formatSize(static_cast<std::int64_t>(kAccepted.size()))},
      {rawRequest("GET", "/missing", host), "GET", "/missing", "200",
       traffic::formatSize(static_cast<std::int64_t>(std::string("ok /missing\n").size()))},
  };
  for (const Case& c : cases) {
    const std::string reply = throughTunnel(c.request);
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 " + c.status)) << reply;
  }
  ASSERT_EQ(app.seen().size(), cases.size());
  ASSERT_TRUE(waitRows(static_cast<int>(cases.size()))) << rowCount() << " rows";

  // Newest first: the last request sent is the top row.
  using M = views::ExchangeModel;
  for (size_t i = 0; i < cases.size(); ++i) {
    const int row = static_cast<int>(cases.size() - 1 - i);
    SCOPED_TRACE("row " + std::to_string(row) + " " + cases[i].target);
    EXPECT_EQ(cell(row, M::colMethod), cases[i].method);
    EXPECT_EQ(cell(row, M::colPath), cases[i].target);
    EXPECT_EQ(cell(row, M::colStatus), cases[i].status);
    EXPECT_EQ(cell(row, M::colTunnel), "orders api");
    EXPECT_EQ(cell(row, M::colSize), cases[i].size);
    EXPECT_EQ(exchangeAt(row)->tunnelId, t.ID);
  }
  EXPECT_EQ(tp().listStatus()->text(), "3 requests");
  EXPECT_FALSE(tp().emptyList()->isVisible());

  // The POST: its request as the app got it, the JSON bodies indented.
  ASSERT_NO_FATAL_FAILURE(clickRow(1));
  ASSERT_EQ(trafficPage()->current(), exchangeAt(1));
  EXPECT_EQ(tp().detailTitle()->text(), "POST /hooks/build → 202 Accepted");
  const std::string req = tp().requestText()->toPlainText().toStdString();
  const std::string res = tp().responseText()->toPlainText().toStdString();
  EXPECT_TRUE(req.starts_with("POST /hooks/build HTTP/1.1\nHost: " + host + "\n")) << req;
  for (const std::string& h : std::vector<std::string>{"Content-Type: application/json\n", "X-Request-Id: r-19\n",
                                                       fmt::format("Content-Length: {}\n", posted.size())}) {
    EXPECT_NE(req.find(h), std::string::npos) << h << "\n" << req;
  }
  EXPECT_NE(req.find("\n\n" + nlohmann::ordered_json::parse(posted).dump(2) + "\n"), std::string::npos) << req;
  EXPECT_TRUE(res.starts_with("HTTP/1.1 202 Accepted\nContent-Type: application/json\n")) << res;
  EXPECT_NE(res.find("\n\n" + nlohmann::ordered_json::parse(kAccepted).dump(2) + "\n"), std::string::npos) << res;

  // The GET with the bearer: masked until shown.
  ASSERT_NO_FATAL_FAILURE(clickRow(2));
  ASSERT_EQ(trafficPage()->current(), exchangeAt(2));
  std::string get = tp().requestText()->toPlainText().toStdString();
  EXPECT_EQ(get.find(bearer), std::string::npos) << "the token shows before the user asks";
  EXPECT_NE(get.find("Authorization: "), std::string::npos) << get;
  EXPECT_NE(get.find("Accept: application/json\n"), std::string::npos) << get;
  const std::string orders = tp().responseText()->toPlainText().toStdString();
  EXPECT_NE(orders.find("\n\n" + nlohmann::ordered_json::parse(kOrders).dump(2) + "\n"), std::string::npos) << orders;
  click(tp().revealBtn());
  get = tp().requestText()->toPlainText().toStdString();
  EXPECT_NE(get.find("Authorization: Bearer " + bearer + "\n"), std::string::npos) << "shown on request";
  click(tp().revealBtn());

  // Nothing of the traffic, the token least of all, reaches the Activity log or anywhere else.
  EXPECT_FALSE(hasLine(activity(), contains(bearer)));
  EXPECT_FALSE(hasLine(activity(), contains("/hooks/build")));
  secrets_.push_back({"bearer token sent through the tunnel", bearer});
  ASSERT_NO_FATAL_FAILURE(showTunnelsPage());
  ASSERT_NO_FATAL_FAILURE(disconnect());
  ASSERT_NO_FATAL_FAILURE(signOut());
  expectServiceStopsCleanly();
  expectNoSecretsLeft();
}

// A webhook's POST replayed from the page reaches the local app a second time with the same bytes
// (request line, header fields in order and spelling, body); the replay is listed right above
// the request it repeats, marked as one, and selected.
TEST_F(TrafficFlow, ReplayedWebhookReachesTheLocalAppAgainByteForByteAndIsListedAboveTheOriginal) {
  LocalApp app(appAnswers());
  Tunnel t;
  std::string host;
  ASSERT_NO_FATAL_FAILURE(openTrafficOn(app, "hooks", t, host));
  int asked = 0;
  trafficPage()->confirm = [&](QWidget*, const QString&, const QString&) {
    ++asked;
    return false;
  };
  const std::string payload =
      R"({"ref":"refs/heads/main","commits":[{"id":"9fceb02","message":"Fix the build\nand the \"tests\""}],)"
      R"("pusher":{"name":"ü-user"},"size":1})";
  const std::string signature = "sha256=" + zl::test::sha256Hex("hook-key:" + payload);
  const std::string hook =
      rawRequest("POST", "/hooks/deploy?source=ci", host,
                 {"User-Agent: Hookshot/0.9", "Content-Type: application/json", "X-Signature-256: " + signature,
                  "x-delivery-id: 72d3162e-cc78-11e3-81ab-4c9367dc0958"},
                 payload);
  ASSERT_TRUE(throughTunnel(hook).starts_with("HTTP/1.1 202 Accepted\r\n"));
  // A later request: the replay must go next to its original, not on top.
  ASSERT_TRUE(throughTunnel(rawRequest("GET", "/status", host)).starts_with("HTTP/1.1 200"));
  ASSERT_TRUE(waitRows(2));
  ASSERT_EQ(rowOf("/hooks/deploy?source=ci"), 1);
  const std::uint64_t originalId = exchangeAt(1)->id;

  ASSERT_NO_FATAL_FAILURE(replayRow(1));
  EXPECT_EQ(asked, 0) << "no credentials, no question";
  EXPECT_TRUE(tp().status()->text().starts_with(fmt::format("Replayed to {}: 202 Accepted in ", app.addr())))
      << tp().status()->text();

  const std::vector<SeenRequest> got = app.seen("/hooks/deploy?source=ci");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].head, got[0].head) << "first:\n" << got[0].head << "\nreplayed:\n" << got[1].head;
  EXPECT_EQ(zl::test::sha256Hex(got[1].body), zl::test::sha256Hex(got[0].body));
  EXPECT_EQ(got[0].body, payload);
  EXPECT_NE(got[1].head.find("\r\nX-Signature-256: " + signature + "\r\n"), std::string::npos) << got[1].head;
  EXPECT_NE(got[1].head.find("\r\nx-delivery-id: "), std::string::npos) << "the header's spelling changed";
  EXPECT_EQ(app.seen().size(), 3u);

  using M = views::ExchangeModel;
  ASSERT_EQ(rowCount(), 3);
  EXPECT_EQ(cell(0, M::colPath), "/status");
  EXPECT_TRUE(exchangeAt(1)->replay);
  EXPECT_EQ(exchangeAt(1)->replayOf, originalId);
  EXPECT_EQ(cell(1, M::colTunnel), "↻ hooks");
  EXPECT_EQ(shown()->data(shown()->index(1, M::colTunnel), Qt::AccessibleTextRole).toString().toStdString(),
            "hooks (replay)");
  EXPECT_EQ(cell(1, M::colPath), "/hooks/deploy?source=ci");
  EXPECT_EQ(cell(1, M::colStatus), "202");
  EXPECT_EQ(exchangeAt(2)->id, originalId);
  EXPECT_EQ(cell(2, M::colTunnel), "hooks");
  EXPECT_EQ(trafficPage()->current(), exchangeAt(1)) << "the replay is selected once listed";
  EXPECT_TRUE(tp().detailTitle()->text().ends_with(" (replay)")) << tp().detailTitle()->text();
}

// A replay answered by a redirect elsewhere is not followed: the row shows the 302, the local app
// got the one request, and nothing else was asked for (neither another host, nor the same app at
// the redirect's path).
TEST_F(TrafficFlow, ReplayAnsweredByARedirectIsNotFollowed) {
  std::atomic<int> decoyConnections{0};
  LoopbackServer decoy([&](int c) {
    ++decoyConnections;
    SendAll(c, response(200, "OK", "text/plain", "followed\n"));
  });
  ASSERT_GT(decoy.port(), 0);
  const std::vector<std::string> locations = {"http://some-other-host.invalid/landing?x=1",
                                              fmt::format("http://127.0.0.1:{}/landing", decoy.port()), "/landing"};
  LocalApp app(appAnswers(locations));
  Tunnel t;
  std::string host;
  ASSERT_NO_FATAL_FAILURE(openTrafficOn(app, "redirects", t, host));
  for (size_t i = 0; i < locations.size(); ++i) {
    const std::string reply = throughTunnel(rawRequest("GET", fmt::format("/moved/{}", i), host));
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 302 Found\r\n")) << reply;
  }
  ASSERT_TRUE(waitRows(static_cast<int>(locations.size())));

  for (size_t i = 0; i < locations.size(); ++i) {
    const std::string target = fmt::format("/moved/{}", i);
    SCOPED_TRACE("Location: " + locations[i]);
    ASSERT_NO_FATAL_FAILURE(replayRow(rowOf(target)));
    const int replayed = rowOf(target, /*replay=*/true);
    ASSERT_GE(replayed, 0);
    EXPECT_EQ(cell(replayed, views::ExchangeModel::colStatus), "302");
    EXPECT_EQ(exchangeAt(replayed)->status, 302);
    EXPECT_TRUE(tp().status()->text().starts_with(fmt::format("Replayed to {}: 302 Found in ", app.addr())))
        << tp().status()->text();
    EXPECT_NE(tp().responseText()->toPlainText().toStdString().find("Location: " + locations[i] + "\n"),
              std::string::npos);
    EXPECT_EQ(app.seen(target).size(), 2u) << "the original and one replay";
  }
  EXPECT_EQ(app.seen().size(), 2 * locations.size());
  EXPECT_TRUE(app.seen("/landing").empty()) << "a redirect was followed to the local app";
  EXPECT_EQ(decoyConnections.load(), 0) << "a redirect was followed to another host";
  EXPECT_EQ(rowCount(), static_cast<int>(2 * locations.size()));
}

// Two selected exchanges exported as HAR: valid JSON with the HAR 1.2 fields, oldest first; the
// Authorization value masked unless the export includes credentials.
TEST_F(TrafficFlow, HarExportOfTwoSelectedExchangesMasksCredentialsUnlessAsked) {
  LocalApp app(appAnswers());
  Tunnel t;
  std::string host;
  ASSERT_NO_FATAL_FAILURE(openTrafficOn(app, "har", t, host));
  const std::string bearer = "har-" + randomHex(16);
  const std::string posted = R"({"name":"deploy","ids":[1,2,3]})";
  ASSERT_TRUE(throughTunnel(rawRequest("GET", "/api/orders?page=2&sort=new", host,
                                       {"Authorization: Bearer " + bearer, "Accept: application/json"}))
                  .starts_with("HTTP/1.1 200"));
  ASSERT_TRUE(throughTunnel(rawRequest("POST", "/hooks/build", host, {"Content-Type: application/json"}, posted))
                  .starts_with("HTTP/1.1 202"));
  ASSERT_TRUE(throughTunnel(rawRequest("GET", "/health", host)).starts_with("HTTP/1.1 200"));
  ASSERT_TRUE(waitRows(3));
  // The two older ones: a click, then Ctrl+click.
  ASSERT_NO_FATAL_FAILURE(clickRow(2));
  ASSERT_NO_FATAL_FAILURE(clickRow(1, Qt::ControlModifier));
  ASSERT_EQ(trafficPage()->selectedExchanges().size(), 2u);

  std::string base = t.PublicURL;
  while (base.ends_with('/')) base.pop_back();
  dev::test::TempDir out;
  struct Case {
    bool withCredentials;
    std::string authorization;
  };
  for (const Case& c : {Case{false, "<redacted>"}, Case{true, "Bearer " + bearer}}) {
    SCOPED_TRACE(c.withCredentials ? "with credentials" : "without credentials");
    const std::string path = out.path() + (c.withCredentials ? "/with.har" : "/masked.har");
    int selectedOffered = -1, allOffered = -1;
    trafficPage()->askExportOptions = [&](QWidget*, int selected, int all, bool& onlySelected, bool& withCredentials) {
      selectedOffered = selected;
      allOffered = all;
      onlySelected = true;
      withCredentials = c.withCredentials;
      return true;
    };
    trafficPage()->chooseSaveFile = [&](QWidget*, const QString&) { return QString::fromStdString(path); };
    click(tp().exportBtn());
    EXPECT_EQ(selectedOffered, 2);
    EXPECT_EQ(allOffered, 3);
    EXPECT_EQ(tp().status()->text(), "Exported 2 requests to " + path +
                                         (c.withCredentials ? " with credentials." : " with credentials masked."));
    const std::string text = dev::test::ReadFile(path);
    ASSERT_FALSE(text.empty()) << "nothing written to " << path;
    EXPECT_EQ(text.find(bearer) != std::string::npos, c.withCredentials);
    const nlohmann::json har = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(har.is_discarded()) << "not JSON:\n" << text;
    const nlohmann::json& log = har.at("log");
    EXPECT_EQ(log.at("version"), "1.2");
    EXPECT_EQ(log.at("creator").at("name"), "Zephlane");
    EXPECT_EQ(log.at("creator").at("version"), "1.5.1");
    const nlohmann::json& entries = log.at("entries");
    ASSERT_EQ(entries.size(), 2u);

    auto header = [](const nlohmann::json& list, const std::string& name) -> std::string {
      for (const auto& h : list) {
        if (strcasecmp(h.at("name").get<std::string>().c_str(), name.c_str()) == 0) return h.at("value");
      }
      return "(none)";
    };
    const nlohmann::json& get = entries[0];
    const nlohmann::json& post = entries[1];
    EXPECT_EQ(get.at("request").at("method"), "GET");
    EXPECT_EQ(get.at("request").at("url"), base + "/api/orders?page=2&sort=new");
    EXPECT_EQ(header(get.at("request").at("headers"), "Host"), host);
    EXPECT_EQ(header(get.at("request").at("headers"), "Authorization"), c.authorization);
    EXPECT_EQ(get.at("response").at("status"), 200);
    EXPECT_EQ(get.at("response").at("content").at("size"), kOrders.size());
    EXPECT_EQ(get.at("response").at("content").at("text"), kOrders);
    EXPECT_EQ(get.at("response").at("content").at("mimeType"), "application/json");
    EXPECT_EQ(post.at("request").at("method"), "POST");
    EXPECT_EQ(post.at("request").at("url"), base + "/hooks/build");
    EXPECT_EQ(post.at("request").at("postData").at("text"), posted);
    EXPECT_EQ(post.at("request").at("postData").at("mimeType"), "application/json");
    EXPECT_EQ(post.at("response").at("status"), 202);
    EXPECT_EQ(post.at("response").at("content").at("text"), kAccepted);
    for (const nlohmann::json& e : entries) {
      const std::string started = e.at("startedDateTime");
      EXPECT_TRUE(startsWithShape(started, "####-##-##T##:##:##")) << started;
      for (const char* phase : {"send", "wait", "receive"}) {
        ASSERT_TRUE(e.at("timings").at(phase).is_number()) << phase;
        EXPECT_GE(e.at("timings").at(phase).get<double>(), 0) << phase;
      }
      EXPECT_TRUE(e.at("time").is_number());
      EXPECT_TRUE(e.at("cache").is_object());
    }
  }
}

// The counter lines move for a TCP tunnel too: a connection through its public port shows as
// open, then as closed, with the bytes it carried each way; the HTTP tunnel's line stays at zero.
TEST_F(TrafficFlow, CountersMoveForATcpTunnelNextToAnHttpOne) {
  LocalApp web(appAnswers());
  LoopbackServer echo([](int c) {
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) {
      if (!SendAll(c, std::string_view(buf, static_cast<size_t>(n)))) return;
    }
  });
  ASSERT_GT(web.port(), 0);
  ASSERT_GT(echo.port(), 0);
  ASSERT_NO_FATAL_FAILURE(signIn());
  const Tunnel h = createTunnel("http", "site", "tr" + randomHex(4), web.addr());
  ASSERT_FALSE(h.ID.empty());
  auto made = shell_->controller().CreateTunnel("tcp", "echo", "", fmt::format("127.0.0.1:{}", echo.port()));
  ASSERT_TRUE(made.ok()) << made.error().Text();
  view()->reloadTunnels();
  ASSERT_TRUE(waitUntil([&] { return ui().rows().size() == 2; }));
  Tunnel tcp;
  for (const auto& r : ui().rows()) {
    if (r->tunnel.Type == "tcp") tcp = r->tunnel;
    if (!r->check->isChecked()) QTest::keyClick(r->check, Qt::Key_Space);
  }
  guitest::settle();
  ASSERT_EQ(tcp.ID, made.value().ID);
  const int publicPort = portOf(tcp.PublicURL);
  ASSERT_GT(publicPort, 0) << tcp.PublicURL;
  click(ui().connectBtn());
  ASSERT_TRUE(waitUntil([&] { return ui().heroTitle()->text() == "Online — 2 tunnels forwarding"; }, 60s))
      << ui().heroTitle()->text() << "\n"
      << joinLines(activity());
  ASSERT_TRUE(waitUntil([&] { return hasLine(activity(), contains("[" + tcp.ID + "] start proxy success")); }, 60s));
  ASSERT_NO_FATAL_FAILURE(showTrafficPage());

  auto lineOf = [&](const std::string& prefix) -> std::string {
    trafficPage()->refreshCounters();
    for (kit::Text* l : tp().counterLines()) {
      if (l->text().starts_with(prefix)) return l->text();
    }
    return "";
  };
  const std::string zero = traffic::formatSize(0);
  const std::string idle = " · ↓ in " + zero + " (" + zero + "/s) · ↑ out " + zero + " (" + zero + "/s)";
  EXPECT_EQ(tp().counterLines().size(), 2u);
  EXPECT_EQ(lineOf("echo (TCP) — "), "echo (TCP) — 0 open, 0 total" + idle);
  EXPECT_EQ(lineOf("site (HTTP) — "), "site (HTTP) — 0 open, 0 total" + idle);

  const int fd = ConnectLoopback(publicPort);
  ASSERT_GE(fd, 0);
  std::string data(64 * 1024, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + 7) % 251);
  std::thread writer([&] { SendAll(fd, data); });
  const std::string back = ReadUpTo(fd, data.size());
  writer.join();
  ASSERT_TRUE(back == data) << "echoed " << back.size() << " bytes";
  const std::string size = traffic::formatSize(static_cast<std::int64_t>(data.size()));
  std::string line;
  EXPECT_TRUE(waitUntil([&] {
    line = lineOf("echo (TCP) — ");
    return line.starts_with("echo (TCP) — 1 open, 1 total · ↓ in " + size + " (") &&
           line.find(" · ↑ out " + size + " (") != std::string::npos;
  })) << line;
  ::close(fd);
  EXPECT_TRUE(waitUntil([&] {
    line = lineOf("echo (TCP) — ");
    return line.starts_with("echo (TCP) — 0 open, 1 total · ↓ in " + size + " (");
  })) << line;
  EXPECT_EQ(lineOf("site (HTTP) — "), "site (HTTP) — 0 open, 0 total" + idle);
  EXPECT_EQ(rowCount(), 0) << "a TCP tunnel's bytes are no HTTP requests";
}

// What was captured goes when the connection ends, and when the user signs out (the next session
// starts with an empty list).
TEST_F(TrafficFlow, DisconnectAndSignOutClearTheCapture) {
  LocalApp app(appAnswers());
  Tunnel t;
  std::string host;
  ASSERT_NO_FATAL_FAILURE(openTrafficOn(app, "clears", t, host));
  ASSERT_TRUE(throughTunnel(rawRequest("GET", "/one", host)).starts_with("HTTP/1.1 200"));
  ASSERT_TRUE(throughTunnel(rawRequest("GET", "/two", host)).starts_with("HTTP/1.1 200"));
  ASSERT_TRUE(waitRows(2));
  ASSERT_NO_FATAL_FAILURE(clickRow(0));
  ASSERT_NE(trafficPage()->current(), nullptr);

  ASSERT_NO_FATAL_FAILURE(showTunnelsPage());
  ASSERT_NO_FATAL_FAILURE(disconnect());
  ASSERT_NO_FATAL_FAILURE(showTrafficPage());
  EXPECT_EQ(rowCount(), 0);
  EXPECT_EQ(tp().model()->rowCount(), 0);
  EXPECT_TRUE(tp().emptyList()->isVisible());
  EXPECT_EQ(tp().listStatus()->text(), "No requests captured");
  EXPECT_EQ(trafficPage()->current(), nullptr);
  EXPECT_EQ(tp().detailTitle()->text(), "No request selected");
  EXPECT_TRUE(tp().requestText()->toPlainText().isEmpty());
  EXPECT_TRUE(traffic_->Store().Since(0).exchanges.empty());

  // Connected again: new requests are listed, none of the old ones.
  ASSERT_NO_FATAL_FAILURE(showTunnelsPage());
  click(ui().connectBtn());
  ASSERT_TRUE(waitUntil([&] { return ui().heroTitle()->text() == "Online — 1 tunnel forwarding"; }, 60s))
      << ui().heroTitle()->text();
  // The public address routes once the second run has registered the tunnel too.
  ASSERT_TRUE(waitUntil([&] {
    return std::count_if(activity().begin(), activity().end(), contains("[" + t.ID + "] start proxy success")) == 2;
  })) << joinLines(activity());
  ASSERT_NO_FATAL_FAILURE(showTrafficPage());
  ASSERT_TRUE(throughTunnel(rawRequest("GET", "/three", host)).starts_with("HTTP/1.1 200"));
  ASSERT_TRUE(waitRows(1));
  EXPECT_EQ(cell(0, views::ExchangeModel::colPath), "/three");

  // Signing out while connected.
  ASSERT_NO_FATAL_FAILURE(signOut());
  EXPECT_TRUE(traffic_->Store().Since(0).exchanges.empty()) << "the capture outlived the session";
  const views::LoginViewProbe form(*shell_->loginView());
  typeInto(form.emailEntry(), email_);
  typeInto(form.passwordEntry(), password_);
  click(form.signInButton());
  ASSERT_TRUE(waitUntil([&] { return view() != nullptr && trafficPage() != nullptr; }, 60s));
  ASSERT_NO_FATAL_FAILURE(showTrafficPage());
  trafficPage()->takeNewExchanges();
  EXPECT_EQ(rowCount(), 0) << "the next session lists the last one's requests";
  EXPECT_TRUE(traffic_->Store().Since(0).exchanges.empty());
}

}  // namespace
}  // namespace zl::e2e
