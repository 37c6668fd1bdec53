// zephlane-cli with a stand-in for the tunnel engine: after the handshake it
// prints one line on standard output, where the engine prints its log, and
// runs until the connection is cancelled.
#include <cstdio>

#include "cli/app.h"

int main(int argc, char** argv) {
  return zl::cli::RunCli(argc, argv, [](const zl::cli::EngineSetup&) {
    return zl::EngineRunner([](const orv::Context& ctx, const zl::HandshakeResponse& reply) {
      std::printf("standin engine running %zu proxies\n", reply.Proxies.size());
      std::fflush(stdout);
      ctx.Wait();
      return ctx.Err();
    });
  });
}
