/*
 * Turns a connection state into its display text and its visual variant, both chosen from the
 * phase alone, with offline and failed sharing one result in each.
 */
#include "core/controller/connection_state.h"

#include <fmt/format.h>

namespace zl {

std::string statusString(const ConnectionState& s) {
  switch (s.phase) {
    case ConnectionPhase::connecting:
      return "connecting…";
    case ConnectionPhase::online:
      return fmt::format("connected ({} active)", s.activeCount);
    // Without a default label, compilers can warn here when a new phase is left out.
    case ConnectionPhase::offline:
    case ConnectionPhase::failed:
      break;
  }
  return "disconnected";
}

statusVariant statusVariantOf(const ConnectionState& s) {
  switch (s.phase) {
    case ConnectionPhase::connecting:
      return statusConnecting;
    case ConnectionPhase::online:
      return statusConnected;
    case ConnectionPhase::offline:
    case ConnectionPhase::failed:
      break;
  }
  return statusIdle;
}

}  // namespace zl
