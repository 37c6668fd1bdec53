// The New tunnel dialog against the dev service: the local address rule, what is sent, the
// protocol switch and hint, failures that keep the entries, and a creation that outlives Cancel.
#include <gtest/gtest.h>

#include <QApplication>
#include <nlohmann/json.hpp>

#include "core/api/records.h"
#include "support/gui/pages.h"
#include "ui/views/tunnels/new_tunnel_dialog.h"

namespace zl::views::test {
namespace {

TEST(NewTunnelDialogRules, UrlHint) {
  EXPECT_EQ(urlHintText("", "t.test"), "Your app will be available at https://<subdomain>.t.test");
  EXPECT_EQ(urlHintText("  api  ", "t.test"), "Your app will be available at https://api.t.test");
  EXPECT_EQ(urlHintText("   ", "t.test"), "Your app will be available at https://<subdomain>.t.test");
}

// Gives each test its own session on the dev service and a plain shown window as the dialog's
// parent. The dialog's callback appends to created_, so created_ holds what the dialog delivered,
// while serverCount() asks the service itself; comparing the two tells a request that was never
// sent from one whose result was lost.
class NewTunnelDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_unique<Session>(newAccount(accountTag(), accountFlags()), noView());
    window_ = std::make_unique<QWidget>();
    window_->resize(900, 700);
    window_->show();
  }
  // The order matters: dialogs are closed and given time to finish first, because they are
  // children of window_ and use the session's controller. Only then may the window go, and the
  // session last.
  void TearDown() override {
    closeDialogs();
    settle(50);
    window_.reset();
    session_.reset();
  }
  // Virtual so that a derived fixture can pick another account. SetUp runs after construction has
  // finished, so its calls reach the override.
  virtual std::string accountTag() const { return "dialog"; }
  virtual std::vector<std::string> accountFlags() const { return {"--plan", "pro", "--limit", "5"}; }

  NewTunnelDialog* open() {
    // The callback captures the fixture and can run after the dialog has been cancelled, so it
    // writes to created_ in the fixture and not to anything owned by the dialog.
    return showNewTunnelDialog(session_->c(), window_.get(), "tunnels.zephlane.test",
                               [this](const Tunnel& t) { created_.push_back(t); });
  }
  std::size_t serverCount() { return session_->c().ListTunnels()->size(); }

  std::unique_ptr<Session> session_;
  std::unique_ptr<QWidget> window_;
  std::vector<Tunnel> created_;
};

TEST_F(NewTunnelDialogTest, RefusesMalformedAddressesLocallyAndSendsNothing) {
  NewTunnelDialog* d = open();
  // Keyboard focus only exists in the active window: make the dialog active, then the name
  // entry must be the field that has it.
  d->activateWindow();
  QApplication::setActiveWindow(d);
  ASSERT_TRUE(waitUntil([&] { return d->isActiveWindow(); }));
  EXPECT_TRUE(d->nameEntry->hasFocus()) << "focus is on "
                                        << (QApplication::focusWidget()
                                                ? QApplication::focusWidget()->metaObject()->className()
                                                : "nothing");
  // Two shapes without a port: "localhost" has no colon at all, and "::1" is a bare IPv6 address
  // whose colons separate no port. creating() is read straight after the tap, so false means the
  // refusal came without waiting for a reply.
  for (const char* addr : {"localhost", "::1"}) {
    d->localEntry->setText(addr);
    d->createBtn->Tapped();
    EXPECT_FALSE(d->creating()) << addr;
    EXPECT_TRUE(d->errorCallout->isVisibleTo(d)) << addr;
    EXPECT_EQ(d->errorCallout->title->text(), "Couldn't create the tunnel");
    EXPECT_EQ(d->errorCallout->message->text, "Use host:port for the local address, for example 127.0.0.1:3000.");
  }
  // Nothing signals that a request was not sent, so some time passes first; a request sent by
  // mistake could then reach the service and show in the count.
  settle(200);
  EXPECT_EQ(serverCount(), 0u);
  EXPECT_TRUE(created_.empty());
}

