// The connection as a value: what the controller's connection task is doing, which tunnels it
// serves and how the last attempt ended. The controller owns the one current value and tells its
// observers about every change (controller.h); the window, the tray and the terminal front end
// read this value instead of the status strings, which are display text only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/rules/rules.h"

namespace zl {

enum class ConnectionPhase {
  offline,     // no connection task; the last one (if any) ended cleanly
  connecting,  // a task exists and the handshake is under way
  online,      // the handshake succeeded; the engine runs
  failed,      // no connection task; the last one ended with a handshake or run error
};

struct ConnectionState {
  ConnectionPhase phase = ConnectionPhase::offline;
  // The IDs handed to the running task, in the order given to Connect; empty without a task.
  std::vector<std::string> tunnelIDs;
  // Proxies in the handshake reply (not the number of IDs asked for); 0 unless online.
  std::int64_t activeCount = 0;
  // Failed only: the error's text, without surrounding white space.
  std::string lastError;

  // A connection task exists (connecting or online).
  bool running() const { return phase == ConnectionPhase::connecting || phase == ConnectionPhase::online; }
  bool operator==(const ConnectionState&) const = default;
};

// The status string published with a state: "connecting…", "connected (N active)" or
// "disconnected" (offline and failed alike).
std::string statusString(const ConnectionState& s);

// The three looks the window and the tray give a connection; failed looks offline.
statusVariant statusVariantOf(const ConnectionState& s);

}  // namespace zl
