// The Traffic page in the main view of a session on the dev service: the list (order, cells,
// colours, replays), batching and the row limit, the filters, the detail pane with credentials
// masked until shown, Copy as curl, replay and its editor, HAR export through the page's seams,
// clearing, and the page by keyboard and screen reader.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/traffic/body_view.h"
#include "support/gui/pages.h"
#include "support/loopback.h"
#include "support/traffic_capture.h"
#include "ui/kit/pure/palette.h"
#include "ui/kit/theme.h"
#include "ui/views/sidebar_probe.h"
#include "ui/views/traffic/traffic_dialogs.h"
#include "ui/views/traffic/traffic_page.h"
#include "ui/views/traffic/traffic_page_probe.h"

namespace zl::views::test {
namespace {

using namespace std::chrono_literals;

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: web.test\r\n\r\n"; }
// Content-Length is worked out from the body, so the request is complete by construction. A test
// that wants a cut message has to write the raw text itself.
std::string request(const std::string& method, const std::string& target, const std::string& contentType,
                    const std::string& body) {
  return method + " " + target + " HTTP/1.1\r\nHost: web.test\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
// The default body is "ok", which makes two bytes. Callers that check the size column or the body
// pass their own.
std::string answer(int status, const std::string& reason, const std::string& body = "ok",
                   const std::string& contentType = "text/plain") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Runs raw request and response text through the capture code, so the tests list exchanges as they
// would be recorded. A maxBody below the body's length keeps only the first part. A failed capture
// is reported, and an empty exchange is returned so that the caller can go on.
traffic::Exchange captured(const std::string& req, const std::string& resp, std::size_t maxBody = 256 * 1024) {
  std::optional<traffic::Exchange> e = zl::testsupport::CaptureExchange(req, resp, maxBody);
  EXPECT_TRUE(e.has_value()) << req;
  return e ? *e : traffic::Exchange{};
}

// A request that carries every kind of credential, and its answer setting a cookie.
const std::string kBearer = "Bearer sekrit-abc";
const std::string kCookie = "sid=cookie-val";
const std::string kToken = "tok-123";
// Differs from kCookie right after "sid=", so neither value contains the other and finding one
// does not count as finding both.
const std::string kSetCookie = "sid=new-cookie-val";
// The four credentials sit in different places: the query string, two request headers and a
// response header. The parameter x=1 is no secret and has to survive the masking.
traffic::Exchange withCredentials() {
  return captured("GET /cb?token=" + kToken + "&x=1 HTTP/1.1\r\nHost: web.test\r\nAuthorization: " + kBearer +
                      "\r\nCookie: " + kCookie + "\r\n\r\n",
                  "HTTP/1.1 200 OK\r\nSet-Cookie: " + kSetCookie + "\r\nContent-Length: 2\r\n\r\nok");
}
bool hasAnySecret(const std::string& text) {
  for (const std::string& s : {kBearer, kCookie, kToken, kSetCookie}) {
    if (text.find(s) != std::string::npos) return true;
  }
  return false;
}

// The members are public because the cases of the clearing test reach them through a
// TrafficPageTest&. C++ does not let a derived test class use protected members through a
// reference to its base.
class TrafficPageTest : public ::testing::Test {
 public:
  // A signed-in view with two HTTP tunnels ("web" serving `webLocal`, and "api") and the Traffic
  // page shown.
  void start(const std::string& tag, const std::string& webLocal = "127.0.0.1:3000") {
    // The session starts without a view so that both tunnels exist before the view first loads its
    // list.
    s = std::make_unique<Session>(newAccount(tag), noView());
    web = s->createTunnel("http", "web", "", webLocal);
    api = s->createTunnel("http", "api", "", "127.0.0.1:3001");
    s->buildView();
    // Three entries are "All tunnels" and the two tunnels. A failed assertion here only leaves
    // start(), so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_TRUE(waitUntil([&] { return s->view().state().loaded && ui().tunnelCombo()->count() == 3; }));
    s->view().showPage(pageTraffic);
  }
  // Looked up again on each call, because the clearing test replaces the session, and with it the
  // page, several times.
  TrafficPage& page() const { return *TrafficPage::of(s->view().pageWidget(pageTraffic)); }
  TrafficPageProbe ui() const { return TrafficPageProbe(page()); }
  traffic::CaptureStore& store() const { return page().inspector().Store(); }

  // Puts the exchange into the store under the tunnel's id and returns the id the store gave it.
  // The list does not change yet: that takes takeNewExchanges() or the page's own poll.
  std::uint64_t add(traffic::Exchange e, const Tunnel& t) {
    e.tunnelId = t.ID;
    e.proxyName = "proxy-" + t.Name;
    return store().Add(std::move(e));
  }
  // The ids of the listed rows, top to bottom, as the filter shows them.
  std::vector<std::uint64_t> listed() const {
    std::vector<std::uint64_t> out;
    // This is the table's model, which has the filter applied. ui().model() is the one behind it
    // and holds the unfiltered rows.
    QAbstractItemModel* m = ui().table()->model();
    for (int r = 0; r < m->rowCount(); ++r) out.push_back(m->index(r, 0).data(ExchangeModel::IdRole).toULongLong());
    return out;
  }
  std::string cell(int row, int column, int role = Qt::DisplayRole) const {
    return ui().table()->model()->index(row, column).data(role).toString().toStdString();
  }
  std::string requestText() const { return ui().requestText()->toPlainText().toStdString(); }
  std::string responseText() const { return ui().responseText()->toPlainText().toStdString(); }

  std::unique_ptr<Session> s;
  Tunnel web, api;
};

TEST_F(TrafficPageTest, ListShowsNewestFirstWithItsCellsColoursAndReplaysAboveTheirOriginal) {
  ASSERT_NO_FATAL_FAILURE(start("traffic-list"));
  // The time is built in the local zone, which is also the zone the list shows, so "09:08:07"
  // comes out on machines in different time zones.
  const QDateTime at(QDate(2026, 3, 4), QTime(9, 8, 7));  // local time
  auto make = [&](const std::string& req, const std::string& resp, int ms) {
    traffic::Exchange e = captured(req, resp);
    // These exchanges share one start time, so the order expected below must come from the order
    // of adding and not from the clock.
    e.started = std::chrono::system_clock::time_point(std::chrono::milliseconds(at.toMSecsSinceEpoch()));
    e.duration = std::chrono::milliseconds(ms);
    return e;
  };
  const std::uint64_t a = add(make(get("/a"), answer(200, "OK", "hello"), 12), web);
  const std::uint64_t b = add(make(request("POST", "/b?q=1", "text/plain", "x"), answer(302, "Found", ""), 30), api);
  const std::uint64_t c = add(make(get("/c"), answer(404, "Not Found", "missing!"), 4), web);
  const std::uint64_t d = add(make(get("/d"), answer(503, "Unavailable", std::string(1500, 'x')), 250), api);
  // The header promises 50 bytes and 5 arrive. The exchange is kept, with its real size, and
  // marked as incomplete.
  const std::uint64_t e = add(make(get("/e"), "HTTP/1.1 201 Created\r\nContent-Length: 50\r\n\r\nshort", 7), web);
  page().takeNewExchanges();
  EXPECT_EQ(listed(), (std::vector<std::uint64_t>{e, d, c, b, a}));

  // A replay of b comes in a later batch with a newer request: the newer one goes on top, the
  // replay right above b.
  traffic::Exchange again = make(request("POST", "/b?q=1", "text/plain", "x"), answer(302, "Found", ""), 9);
  again.replay = true;
  again.replayOf = b;
  const std::uint64_t f = add(make(get("/f"), answer(201, "Created", ""), 1), web);
  // The replay is added last and so is the newest, yet it must not go to the top. The link in
  // replayOf places it directly above b.
  const std::uint64_t r = add(again, api);
  page().takeNewExchanges();
  ASSERT_EQ(listed(), (std::vector<std::uint64_t>{f, e, d, c, r, b, a}));

  // The cells as a screen reader reads them.
  struct Row {
    int row;
    std::vector<std::string> cells;  // time, tunnel, method, path, status, duration, size
  };
  // The sizes show decimal units: 1500 bytes read "1.5 kB". Durations under ten milliseconds get
  // one decimal, as in "7.0 ms", while 12 and 250 have none.
  const std::vector<Row> rows = {
      {0, {"09:08:07", "web", "GET", "/f", "201", "1.0 ms", "0 B"}},
      {1, {"09:08:07", "web", "GET", "/e", "201 incomplete", "7.0 ms", "5 B"}},
      {2, {"09:08:07", "api", "GET", "/d", "503", "250 ms", "1.5 kB"}},
      {3, {"09:08:07", "web", "GET", "/c", "404", "4.0 ms", "8 B"}},
      {4, {"09:08:07", "api (replay)", "POST", "/b?q=1", "302", "9.0 ms", "0 B"}},
      {5, {"09:08:07", "api", "POST", "/b?q=1", "302", "30 ms", "0 B"}},
      {6, {"09:08:07", "web", "GET", "/a", "200", "12 ms", "5 B"}},
  };
  for (const Row& want : rows) {
    std::vector<std::string> got;
    // The accessible text role spells out "incomplete" and "(replay)" in words, which the display
    // text need not do.
    for (int col = 0; col < ExchangeModel::colCount; ++col) got.push_back(cell(want.row, col, Qt::AccessibleTextRole));
    EXPECT_EQ(got, want.cells) << "row " << want.row;
  }
  // On screen the replay's row is marked too.
  EXPECT_NE(cell(4, ExchangeModel::colTunnel), cell(5, ExchangeModel::colTunnel));
  EXPECT_NE(cell(4, ExchangeModel::colTunnel).find("api"), std::string::npos);

  // Status colours go by class: one colour a class, four classes, four colours.
  auto colourOf = [&](int row) {
    return ui().table()->model()->index(row, ExchangeModel::colStatus).data(Qt::ForegroundRole).value<QColor>();
  };
  // A set drops duplicates, so a size of four means that no two of the 200, 302, 404 and 503 rows
  // share a colour.
  const std::set<QRgb> classes = {colourOf(6).rgba(), colourOf(4).rgba(), colourOf(3).rgba(), colourOf(2).rgba()};
  EXPECT_EQ(classes.size(), 4u) << "2xx, 3xx, 4xx and 5xx look different";
  EXPECT_EQ(colourOf(0), colourOf(6)) << "201 and 200 are both 2xx";

  // The cut one says so in the detail too.
  ASSERT_TRUE(page().select(e));
  EXPECT_EQ(ui().detailTitle()->text(), "GET /e → 201 Created (incomplete)");
  ASSERT_TRUE(page().select(r));
  EXPECT_EQ(ui().detailTitle()->text(), "POST /b?q=1 → 302 Found (replay)");
}

TEST_F(TrafficPageTest, ABurstArrivesAsOneInsertionAndTheListKeepsTheStoresLimit) {
  ASSERT_NO_FATAL_FAILURE(start("traffic-batch"));
  QSignalSpy inserted(ui().model(), &QAbstractItemModel::rowsInserted);
  // The loop does not return to the event loop, so the poll cannot run in between. It finds all
  // 500 exchanges at once, and one rowsInserted signal is expected in place of 500.
  for (int i = 0; i < 500; ++i) add(captured(get("/burst/" + std::to_string(i)), answer(200, "OK")), web);
  // The poll takes them.
  ASSERT_TRUE(waitUntil([&] { return ui().model()->rowCount() == 500; }));
  EXPECT_EQ(inserted.count(), 1);
  EXPECT_EQ(cell(0, ExchangeModel::colPath), "/burst/499");
  EXPECT_EQ(ui().listStatus()->text(), "500 requests");

  // Over the limit, the oldest rows go, as they go from the store.
  page().clearCapture();
  store().SetLimits({.maxExchanges = 300});
  // The spy still holds the insertion of the first burst, so it is emptied before the two rounds
  // are counted.
  inserted.clear();
  // Two rounds of 200 against a limit of 300: the first fits, the second pushes out the 100
  // oldest. What stays is /r1/199 down to /r1/0, then /r0/199 down to /r0/100.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 200; ++i)
      add(captured(get("/r" + std::to_string(round) + "/" + std::to_string(i)), answer(200, "OK")), web);
    page().takeNewExchanges();
  }
  EXPECT_EQ(inserted.count(), 2);
  ASSERT_EQ(ui().model()->rowCount(), 300);
  std::vector<std::uint64_t> kept;
  // The store lists the oldest first and the page the newest first, so inserting at the front
  // turns the order round for the comparison.
  for (const auto& x : store().All()) kept.insert(kept.begin(), x->id);
  EXPECT_EQ(listed(), kept);
  EXPECT_EQ(cell(0, ExchangeModel::colPath), "/r1/199");
  EXPECT_EQ(cell(299, ExchangeModel::colPath), "/r0/100");
  EXPECT_EQ(ui().listStatus()->text(), "300 requests · 100 older dropped over the limit");
}

TEST_F(TrafficPageTest, FiltersByTextAndTunnelAndSaysHowManyShow) {
  ASSERT_NO_FATAL_FAILURE(start("traffic-filter"));
  add(captured(get("/api/users"), answer(200, "OK")), web);
  add(captured(request("POST", "/api/orders", "application/json", "{}"), answer(201, "Created")), web);
  add(captured(get("/health"), answer(404, "Not Found")), web);
  add(captured(request("DELETE", "/api/users/7", "text/plain", ""), answer(500, "Internal Server Error")), api);
  add(captured(get("/static/app.js"), answer(304, "Not Modified", "")), api);
  page().takeNewExchanges();

  struct Case {
    std::string text, tunnel;  // tunnel: the combo's item
    std::vector<std::string> paths;
    std::string status;
  };
  // Text is matched against the path, the method without regard to case, and the status. Text and
  // tunnel must both match: "users" on web leaves out /api/users/7, which belongs to api. The last
  // case repeats the first to show that clearing the filter brings back all five rows.
  const std::vector<Case> cases = {
      {"", "All tunnels", {"/static/app.js", "/api/users/7", "/health", "/api/orders", "/api/users"}, "5 requests"},
      {"users", "All tunnels", {"/api/users/7", "/api/users"}, "Showing 2 of 5 requests"},
      {"post", "All tunnels", {"/api/orders"}, "Showing 1 of 5 requests"},
      {"404", "All tunnels", {"/health"}, "Showing 1 of 5 requests"},
      {"", "api", {"/static/app.js", "/api/users/7"}, "Showing 2 of 5 requests"},
      {"users", "web", {"/api/users"}, "Showing 1 of 5 requests"},
      {"nothing-like-this", "web", {}, "Showing 0 of 5 requests"},
      {"", "All tunnels", {"/static/app.js", "/api/users/7", "/health", "/api/orders", "/api/users"}, "5 requests"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("\"" + k.text + "\" on " + k.tunnel);
    ui().filterEdit()->setText(QString::fromStdString(k.text));
    const int item = ui().tunnelCombo()->findText(QString::fromStdString(k.tunnel));
    // findText() gives -1 for an unknown name, and setting that index would clear the choice
    // instead of reporting the mistake.
    ASSERT_GE(item, 0);
    ui().tunnelCombo()->setCurrentIndex(item);
    std::vector<std::string> paths;
    for (int r = 0; r < ui().table()->model()->rowCount(); ++r) paths.push_back(cell(r, ExchangeModel::colPath));
    EXPECT_EQ(paths, k.paths);
    EXPECT_EQ(ui().listStatus()->text(), k.status);
  }
}

TEST_F(TrafficPageTest, DetailShowsStartLinesHeadersAndBodiesAsTheirKind) {
  ASSERT_NO_FATAL_FAILURE(start("traffic-detail"));
  struct Case {
    std::string name;
    traffic::Exchange e;
    std::vector<std::string> inRequest, inResponse;
  };
  // JSON is shown indented, but Content-Length stays as sent: {"id":7} is 8 bytes. Form fields are
  // decoded, so "a%26b" reads "a&b". The binary body starts with a zero byte, hence the explicit
  // length 6. With a capture limit of 16, the last body keeps 16 of its 100 bytes.
  const std::vector<Case> cases = {
      {"json",
       captured(request("POST", "/api/items?x=1", "application/json", R"({"name":"kit","tags":["a","b"]})"),
                answer(201, "Created", R"({"id":7})", "application/json")),
       {"POST /api/items?x=1 HTTP/1.1\nHost: web.test\nContent-Type: application/json\nContent-Length: ",
        "\n\n{\n  \"name\": \"kit\",\n  \"tags\": [\n    \"a\",\n    \"b\"\n  ]\n}\n"},
       {"HTTP/1.1 201 Created\nContent-Type: application/json\nContent-Length: 8\n\n{\n  \"id\": 7\n}\n"}},
      {"form",
       captured(request("POST", "/login", "application/x-www-form-urlencoded", "user=ann+lee&note=a%26b"),
                answer(204, "No Content", "")),
       {"POST /login HTTP/1.1\n", "\n\nuser: ann lee\nnote: a&b\n"},
       {"HTTP/1.1 204 No Content\n"}},
      {"binary",
       captured(get("/blob"), answer(200, "OK",
                                     std::string("\x00\x01\x02"
                                                 "ABC",
                                                 6),
                                     "application/octet-stream")),
       {"GET /blob HTTP/1.1\nHost: web.test\n"},
       {"Content-Type: application/octet-stream\n", "\n00000000  00 01 02 41 42 43"}},
      {"cut",
       captured(get("/big"), answer(200, "OK", std::string(100, 'x')), 16),
       {"GET /big HTTP/1.1\n"},
       {"\nxxxxxxxxxxxxxxxx\n", "\nCut at capture: the first 16 B of 100 B are shown.\n"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The lambda runs on the spot: it adds the exchange, makes the page take it, and returns the
    // id. The row has to be in the list before select() can find it.
    ASSERT_TRUE(page().select([&] {
      const std::uint64_t id = add(k.e, web);
      page().takeNewExchanges();
      return id;
    }()));
    // Matching parts instead of the whole text lets a case leave out what it does not care about,
    // such as the length of the JSON request.
    for (const std::string& part : k.inRequest) EXPECT_NE(requestText().find(part), std::string::npos) << requestText();
    for (const std::string& part : k.inResponse)
      EXPECT_NE(responseText().find(part), std::string::npos) << responseText();
  }
  // The cut body's note is the one the body view gives.
  EXPECT_EQ(traffic::bodyView(cases.back().e.response).note, "Cut at capture: the first 16 B of 100 B are shown.");
}

TEST_F(TrafficPageTest, CredentialsStayMaskedUntilShownAlsoInCopyAsCurl) {
  ASSERT_NO_FATAL_FAILURE(start("traffic-creds"));
  const std::uint64_t id = add(withCredentials(), web);
  page().takeNewExchanges();
  ASSERT_TRUE(page().select(id));
  // Reads the clipboard anew on each call, so the same lambda serves before and after the
  // credentials are shown.
  auto clipboard = [] { return QApplication::clipboard()->text().toStdString(); };

  struct Place {
    std::string name;
    std::function<std::string()> text;
    std::vector<std::string> secrets;  // what it shows once credentials are shown
  };
  // The lambdas read the pane when they are called, so one table covers the masked, the shown and
  // the hidden-again state.
  const std::vector<Place> places = {
      {"title", [&] { return ui().detailTitle()->text(); }, {kToken}},
      {"request", [&] { return requestText(); }, {kBearer, kCookie, kToken}},
      {"response", [&] { return responseText(); }, {kSetCookie}},
  };
  for (const Place& p : places) {
    EXPECT_FALSE(hasAnySecret(p.text())) << p.name << ": " << p.text();
    // An empty pane would also be free of secrets. Requiring the mask proves that the text is
    // there and was covered.
    EXPECT_NE(p.text().find("••••••••"), std::string::npos) << p.name << ": " << p.text();
  }
  // The list masks a token in the path whether the pane shows credentials or not.
  auto pathCell = [&] {
    // The row is looked up by id in the model behind the filter, so the helper does not rely on
    // the position in the list.
    ExchangeModel* m = ui().model();
    return m->data(m->index(m->rowOf(id), ExchangeModel::colPath), Qt::DisplayRole).toString().toStdString();
  };
  EXPECT_EQ(pathCell(), "/cb?token=••••••••&x=1");
  ui().curlBtn()->Tapped();
  EXPECT_FALSE(hasAnySecret(clipboard())) << clipboard();
  // The command uses a plain word where the panes use dots, so the two masks are checked
  // separately.
  EXPECT_NE(clipboard().find("<redacted>"), std::string::npos) << clipboard();
  EXPECT_EQ(ui().status()->text(),
            "Copied the curl command with its credentials as \"<redacted>\" (show credentials to include them).");

  ui().revealBtn()->Tapped();
  EXPECT_EQ(ui().revealBtn()->text(), "Hide credentials");
  EXPECT_EQ(pathCell(), "/cb?token=••••••••&x=1");
  for (const Place& p : places) {
    for (const std::string& secret : p.secrets) EXPECT_NE(p.text().find(secret), std::string::npos) << p.name;
    EXPECT_EQ(p.text().find("••••••••"), std::string::npos) << p.name << ": " << p.text();
  }
  ui().curlBtn()->Tapped();
  // kSetCookie is left out because it belongs to the response, and the curl command repeats the
  // request alone.
  for (const std::string& secret : {kBearer, kCookie, kToken})
    EXPECT_NE(clipboard().find(secret), std::string::npos) << clipboard();
  EXPECT_EQ(clipboard().find("<redacted>"), std::string::npos) << clipboard();

  // Hidden again: masked again.
  ui().revealBtn()->Tapped();
  for (const Place& p : places) EXPECT_FALSE(hasAnySecret(p.text())) << p.name;
}

TEST_F(TrafficPageTest, ReplayOfCredentialsAsksFirstAndSendsOnlyWhenAgreed) {
  // The server calls its handler outside the test's own thread of control while the test reads the
  // count, so it is atomic.
  std::atomic<int> connections{0};
  // Reads once, gives a fixed answer and closes. As the connection is not reused, the number of
  // connections equals the number of replays that were sent.
  zl::testsupport::LoopbackServer local([&](int fd) {
    ++connections;
    char buf[4096];
    (void)::recv(fd, buf, sizeof buf, 0);
    zl::testsupport::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  ASSERT_GT(local.port(), 0);
  const std::string localAddr = "127.0.0.1:" + std::to_string(local.port());
  // The tunnel "web" is created with the loopback server as its local address, which is where the
  // page sends replays of its requests.
  ASSERT_NO_FATAL_FAILURE(start("traffic-replay", localAddr));
  const std::uint64_t secret = add(withCredentials(), web);
  const std::uint64_t plain = add(captured(get("/plain"), answer(200, "OK")), web);
  page().takeNewExchanges();

  int asked = 0, edited = 0;
  bool agree = false;
  // Takes the place of the question dialog. It captures agree by reference, so changing the
  // variable later changes the answer without installing a new function.
  page().confirm = [&](QWidget*, const QString& title, const QString&) {
    ++asked;
    EXPECT_EQ(title.toStdString(), "Replay with credentials?");
    return agree;
  };
  page().editReplay = [&](QWidget*, const traffic::Exchange&, traffic::ReplayChanges&) {
    ++edited;
    // Returning false stands for Cancel in the editor. The count tells whether the editor was
    // opened at all.
    return false;
  };

  // Refused: nothing goes out, not even to the editor.
  ASSERT_TRUE(page().select(secret));
  ui().replayBtn()->Tapped();
  ui().replayEditBtn()->Tapped();
  // Both buttons ask, and both are refused. The editor count of zero shows that for "edit and
  // replay" the question comes before the editor.
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(edited, 0);
  EXPECT_EQ(ui().status()->text(), "");

  // Shown credentials need no question; the editor's Cancel sends nothing either.
  page().setCredentialsShown(true);
  ui().replayEditBtn()->Tapped();
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(edited, 1);
  // Hidden again so that the next replay has to ask. With the credentials still shown the count
  // would stay at 2.
  page().setCredentialsShown(false);

  // Agreed: it goes to the tunnel's local address, and the replay is listed right above the
  // original and selected.
  agree = true;
  ui().replayBtn()->Tapped();
  EXPECT_EQ(asked, 3);
  // The original is selected when the button is pressed, and it is no replay. The condition
  // therefore turns true only once the new exchange has been listed and selected.
  ASSERT_TRUE(waitUntil([&] { return page().current() && page().current()->replay; }))
      << ui().status()->text() << " listed " << ::testing::PrintToString(listed()) << " stored " << store().Size()
      << " current " << (page().current() ? page().current()->id : 0);
  EXPECT_EQ(page().current()->replayOf, secret);
  EXPECT_EQ(connections.load(), 1) << "only the agreed replay reached the local service";
  // Rows count from the top, so the replay standing right above the original has the original's
  // row less one.
  EXPECT_EQ(ui().model()->rowOf(page().current()->id) + 1, ui().model()->rowOf(secret));
  // Only the beginning is compared, since the time taken follows "in " and differs from run to
  // run.
  EXPECT_EQ(ui().status()->text().rfind("Replayed to " + localAddr + ": 200 OK in ", 0), 0u) << ui().status()->text();

  // A request without credentials is not asked about.
  ASSERT_TRUE(page().select(plain));
  ui().replayBtn()->Tapped();
  EXPECT_EQ(asked, 3);
  // Selecting plain above moved the selection off the first replay, so that one cannot satisfy
  // this wait.
  ASSERT_TRUE(waitUntil([&] { return connections.load() == 2 && page().current() && page().current()->replay; }));
  EXPECT_EQ(page().current()->replayOf, plain);

  // From the keyboard: Enter on Replay disables it while the replay runs; the focus comes back
  // to it once the replay has reported.
  ASSERT_TRUE(page().select(plain));
  s->view().window()->activateWindow();
  QApplication::setActiveWindow(s->view().window());
  ui().replayBtn()->setFocus(Qt::TabFocusReason);
  settle();
  // The key press below goes to the button, so the test first makes sure that it really has the
  // focus.
  ASSERT_EQ(QApplication::focusWidget(), ui().replayBtn());
  QTest::keyClick(ui().replayBtn(), Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return connections.load() == 3 && !ui().replayBtn()->Disabled(); }));
  // Qt takes the focus away from a widget that gets disabled. The page must give it back, or a
  // keyboard user would lose their place after each replay.
  EXPECT_EQ(QApplication::focusWidget(), ui().replayBtn());
}

TEST(ReplayEditorTest, GivesOnlyTheChangedFields) {
  const traffic::Exchange shown = captured(request("POST", "/items", "application/json", R"({"a":1})"), "");
  struct Case {
    std::string name;
    std::function<void(ReplayEditor&)> edit;
    traffic::ReplayChanges want;
  };
  // An unset field in the changes means "as in the original", so untouched entries must stay
  // unset. In the headers case the blank line is skipped, "  1 " becomes "1", and the missing
  // Content-Type line means that this header is removed.
  const std::vector<Case> cases = {
      {"nothing", [](ReplayEditor&) {}, {}},
      {"method", [](ReplayEditor& d) { d.methodEntry->setText("PUT"); }, {.method = "PUT"}},
      {"target", [](ReplayEditor& d) { d.targetEntry->setText("/items?dry=1"); }, {.target = "/items?dry=1"}},
      {"headers",
       [](ReplayEditor& d) { d.headersEntry->setPlainText("Host: web.test\n\nX-Extra:  1 \n"); },
       {.headers = std::vector<traffic::Header>{{"Host", "web.test"}, {"X-Extra", "1"}}}},
      {"body", [](ReplayEditor& d) { d.bodyEntry->setPlainText(R"({"a":2})"); }, {.body = R"({"a":2})"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ReplayEditor d(nullptr, shown);
    k.edit(d);
    // The dialog is not opened. onSend() is called directly, and result() then tells whether it
    // accepted the input.
    d.onSend();
    ASSERT_EQ(d.result(), QDialog::Accepted);
    EXPECT_EQ(d.changes().method, k.want.method);
    EXPECT_EQ(d.changes().target, k.want.target);
    EXPECT_EQ(d.changes().headers, k.want.headers);
    EXPECT_EQ(d.changes().body, k.want.body);
  }
}

TEST(ReplayEditorTest, AHeaderLineWithoutAColonIsNamedAndNothingIsSent) {
  const traffic::Exchange shown = captured(get("/items"), "");
  struct Case {
    std::string headers;
    int line;
  };
  const std::vector<Case> cases = {{"Host: web.test\nno colon here\n", 2}, {"\n\nHost: web.test\nbroken", 4}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.headers);
    ReplayEditor d(nullptr, shown);
    d.headersEntry->setPlainText(QString::fromStdString(k.headers));
    d.onSend();
    EXPECT_NE(d.result(), QDialog::Accepted);
    // isHidden() looks at the callout's own flag. isVisible() would be false here in either case,
    // because the dialog itself is not shown.
    EXPECT_FALSE(d.errorCallout->isHidden());
    EXPECT_EQ(d.errorCallout->message->text,
              "line " + std::to_string(k.line) + " of the headers has no colon: write each header as Name: value");
    EXPECT_FALSE(d.changes().headers.has_value());
  }
}

TEST_F(TrafficPageTest, HarExportWritesOnlyTheChosenFileMaskedUnlessAsked) {
  ASSERT_NO_FATAL_FAILURE(start("traffic-har"));
  add(withCredentials(), web);
  add(captured(get("/plain"), answer(200, "OK")), api);
  page().takeNewExchanges();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // Lists whatever files are in the folder, so a leftover or unexpected file is noticed along with
  // the chosen one.
  auto files = [&] { return QDir(dir.path()).entryList(QDir::Files | QDir::NoDotAndDotDot); };
  auto contents = [&](const QString& path) {
    QFile f(path);
    // A file that cannot be opened gives a text without any of the expected parts, so the checks
    // below fail with a readable reason.
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string("(unreadable)");
  };

  bool proceed = true, credentials = false;
  QString chosen;
  int choices = 0;
  // Stands in for the options dialog: the choices go back through the two references, and
  // returning false means cancelled. Both exchanges are expected to be on offer, hence 2.
  page().askExportOptions = [&](QWidget*, int, int all, bool& onlySelected, bool& withCreds) {
    EXPECT_EQ(all, 2);
    onlySelected = false;
    withCreds = credentials;
    return proceed;
  };
  page().chooseSaveFile = [&](QWidget*, const QString&) {
    // The count shows whether the page got as far as asking for a file. An empty name stands for a
    // cancelled file dialog.
    ++choices;
    return chosen;
  };

  {
    SCOPED_TRACE("options cancelled");
    proceed = false;
    ui().exportBtn()->Tapped();
    // Cancelling the options must end the export before a file name is asked for.
    EXPECT_EQ(choices, 0);
    EXPECT_TRUE(files().isEmpty());
    proceed = true;
  }
  {
    SCOPED_TRACE("no file chosen");
    chosen.clear();
    ui().exportBtn()->Tapped();
    EXPECT_EQ(choices, 1);
    EXPECT_TRUE(files().isEmpty());
    EXPECT_EQ(ui().status()->text(), "");
  }
  struct Case {
    bool credentials;
    QString name;
    std::string status;
  };
  const std::vector<Case> cases = {{false, "masked.har", " with credentials masked."},
                                   {true, "open.har", " with credentials."}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name.toStdString());
    credentials = k.credentials;
    chosen = dir.filePath(k.name);
    ui().exportBtn()->Tapped();
    EXPECT_TRUE(files().contains(k.name));
    const std::string har = contents(chosen);
    EXPECT_NE(har.find("/plain"), std::string::npos);
    // One comparison covers both cases: the masked file must hold none of the secrets, and the
    // open one must hold at least one.
    EXPECT_EQ(hasAnySecret(har), k.credentials) << har;
    EXPECT_EQ(har.find("<redacted>") != std::string::npos, !k.credentials);
    EXPECT_EQ(ui().status()->text(), "Exported 2 requests to " + chosen.toStdString() + k.status);
  }
  // entryList() sorts by name, so the expected list is in alphabetical order. It also shows that
  // the two cancelled attempts left nothing behind.
  EXPECT_EQ(files(), (QStringList{"masked.har", "open.har"}));

  // A path that cannot be written says why, in the danger colour.
  QFile plainFile(dir.filePath("not-a-folder"));
  ASSERT_TRUE(plainFile.open(QIODevice::WriteOnly));
  plainFile.close();
  // The path goes through an ordinary file as if it were a folder. Opening it fails whatever
  // rights the user running the test has, which a read-only folder would not guarantee.
  chosen = dir.filePath("not-a-folder/x.har");
  ui().exportBtn()->Tapped();
  EXPECT_EQ(ui().status()->text().rfind("Export failed: ", 0), 0u) << ui().status()->text();
  // The prefix alone is not enough: something has to follow it. The exact words are left open
  // because they may come from the system.
  EXPECT_GT(ui().status()->text().size(), std::string("Export failed: ").size());
  EXPECT_EQ(ui().status()->color(), kit::palette::dangerText);
}

ConnectionState connection(ConnectionPhase phase, const std::vector<std::string>& ids) {
  ConnectionState st;
  st.phase = phase;
  // Ids are set for a running phase only, and the active count only when online. A connecting
  // state thus names its tunnels but has none active.
  if (st.running()) st.tunnelIDs = ids;
  if (phase == ConnectionPhase::online) st.activeCount = static_cast<std::int64_t>(ids.size());
  return st;
}

TEST_F(TrafficPageTest, ClearConnectionEndAndSignOutEmptyTheListAndTheStore) {
  struct Case {
    std::string name;
    std::function<void(TrafficPageTest&)> clear;
  };
  const std::vector<Case> cases = {
      {"clear-btn", [](TrafficPageTest& t) { t.ui().clearBtn()->Tapped(); }},
      {"conn-end",
       [](TrafficPageTest& t) {
         const std::vector<std::string> ids = {t.web.ID};
         // The rows must outlive the steps from connecting to online. They may go only when the
         // connection ends, which the call after the loop brings about.
         for (ConnectionPhase p : {ConnectionPhase::connecting, ConnectionPhase::online}) {
           t.s->view().applyConnection(connection(p, ids));
           EXPECT_EQ(t.ui().model()->rowCount(), 3) << "still connected";
         }
         t.s->view().applyConnection(connection(ConnectionPhase::offline, {}));
       }},
      {"sign-out", [](TrafficPageTest& t) { t.s->view().onSignOut(); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_NO_FATAL_FAILURE(start("traffic-" + k.name));
    for (const char* path : {"/one", "/two", "/three"}) add(captured(get(path), answer(200, "OK")), web);
    page().takeNewExchanges();
    // Selects the middle row so that the clearing has a selection and a filled detail pane to
    // undo, besides the rows.
    ASSERT_TRUE(page().select(ui().model()->at(1)->id));
    k.clear(*this);
    EXPECT_EQ(ui().model()->rowCount(), 0);
    EXPECT_EQ(store().Size(), 0u);
    EXPECT_EQ(page().current(), nullptr);
    EXPECT_EQ(ui().detailTitle()->text(), "No request selected");
    EXPECT_EQ(ui().listStatus()->text(), "No requests captured");
    EXPECT_TRUE(requestText().empty());
    // What comes after is listed on its own.
    add(captured(get("/after"), answer(200, "OK")), web);
    // The page has to go on working after the clearing. One listed row means that the new exchange
    // was taken and the three old ones did not come back.
    page().takeNewExchanges();
    EXPECT_EQ(listed().size(), 1u);
    // Ends this session before the next case starts its own, so each case begins with an empty
    // store and its own account.
    s.reset();
  }
}

// What a user hears at a stop: its accessible name, else its class.
std::string nameOf(QWidget* w) {
  if (!w) return "(nothing)";
  if (QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w)) {
    const QString n = a->text(QAccessible::Name);
    if (!n.isEmpty()) return n.toStdString();
  }
  return w->metaObject()->className();
}

TEST_F(TrafficPageTest, KeyboardGoesThroughThePageInReadingOrderAndEveryStopIsNamed) {
  ASSERT_NO_FATAL_FAILURE(start("traffic-keys"));
  for (const char* path : {"/one", "/two", "/three"}) add(captured(get(path), answer(200, "OK")), web);
  page().takeNewExchanges();
  ASSERT_TRUE(page().select(listed()[0]));
  s->view().window()->activateWindow();
  QApplication::setActiveWindow(s->view().window());
  settle();

  // The expected order on screen: toolbar, filters, list, the actions on the selected request,
  // then the tabs and their text. Tab has to leave the table and the text box instead of moving or
  // typing inside them.
  const std::vector<QWidget*> chain = {
      ui().exportBtn(), ui().clearBtn(),       ui().filterEdit(),    ui().tunnelCombo(),
      ui().table(),     ui().replayBtn(),      ui().replayEditBtn(), ui().curlBtn(),
      ui().revealBtn(), ui().tabs()->tabBar(), ui().requestText(),
  };
  std::vector<QWidget*> forward{chain.front()};
  chain.front()->setFocus(Qt::TabFocusReason);
  ASSERT_EQ(QApplication::focusWidget(), chain.front());
  for (size_t i = 1; i < chain.size(); ++i) {
    // The key goes to whichever widget has the focus now, as a real key press would. A wrong stop
    // therefore shows up in the collected list and not as a lost key.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    forward.push_back(QApplication::focusWidget());
  }
  std::string got;
  for (QWidget* w : forward) got += nameOf(w) + " | ";
  EXPECT_EQ(forward, chain) << got;
  // The way back starts where the forward walk ended, so the result must be the same chain
  // reversed.
  std::vector<QWidget*> backward{QApplication::focusWidget()};
  for (size_t i = 1; i < chain.size(); ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    backward.push_back(QApplication::focusWidget());
  }
  EXPECT_EQ(backward, std::vector<QWidget*>(chain.rbegin(), chain.rend()));

  for (QWidget* w : page().tabStops()) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    ASSERT_NE(a, nullptr) << w->metaObject()->className();
    EXPECT_FALSE(a->text(QAccessible::Name).trimmed().isEmpty()) << w->metaObject()->className();
    EXPECT_NE(a->role(), QAccessible::NoRole) << nameOf(w);
    // Client is the role Qt gives a plain widget that declares none of its own, so a stop with it
    // would tell a screen reader nothing useful.
    EXPECT_NE(a->role(), QAccessible::Client) << nameOf(w);
  }

  // The arrows move the current row, and the detail follows it.
  ui().table()->setFocus(Qt::TabFocusReason);
  struct Step {
    Qt::Key key;
    int row;
  };
  // Row 0 was selected at the start. Down goes to 1 and 2, a third Down stays on 2 because that is
  // the last row, and Up returns to 1.
  for (const Step& st : {Step{Qt::Key_Down, 1}, Step{Qt::Key_Down, 2}, Step{Qt::Key_Down, 2}, Step{Qt::Key_Up, 1}}) {
    QTest::keyClick(ui().table(), st.key);
    EXPECT_EQ(ui().table()->currentIndex().row(), st.row);
    ASSERT_NE(page().current(), nullptr);
    // The table's current row and the page's selected exchange are compared through the id, so the
    // two cannot drift apart unnoticed.
    EXPECT_EQ(page().current()->id, listed()[static_cast<size_t>(st.row)]);
    EXPECT_EQ(ui().detailTitle()->text(), "GET " + cell(st.row, ExchangeModel::colPath) + " → 200 OK");
  }

  // The sidebar's Traffic entry sits between Activity and Account, and Enter opens it.
  const SidebarProbe side(s->view().sidebar());
  s->view().showPage(pageActivity);
  side.nav(pageActivity).obj()->setFocus(Qt::TabFocusReason);
  // The arrow keys move the focus between the sidebar entries without opening a page, so Enter is
  // needed before the page changes.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
  EXPECT_EQ(QApplication::focusWidget(), side.nav(pageTraffic).obj()) << nameOf(QApplication::focusWidget());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  EXPECT_EQ(s->view().currentPage(), pageTraffic);
  // Opening the page must leave the focus on the sidebar entry, because this Down goes on from
  // there to Account.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
  EXPECT_EQ(QApplication::focusWidget(), side.nav(pageAccount).obj()) << nameOf(QApplication::focusWidget());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
  EXPECT_EQ(QApplication::focusWidget(), side.nav(pageActivity).obj()) << nameOf(QApplication::focusWidget());
}

}  // namespace
}  // namespace zl::views::test
