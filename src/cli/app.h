// zephlane-cli: sign in, manage and connect tunnels from a terminal, on the
// same controller, rules and engine as the desktop app.
#pragma once

#include "core/controller/controller.h"

namespace zl::cli {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;  // the service or the connection failed
inline constexpr int kExitUsage = 2;    // the command line or the input is wrong

// Makes the tunnel engine that `connect` starts after the handshake, given
// the CA file the command line settled on (the tunnel server is trusted
// with the same anchors as the service).
using EngineFactory = std::function<EngineRunner(const std::string& caFile)>;

// Runs the program with its command line; returns the exit code.
int RunCli(int argc, char** argv, const EngineFactory& makeEngine);

}  // namespace zl::cli
