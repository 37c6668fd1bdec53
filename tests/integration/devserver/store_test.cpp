// The dev service's store on its own (in memory): slots, ports, grants and hostile text.
#include <gtest/gtest.h>

#include "devserver/common/crypto.h"
#include "devserver/store/store.h"

namespace zl::dev {
namespace {

// Every test gets its own empty in-memory store from SetUp, so accounts, ports and tokens never
// carry over between tests. A fatal failure in SetUp makes gtest skip the test body, which is why
// the tests use store_ without checking it.
class DevserverStore : public testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::Open(":memory:");
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    store_ = std::move(opened.value());
  }

  // Without a limit the plan decides, as with "starter", which gives 3. On failure it records the
  // error and returns an empty Account, so the test goes on with an empty id.
  Account NewAccountOn(const std::string& email, const std::string& plan, std::optional<int64_t> limit = {}) {
    NewAccount na;
    na.email = email;
    na.password_hash = HashPassword("pw", 1000);
    na.plan = plan;
    na.tunnel_limit = limit;
    auto a = store_->CreateAccount(na);
    EXPECT_TRUE(a.ok()) << a.error().Text();
    return a.ok() ? a.value() : Account{};
  }

  std::unique_ptr<Store> store_;
};

TEST_F(DevserverStore, AccountsByPlanAndHostileText) {
  auto a = NewAccountOn("x'); DROP TABLE accounts;--@example.test", "starter");
  EXPECT_EQ(a.tunnel_limit, 3);
  // Upper case and the trailing space must both be normalised away for this to find the account.
  auto found = store_->FindAccountByEmail("X'); DROP TABLE accounts;--@EXAMPLE.TEST ");
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found.value().has_value()) << "the text is data, matched case-insensitively";
  EXPECT_EQ(found.value()->id, a.id);
  EXPECT_EQ(store_->ListAccounts().value().size(), 1u);

  NewAccount dup;
  dup.email = "x'); drop table accounts;--@example.test";
  dup.password_hash = "h";
  EXPECT_EQ(StoreCode(store_->CreateAccount(dup).error()), StoreErrc::kConflict);
  dup.email = "other@example.test";
  dup.plan = "gold";
  EXPECT_EQ(StoreCode(store_->CreateAccount(dup).error()), StoreErrc::kInvalid);
  EXPECT_EQ(StoreCode(store_->SetSuspended("nobody@example.test", true)), StoreErrc::kNotFound);
}

TEST_F(DevserverStore, QuotaCountsUnreleasedTunnels) {
  auto a = NewAccountOn("q@example.test", "free");
  ASSERT_TRUE(store_->CreateTunnel({a.id, "one", "http", "one", "127.0.0.1:1"}, {30000, 30001}).ok());
  // The free plan has a single slot, which the first tunnel holds. Setting its lease to released
  // empties the slot without deleting the tunnel, so the same request succeeds at the end.
  auto refused = store_->CreateTunnel({a.id, "two", "http", "two", "127.0.0.1:1"}, {30000, 30001});
  EXPECT_EQ(StoreCode(refused.error()), StoreErrc::kQuota);
  EXPECT_NE(refused.error().Text().find("quota"), std::string::npos);
  auto t = store_->ListTunnels(a.id).value().at(0);
  TunnelStatePatch released;
  released.lease_status = "released";
  // UpdateTunnelState returns an error value that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(store_->UpdateTunnelState(t.id, released));
  EXPECT_TRUE(store_->FindTunnel(t.id).value()->released_at.has_value());
  EXPECT_EQ(store_->CountTunnelsInUse(a.id).value(), 0);
  EXPECT_TRUE(store_->CreateTunnel({a.id, "two", "http", "two", "127.0.0.1:1"}, {30000, 30001}).ok());
}

