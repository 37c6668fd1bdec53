/*
 * Checks the wording the CLI shows for tunnel creation errors, trial status and tunnels, both as
 * an aligned table and as JSON. Tests that depend on time pass one fixed instant and build other
 * times as day offsets from it, so results don't vary with the clock. Tunnel cases start from a
 * shared offline, active record and change only the fields under test. The table test measures its
 * output with a helper that counts characters rather than bytes.
 */
#include "cli/texts.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/api/client.h"

namespace zl::cli {
namespace {

using namespace std::chrono_literals;

const Time kNow = Time::FromUnix(1'800'000'000);

// Fractions and negatives work: 0.5 gives 43200 seconds ahead and -1 gives a day ago. The explicit
// cast is needed because a floating-point duration doesn't convert implicitly to an integer one.
Time inDays(double days) {
  return kNow.Add(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(days * 86400)));
}

TEST(CliTexts, CreationFailureTexts) {
  // The API error is wrapped in a prefix here, so the status and message must be found through the
  // wrapping. Any other error keeps its full text.
  EXPECT_EQ(createTunnelErrText(orv::errorf("POST /api/tunnels: {}", orv::Error::Make<APIError>(403, "tunnel quota"))),
            "Your tunnel allowance is full. Delete an unused tunnel first.");
  EXPECT_EQ(createTunnelErrText(orv::Error::Make<APIError>(403, "Quota")), "403 Quota");  // case counts
  EXPECT_EQ(createTunnelErrText(orv::Error::Make<APIError>(400, "quota")), "400 quota");
  EXPECT_EQ(createTunnelErrText(orv::Error::New("POST /api/tunnels: timeout")), "POST /api/tunnels: timeout");
}

TEST(CliTexts, AccountTrialRow) {
  creationPermission paid;
  paid.planName = "Pro";
  paid.verificationLabel = "Active";
  creationPermission ended;
  ended.planName = "Free trial";
  ended.verificationLabel = "Trial ended";
  ended.trialEndsAt = inDays(-1);
  creationPermission running;
  running.planName = "Free trial";
  running.verificationLabel = "Active";
  running.trialEndsAt = inDays(2);
  creationPermission lastDay = running;
  lastDay.trialEndsAt = inDays(0.5);
  // Without an end date this differs from the paid account only in plan name, so the plan name has
  // to separate "not started yet" from the billing row.
  creationPermission unstarted = running;
  unstarted.trialEndsAt.reset();

  EXPECT_EQ(accountTrialRow(paid, kNow).label, "Billing");
  EXPECT_EQ(accountTrialRow(paid, kNow).value, "Renewal and invoices are managed in your dashboard");
  EXPECT_EQ(accountTrialRow(ended, kNow).label, "Free trial");
  EXPECT_EQ(accountTrialRow(ended, kNow).value, "Ended — choose a plan to keep creating tunnels");
  EXPECT_EQ(accountTrialRow(running, kNow).value, "Ends " + shortDate(inDays(2), kNow) + " · 2 days left");
  // Part days round up: half a day left reads "1 day left", in the singular.
  EXPECT_EQ(accountTrialRow(lastDay, kNow).value, "Ends " + shortDate(inDays(0.5), kNow) + " · 1 day left");
  EXPECT_EQ(accountTrialRow(unstarted, kNow).value, "30 days · not started yet");
}

Tunnel sample(std::string id, std::string name) {
  Tunnel t;
  t.ID = std::move(id);
  t.Name = std::move(name);
  t.Type = "http";
  t.LocalAddr = "127.0.0.1:3000";
  t.Status = "offline";
  t.LeaseStatus = "active";
  t.Runnable = true;
  return t;
}

TEST(CliTexts, TunnelStates) {
  Tunnel ready = sample("t1", "web");
  EXPECT_EQ(describeTunnel(ready, kNow).state, "Ready");
  EXPECT_EQ(describeTunnel(ready, kNow).publicURL, "Not assigned yet");
  EXPECT_EQ(describeTunnel(ready, kNow).lease, "No expiry date");
  // The third argument lists tunnel ids; a match yields "Forwarding" even though the record's own
  // status is "offline".
  EXPECT_EQ(describeTunnel(ready, kNow, {"t1"}).state, "Forwarding");
  EXPECT_EQ(describeTunnel(ready, kNow, {"t2"}).state, "Ready");

  Tunnel online = ready;
  // Status is compared without regard to case or surrounding blanks.
  online.Status = " Online ";
  EXPECT_EQ(describeTunnel(online, kNow).state, "Forwarding");

  Tunnel released = ready;
  released.LeaseStatus = "released";
  EXPECT_EQ(describeTunnel(released, kNow).state, "Released");
  EXPECT_EQ(describeTunnel(released, kNow).lease, "Released");

  Tunnel expiring = ready;
  expiring.ExpiresAt = inDays(3);
  expiring.PublicURL = "https://web.example.test";
  EXPECT_EQ(describeTunnel(expiring, kNow).lease, "Expires " + shortDate(inDays(3), kNow) + " · 3d left");
  EXPECT_EQ(describeTunnel(expiring, kNow).publicURL, "https://web.example.test");
}

// Column starts, in characters, of every line of the table.
std::vector<std::vector<std::size_t>> columnStarts(const std::string& table) {
  std::vector<std::vector<std::size_t>> out;
  std::istringstream in(table);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::size_t> starts;
    std::size_t chars = 0;
    // Starts true so that the first cell of a line is recorded without blanks before it.
    bool gap = true;
    for (std::size_t i = 0; i < line.size(); ++i) {
      // Skips UTF-8 continuation bytes (10xxxxxx), so the two bytes of "é" advance the position
      // once.
      if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
      // Only two blanks in a row end a cell, which keeps "LOCAL ADDRESS" whole. For "ID  NAME" the
      // starts are 0 and 4.
      bool twoBlanks = line[i] == ' ' && i + 1 < line.size() && line[i + 1] == ' ';
      if (twoBlanks) gap = true;
      if (line[i] != ' ' && gap) {
        starts.push_back(chars);
        gap = false;
      }
      ++chars;
    }
    out.push_back(starts);
    // EXPECT rather than ASSERT, since ASSERT's bare return won't compile in a function that
    // returns a value.
    EXPECT_TRUE(line.empty() || line.back() != ' ') << "trailing blank: " << line;
  }
  return out;
}

TEST(CliTexts, TableAlignsColumnsByCharactersAndNeutralisesControlCharacters) {
  Tunnel a = sample("tun_1", "café");  // a two-byte character
  Tunnel b = sample("tun_22", "evil\x1b]0;pwned\x07name");
  b.ExpiresAt = inDays(-1);  // "Expired" pill, "Expired <date>" lease: wide cells with middle dots elsewhere
  Tunnel c = sample("tun_333", "plain");
  c.LeaseStatus = "suspended";
  std::string table = tunnelTable({a, b, c}, kNow);
  EXPECT_EQ(table.find('\x1b'), std::string::npos);
  EXPECT_EQ(table.find('\x07'), std::string::npos);
  EXPECT_NE(table.find("evil?]0;pwned?name"), std::string::npos) << table;
  EXPECT_NE(table.find("Suspended · resource retained"), std::string::npos) << table;

  auto starts = columnStarts(table);
  // One header plus three rows. This must stop the test on failure, because starts[0] is indexed
  // next.
  ASSERT_EQ(starts.size(), 4u) << table;
  ASSERT_EQ(starts[0].size(), 7u) << table;  // ID NAME TYPE "LOCAL ADDRESS" "PUBLIC URL" STATE LEASE
  for (std::size_t row = 1; row < starts.size(); ++row) {
    // "Not assigned yet" holds single blanks only, so every row splits into the same seven cells.
    EXPECT_EQ(starts[row], starts[0]) << "row " << row << "\n" << table;
  }
}

TEST(CliTexts, EmptyListIsTheHeaderAlone) {
  EXPECT_EQ(tunnelTable({}, kNow), "ID  NAME  TYPE  LOCAL ADDRESS  PUBLIC URL  STATE  LEASE\n");
}

TEST(CliTexts, TunnelJSONCarriesTheRecordAndTheListTexts) {
  Tunnel t = sample("tun_9", "db");
  t.Type = "tcp";
  t.RemotePort = 20001;
  t.LeaseStatus = "suspended";
  t.ReleaseAfter = inDays(2);
  auto j = tunnelJSON(t, kNow);
  EXPECT_EQ(j["id"], "tun_9");
  EXPECT_EQ(j["remote_port"], 20001);
  EXPECT_TRUE(j["public_port"].is_null());
  EXPECT_TRUE(j["expires_at"].is_null());
  EXPECT_EQ(j["release_after"], inDays(2).Format());
  EXPECT_EQ(j["state"], "Suspended");
  // With a release time the lease text counts down; without one, as in the table test, it reads
  // "resource retained".
  EXPECT_EQ(j["lease"], "Suspended · kept for 2d");
  // Sorted keys would put "expires_at" ahead of "id", so this fails if the JSON type stops
  // preserving insertion order.
  EXPECT_EQ(j.begin().key(), "id");  // records keep their field order
}

TEST(CliTexts, TerminalSafeKeepsTabsAndUnicode) {
  EXPECT_EQ(terminalSafe("a\tb · c"), "a\tb · c");
  EXPECT_EQ(terminalSafe(std::string("a\rb\nc\x7f", 6)), "a?b?c?");
  // The second argument lets newlines through, while the escape character is still replaced.
  EXPECT_EQ(terminalSafe("notes\n\x1b[2Jline", true), "notes\n?[2Jline");
  // The middle dot takes two bytes, so this text is 24 bytes long but 23 characters wide.
  EXPECT_EQ(textWidth("Free trial · 1 day left"), 23u);
}

}  // namespace
}  // namespace zl::cli
