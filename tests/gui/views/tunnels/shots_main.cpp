// Renders the Tunnels page (idle with tunnels, connected, empty), the New tunnel dialog (HTTP and
// TCP) and the Account page against a dev service to DIR/shot-*.png.
#include <gtest/gtest.h>

#include <QApplication>
#include <QThreadPool>
#include <cstdio>

#include "support/gui/pages.h"
#include "ui/views/tunnels/new_tunnel_dialog.h"
#include "ui/views/tunnels/tunnels_page.h"
#include "ui/views/tunnels/tunnels_page_probe.h"

namespace zl::views::test {
namespace {

// main replaces this with the first argument, if there is one, before the tests run; save() reads
// it for each picture.
std::string gDir = "/tmp";

// Waits before grabbing so that pending layout and replies can show in the picture. A failed save
// is only printed and does not fail the test, so the later shots are still taken.
void save(QWidget* w, const char* name) {
  settle(300);
  const std::string path = gDir + "/shot-" + name + ".png";
  const bool ok = w->grab().save(QString::fromStdString(path), "PNG");
  std::printf("%s %s\n", ok ? "saved" : "FAILED", path.c_str());
}

TunnelsPage* pageOf(Session& s) { return TunnelsPage::of(s.view().pageWidget(pageTunnels)); }
TunnelsPageProbe probeOf(Session& s) { return TunnelsPageProbe(*pageOf(s)); }

// Each block has its own session and account, and the first session is destroyed before the second
// is created.
TEST(Shots, Pages) {
  {
    Session s(newAccount("shots-idle", {"--plan", "pro", "--limit", "5"}), noView());
    Tunnel web = s.createTunnel("http", "storefront-api", "storefront", "127.0.0.1:3000");
    s.createTunnel("tcp", "postgres", "", "127.0.0.1:5432");
    Tunnel old = s.createTunnel("http", "webhook-receiver-with-a-long-name", "", "localhost:8787");
    // Done before buildView(), so the first list the page loads already has the expiry.
    service().Admin({"set-tunnel", "--id", old.ID, "--expires", "+172800"});
    s.buildView();
    ASSERT_TRUE(waitUntil([&] { return probeOf(s).rows().size() == 3 && s.view().state().permissionLoaded; }));
    // The row is found by ID because the order of the list is not relied on.
    for (auto& r : probeOf(s).rows()) {
      if (r->tunnel.ID == web.ID) r->check->click();
    }
    save(&s.view(), "tunnels-idle");
    // A second tick, added after the idle shot: that picture has one ticked row, the connected one
    // has two, and postgres stays unticked. It must come before onConnect(), which locks the tick
    // boxes.
    for (auto& r : probeOf(s).rows()) {
      if (r->tunnel.ID == old.ID) r->check->click();
    }
    pageOf(s)->onConnect();
    ASSERT_TRUE(waitUntil([&] { return s.view().state().connected; }));
    settle(300);
    save(&s.view(), "tunnels-connected");
    s.view().showPage(pageAccount);
    save(&s.view(), "account");
  }
  {
    // This account gets no tunnels, so there are no rows to wait for; the loaded flags tell that
    // the empty list is the real answer.
    Session s(newAccount("shots-empty", {"--plan", "free", "--limit", "1", "--trial-expires", "+864000"}));
    ASSERT_TRUE(waitUntil([&] { return s.view().state().loaded && s.view().state().permissionLoaded; }));
    save(&s.view(), "tunnels-empty");
    s.view().showPage(pageAccount);
    save(&s.view(), "account-trial");
    NewTunnelDialog* d = showNewTunnelDialog(s.c(), &s.view(), "tunnels.zephlane.test", [](const Tunnel&) {});
    d->nameEntry->setText("api-dev");
    d->subdomainEntry->setText("api-dev");
    d->localEntry->setText("127.0.0.1:3000");
    save(d, "dialog-http");
    d->protocol->Select("tcp");
    // An address without a port is refused by the dialog's own check, so the picture shows the
    // error callout together with the TCP fields and no tunnel is created.
    d->localEntry->setText("localhost");
    d->createBtn->Tapped();
    save(d, "dialog-tcp");
  }
}

}  // namespace
}  // namespace zl::views::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // InitGoogleTest has already removed its own flags from argv, so argv[1] is the output directory
  // even when test flags were given.
  if (argc > 1) zl::views::test::gDir = argv[1];
  return RUN_ALL_TESTS();
}
