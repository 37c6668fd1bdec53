/*
 * Turns tunnel records, errors and account data into the words the terminal prints, and into JSON
 * for the same tunnels. describeTunnel is the common step: the table and the JSON both take state
 * and lease from it, so the two forms agree. The caller passes `now` in, so all rows of one table
 * are judged against the same instant. Nothing is kept between calls.
 */
#include "cli/texts.h"

#include <algorithm>

#include "core/api/client.h"

namespace zl::cli {

// The match on "quota" is case-sensitive and needs status 403 as well; a 403 with another message
// falls through to the error's own text.
std::string createTunnelErrText(const orv::Error& err) {
  if (const auto* api = err.As<APIError>()) {
    if (api->Status == 403 && api->Message.find("quota") != std::string::npos) {
      return "Your tunnel allowance is full. Delete an unused tunnel first.";
    }
  }
  return err.Text();
}

// The order of the checks matters: another plan wins over any trial data, and an ended trial wins
// over its date. The last row is reached only when no end date is set.
labelled accountTrialRow(const creationPermission& p, const Time& now) {
  if (p.planName != "Free trial") return {"Billing", "Renewal and invoices are managed in your dashboard"};
  if (p.verificationLabel == "Trial ended") return {"Free trial", "Ended — choose a plan to keep creating tunnels"};
  if (p.trialEndsAt) {
    return {"Free trial", "Ends " + shortDate(*p.trialEndsAt, now) + " · " +
                              pluralize(trialDaysLeft(*p.trialEndsAt, now), "day", "days") + " left"};
  }
  return {"Free trial", "30 days · not started yet"};
}

// An ID in `active` shows as connected whatever the record's Status says. tunnelTable and
// tunnelJSON pass no list, so they go by the record alone.
tunnelLine describeTunnel(const Tunnel& t, const Time& now, const std::vector<std::string>& active) {
  statusVariant run =
      std::find(active.begin(), active.end(), t.ID) != active.end() ? statusConnected : tunnelStatusVariant(t.Status);
  tunnelLine l;
  l.id = t.ID;
  l.name = t.Name;
  l.type = t.Type;
  l.localAddr = t.LocalAddr;
  l.publicURL = t.PublicURL.empty() ? "Not assigned yet" : t.PublicURL;
  l.state = tunnelPill(run, now, t).text;
  l.lease = leaseSummary(now, t).text;
  return l;
}

std::size_t textWidth(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "é" (C3 A9) counts once.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string terminalSafe(std::string_view text, bool keepLines) {
  std::string out(text);
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    // One byte replaces one byte, and bytes from 0x80 up stay, so multi-byte characters survive
    // intact.
    if ((u < 0x20 && c != '\t' && !(keepLines && c == '\n')) || u == 0x7F) c = '?';
  }
  return out;
}

std::string tunnelTable(const std::vector<Tunnel>& tunnels, const Time& now) {
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"ID", "NAME", "TYPE", "LOCAL ADDRESS", "PUBLIC URL", "STATE", "LEASE"});
  for (const auto& t : tunnels) {
    tunnelLine l = describeTunnel(t, now);
    rows.push_back({l.id, l.name, l.type, l.localAddr, l.publicURL, l.state, l.lease});
  }
  std::vector<std::size_t> width(rows.front().size(), 0);
  for (auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      // Cells are cleaned before they are measured, and the cleaned text is what gets printed. A
      // line feed in a name becomes "?" here, which keeps each tunnel on one line.
      row[i] = terminalSafe(row[i]);
      width[i] = std::max(width[i], textWidth(row[i]));
    }
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // In a column 8 wide, the cell "ab" gets 8 - 2 + 2 = 8 blanks, so the next column starts at
      // offset 10. The subtraction cannot wrap, because the width is the maximum over these same
      // cells.
      if (i + 1 < row.size()) line.append(width[i] - textWidth(row[i]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

nlohmann::ordered_json tunnelJSON(const Tunnel& t, const Time& now) {
  using nlohmann::ordered_json;
  auto optTime = [](const std::optional<Time>& v) -> ordered_json {
    if (!v) return nullptr;
    return v->Format();
  };
  ordered_json j;
  j["id"] = t.ID;
  j["name"] = t.Name;
  j["type"] = t.Type;
  j["subdomain"] = t.Subdomain;
  j["remote_port"] = t.RemotePort ? ordered_json(*t.RemotePort) : ordered_json(nullptr);
  j["public_port"] = t.PublicPort ? ordered_json(*t.PublicPort) : ordered_json(nullptr);
  j["local_addr"] = t.LocalAddr;
  j["public_url"] = t.PublicURL;
  j["status"] = t.Status;
  j["lease_status"] = t.LeaseStatus;
  // ExpiresAt is not an optional; its zero value stands for "absent" and becomes null like the
  // other missing times.
  j["expires_at"] = t.ExpiresAt.IsZero() ? ordered_json(nullptr) : ordered_json(t.ExpiresAt.Format());
  j["release_after"] = optTime(t.ReleaseAfter);
  j["suspended_at"] = optTime(t.SuspendedAt);
  j["released_at"] = optTime(t.ReleasedAt);
  j["runnable"] = t.Runnable;
  j["created_at"] = t.CreatedAt;
  tunnelLine l = describeTunnel(t, now);
  j["state"] = l.state;
  j["lease"] = l.lease;
  return j;
}

}  // namespace zl::cli