TEST_F(DevserverStore, PortsAreAllocatedOnceAndReused) {
  auto a = NewAccountOn("p@example.test", "pro");
  // Both ends are included, so the range holds exactly two ports and the third request fails with
  // kNoPort. Deleting t1 frees 30000, which t3 then receives, and the count is back at 2.
  PortRange range{30000, 30001};
  auto t1 = store_->CreateTunnel({a.id, "", "tcp", "", "127.0.0.1:1"}, range);
  auto t2 = store_->CreateTunnel({a.id, "", "tcp", "", "127.0.0.1:2"}, range);
  ASSERT_TRUE(t1.ok() && t2.ok());
  EXPECT_EQ(*t1->remote_port, 30000);
  EXPECT_EQ(*t2->remote_port, 30001);
  EXPECT_EQ(t1->name, "tcp-30000");
  EXPECT_EQ(StoreCode(store_->CreateTunnel({a.id, "", "tcp", "", "127.0.0.1:3"}, range).error()), StoreErrc::kNoPort);
  EXPECT_TRUE(store_->DeleteTunnel(a.id, t1->id).value());
  auto t3 = store_->CreateTunnel({a.id, "", "tcp", "", "127.0.0.1:3"}, range);
  ASSERT_TRUE(t3.ok());
  EXPECT_EQ(*t3->remote_port, 30000);
  EXPECT_EQ(store_->CountTunnelsInUse(a.id).value(), 2);
}

TEST_F(DevserverStore, ClientTokenGrantsFollowTheirDesktopToken) {
  auto a = NewAccountOn("c@example.test", "pro");
  auto desktop = store_->CreateDesktopToken(a.id, "label", Sha256Hex("desktop-secret"));
  ASSERT_TRUE(desktop.ok());
  // The two lookups differ: this one takes the hash of the token, while ClientTokenOwner takes the
  // token itself. Passing a hash to the latter must therefore find nothing.
  EXPECT_TRUE(store_->LiveDesktopToken(Sha256Hex("desktop-secret")).value().has_value());
  ASSERT_TRUE(store_->CreateClientToken(desktop->id, a.id, Sha256Hex("client-secret"), {"tun_a", "tun_b"}).ok());
  auto grant = store_->ClientTokenOwner("client-secret");
  ASSERT_TRUE(grant.ok() && grant.value().has_value());
  EXPECT_EQ(grant.value()->account_id, a.id);
  EXPECT_EQ(grant.value()->tunnel_ids, (std::vector<std::string>{"tun_a", "tun_b"}));
  EXPECT_FALSE(store_->ClientTokenOwner("").value().has_value());
  EXPECT_FALSE(store_->ClientTokenOwner(Sha256Hex("client-secret")).value().has_value()) << "the hash is no token";

  auto other = NewAccountOn("d@example.test", "pro");
  // A refused revocation is reported as false, not as an error, and must leave the token live for
  // the owner's call that follows.
  EXPECT_FALSE(store_->RevokeDesktopToken(other.id, desktop->id).value()) << "only the owner revokes";
  EXPECT_TRUE(store_->RevokeDesktopToken(a.id, desktop->id).value());
  EXPECT_FALSE(store_->LiveDesktopToken(Sha256Hex("desktop-secret")).value().has_value());
  EXPECT_FALSE(store_->ClientTokenOwner("client-secret").value().has_value());
  // Revoking the desktop token also revokes its client token, but the record stays in the list,
  // marked as revoked.
  auto listed = store_->ListClientTokens().value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].revoked);
}

TEST_F(DevserverStore, SessionsExpire) {
  auto a = NewAccountOn("s@example.test", "pro");
  // The expiry is exclusive: with 1000, the session is valid at 999 and over at 1000.
  ASSERT_FALSE(store_->CreateSession("h1", a.id, 1000));
  EXPECT_EQ(store_->SessionAccount("h1", 999).value(), std::optional<std::string>(a.id));
  EXPECT_FALSE(store_->SessionAccount("h1", 1000).value().has_value());
  // Depends on the lookup before it. Time 10 lies before the expiry, so this finds nothing only
  // because the lookup at 1000 already ended the session for good.
  EXPECT_FALSE(store_->SessionAccount("h1", 10).value().has_value()) << "an expired session is gone for good";
}

}  // namespace
}  // namespace zl::dev
