// Texts the terminal front end shares with the desktop window: the sign-in
// failure text, the local-address check and creation failure text of the New
// tunnel dialog, the trial row of the Account page, and the rows of the
// tunnel list. Qt-free, built on the status rules; no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/api/records.h"
#include "core/api/time.h"
#include "core/rules/rules.h"
#include "core/rules/texts.h"

namespace zl::cli {

// The sign-in failure text and the local-address check of the window.
using zl::humanLoginErr;
using zl::validLocalAddr;
inline constexpr std::string_view kLocalAddrHelp = "Use host:port for the local address, for example 127.0.0.1:3000.";

// The text shown for a failed tunnel creation (a full allowance gets its own).
std::string createTunnelErrText(const orv::Error& err);

// The Account page's trial or billing row: label and value.
struct labelled {
  std::string label;
  std::string value;
};
labelled accountTrialRow(const creationPermission& p, const Time& now);

// One tunnel as the list shows it.
struct tunnelLine {
  std::string id, name, type, localAddr, publicURL, state, lease;
};
// `active` names the tunnels this process is forwarding right now.
tunnelLine describeTunnel(const Tunnel& t, const Time& now, const std::vector<std::string>& active = {});
// The table: a header and one row per tunnel, columns padded to their widest
// cell (counted in characters), two blanks apart, no trailing blanks.
std::string tunnelTable(const std::vector<Tunnel>& tunnels, const Time& now);
// The record with the list's texts added under "state" and "lease".
nlohmann::ordered_json tunnelJSON(const Tunnel& t, const Time& now);

// Control characters (other than tab, and line feed when `keepLines`)
// replaced by "?", so that a text from the service cannot drive the terminal.
std::string terminalSafe(std::string_view text, bool keepLines = false);

// Width of a UTF-8 text in characters.
std::size_t textWidth(std::string_view text);

}  // namespace zl::cli