TEST_F(NewTunnelDialogTest, SendsEmptyHostAndOmitsAnEmptyName) {
  NewTunnelDialog* d = open();
  // The spaces around the address must be gone from the request: " :3000 " is sent as ":3000".
  d->localEntry->setText(" :3000 ");
  d->createBtn->Tapped();
  EXPECT_TRUE(d->creating());
  EXPECT_EQ(d->createBtn->text(), "Creating…");
  EXPECT_TRUE(d->createBtn->Disabled());
  // The encoded JSON is checked and not the request struct, because only there does a missing key
  // differ from an empty string.
  const nlohmann::json body = nlohmann::json::parse(EncodeCreateTunnelRequest(d->lastRequest()));
  EXPECT_EQ(body["local_addr"], ":3000");
  EXPECT_FALSE(body.contains("name")) << body.dump();
  EXPECT_FALSE(body.contains("subdomain")) << body.dump();
  // The service takes an empty host as this computer: the tunnel is created as sent.
  QPointer<NewTunnelDialog> guard(d);
  // Success closes the dialog, which may destroy it, so a cleared guard counts as finished just
  // like creating() turning false. From here on the dialog may be reached only through guard, not
  // through d.
  ASSERT_TRUE(waitUntil([&] { return !guard || !guard->creating(); }));
  ASSERT_EQ(created_.size(), 1u) << (guard && guard->errorCallout->isVisibleTo(guard)
                                         ? "refused: " + std::string(guard->errorCallout->message->text)
                                         : std::string("no error shown"));
  EXPECT_EQ(created_[0].LocalAddr, ":3000");
  EXPECT_EQ(serverCount(), 1u);
}

TEST_F(NewTunnelDialogTest, SendsAnEmptyPortAndKeepsTheEntriesAfterTheRefusal) {
  NewTunnelDialog* d = open();
  d->nameEntry->setText("api");
  d->subdomainEntry->setText("keep-me");
  // The colon is there and only the port is empty. That is enough for the local check, so the
  // decision is left to the service.
  d->localEntry->setText("127.0.0.1:");
  d->createBtn->Tapped();
  EXPECT_TRUE(d->creating()) << "passes the local check";
  EXPECT_EQ(d->lastRequest().LocalAddr, "127.0.0.1:");
  ASSERT_TRUE(waitUntil([&] { return !d->creating(); }));
  // The dev service wants a port: its refusal is shown as it is.
  EXPECT_TRUE(d->errorCallout->isVisibleTo(d));
  // rfind with position 0 can match only at the start, so this is a prefix test: the result is 0
  // when the message begins with "400 ", and npos otherwise.
  EXPECT_EQ(d->errorCallout->message->text.rfind("400 ", 0), 0u) << d->errorCallout->message->text;
  EXPECT_EQ(d->createBtn->text(), "Create tunnel");
  EXPECT_FALSE(d->createBtn->Disabled());
  EXPECT_EQ(d->nameEntry->text(), "api");
  EXPECT_EQ(d->subdomainEntry->text(), "keep-me");
  EXPECT_EQ(d->localEntry->text(), "127.0.0.1:");
  EXPECT_TRUE(d->isVisible());
  // Corrected and sent again.
  d->localEntry->setText("127.0.0.1:3000");
  // The second attempt uses the same dialog with only the address changed, which shows that a
  // refusal leaves the button and the other entries ready for use.
  d->createBtn->Tapped();
  ASSERT_TRUE(waitUntil([&] { return created_.size() == 1; }));
  EXPECT_EQ(created_[0].Name, "api");
  EXPECT_EQ(created_[0].Subdomain, "keep-me");
}

