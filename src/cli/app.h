// zephlane-cli: sign in, manage and connect tunnels from a terminal, on the
// same controller, rules and engine as the desktop app.
#pragma once

#include <memory>
#include <string>

#include "core/controller/controller.h"
#include "core/traffic/follow.h"

namespace zl::cli {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;  // the service or the connection failed
inline constexpr int kExitUsage = 2;    // the command line or the input is wrong

// What the engine that `connect` starts is made with.
struct EngineSetup {
  // The CA file the command line settled on (the tunnel server is trusted
  // with the same anchors as the service).
  std::string caFile;
  // The inspector the engine's proxies report to, with capture on, when the
  // exchanges are printed (--requests); null otherwise.
  std::shared_ptr<traffic::Inspector> inspector;
};

// Makes the tunnel engine that `connect` starts after the handshake.
using EngineFactory = std::function<EngineRunner(const EngineSetup& setup)>;

// Runs the program with its command line; returns the exit code.
int RunCli(int argc, char** argv, const EngineFactory& makeEngine);

}  // namespace zl::cli