TEST_F(NewTunnelDialogTest, ProtocolSwitchHidesTheSubdomainAndDropsIt) {
  NewTunnelDialog* d = open();
  // isVisibleTo looks at what is hidden between the part and the dialog, so the result does not
  // depend on whether the dialog itself is on screen.
  EXPECT_TRUE(d->subdomainPart->isVisibleTo(d));
  EXPECT_FALSE(d->portPart->isVisibleTo(d));
  d->subdomainEntry->setText("  shop  ");
  EXPECT_EQ(d->urlHint->text(), "Your app will be available at https://shop.tunnels.zephlane.test");
  d->subdomainEntry->clear();
  EXPECT_EQ(d->urlHint->text(), "Your app will be available at https://<subdomain>.tunnels.zephlane.test");
  // Typed while HTTP is still selected, so that there is a value to drop: the TCP request below
  // must have no subdomain key although one was entered.
  d->subdomainEntry->setText("typed-first");
  d->protocol->Select("tcp");
  EXPECT_FALSE(d->subdomainPart->isVisibleTo(d));
  EXPECT_TRUE(d->portPart->isVisibleTo(d));
  d->nameEntry->setText("db");
  d->localEntry->setText("127.0.0.1:5432");
  d->createBtn->Tapped();
  const nlohmann::json body = nlohmann::json::parse(EncodeCreateTunnelRequest(d->lastRequest()));
  EXPECT_EQ(body["type"], "tcp");
  EXPECT_FALSE(body.contains("subdomain")) << body.dump();
  ASSERT_TRUE(waitUntil([&] { return created_.size() == 1; }));
  EXPECT_EQ(created_[0].Type, "tcp");
  EXPECT_EQ(created_[0].Subdomain, "");
  EXPECT_EQ(findDialog("New tunnel"), nullptr) << "closed on success";
}

TEST_F(NewTunnelDialogTest, CancelWhileCreatingStillDeliversTheTunnel) {
  NewTunnelDialog* d = open();
  d->nameEntry->setText("late");
  d->localEntry->setText("127.0.0.1:3000");
  // Cancel follows in the same turn of the event loop, so no reply can have been handled yet. The
  // tunnel will exist on the service all the same, and the callback is how the window learns of
  // it.
  d->createBtn->Tapped();
  d->cancelBtn->Tapped();
  EXPECT_FALSE(d->isVisible());
  ASSERT_TRUE(waitUntil([&] { return created_.size() == 1; }));
  EXPECT_EQ(created_[0].Name, "late");
}

TEST_F(NewTunnelDialogTest, CancelBeforeCreateSendsNothing) {
  NewTunnelDialog* d = open();
  d->localEntry->setText("127.0.0.1:3000");
  d->cancelBtn->Tapped();
  settle(200);
  EXPECT_TRUE(created_.empty());
  EXPECT_EQ(serverCount(), 0u);
}

// The limit of 1 lets a single tunnel fill the allowance. The overrides are private, yet SetUp
// still reaches them through the virtual functions of the base.
class NewTunnelDialogQuotaTest : public NewTunnelDialogTest {
  std::string accountTag() const override { return "quota"; }
  std::vector<std::string> accountFlags() const override { return {"--plan", "pro", "--limit", "1"}; }
};

TEST_F(NewTunnelDialogQuotaTest, QuotaRefusalOpensBillingAndKeepsTheDialogOpen) {
  // Created through the session and not the dialog, so the only slot is taken while created_ stays
  // empty for the last check.
  session_->createTunnel("http", "first");
  NewTunnelDialog* d = open();
  d->nameEntry->setText("second");
  d->localEntry->setText("127.0.0.1:3001");
  d->createBtn->Tapped();
  ASSERT_TRUE(waitUntil([&] { return !d->creating(); }));
  EXPECT_EQ(d->errorCallout->message->text, "Your tunnel allowance is full. Delete an unused tunnel first.");
  // Must hold before back() is called below, which is undefined on an empty list.
  ASSERT_FALSE(session_->platform().opened().empty());
  EXPECT_EQ(session_->platform().opened().back(), service().origin() + "/dashboard/billing");
  EXPECT_TRUE(d->isVisible());
  EXPECT_EQ(d->nameEntry->text(), "second");
  EXPECT_EQ(d->localEntry->text(), "127.0.0.1:3001");
  EXPECT_TRUE(created_.empty());
}

}  // namespace
}  // namespace zl::views::test
