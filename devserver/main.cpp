// zephlane-devserver: the local Zephlane service for demos and end-to-end tests.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "devserver/server/admin.h"
#include "devserver/server/devserver.h"
#include "devserver/server/options.h"
#include "zephlane/build_settings.h"

namespace {

constexpr const char* kUsage =
    "usage: zephlane-devserver --data DIR [--api-port N] [--tunnel-port N] [--http-port N] [--tcp-ports A-B]\n"
    "                          [--domain D] [--demo-email E] [--demo-password P]\n"
    "       zephlane-devserver admin --data DIR COMMAND [FLAGS]   (see admin --help)\n"
    "Defaults: api 8443, tunnel 7000, http 8080, tcp 20000-20099, domain localhost, demo e-mail demo@localhost.\n"
    "Port 0 picks a free port.\n";

int Fail(const std::string& text) {
  std::cerr << "zephlane-devserver: " << text << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  if (!args.empty() && args[0] == "admin") {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (rest.empty() || rest[0] == "--help" || rest[0] == "-h") {
      std::cout << zl::dev::AdminUsage();
      // Asking for help succeeds with 0, while leaving out the command prints the same text but
      // exits with 2.
      return rest.empty() ? 2 : 0;
    }
    return zl::dev::RunAdmin(rest, std::cout, std::cerr);
  }

  auto options = zl::dev::ParseServeArgs(args);
  if (!options.ok()) return Fail(options.error().Text() + " (see --help)");
  // The version comes from the build, not the command line; DevServer::Start puts it into the
  // default release manifest.
  options->release_version = zephlane::build::kAppVersion;

  // Signals are taken by sigwait below; every thread started from here inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Writing to a connection the peer has closed then fails with an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  // Declared before the server, so the mutex and the log callback that refers to it outlive the
  // server's threads.
  std::mutex log_mu;
  auto log = [&log_mu](const std::string& line) {
    std::lock_guard lock(log_mu);
    std::fprintf(stderr, "%s\n", line.c_str());
  };
  auto server = zl::dev::DevServer::Start(options.value(), std::cout, log);
  if (!server.ok()) return Fail(server.error().Text());
  // std::endl flushes, so a script reading this through a pipe sees the line at once.
  std::cout << server.value()->ReadyLine() << std::endl;

  int sig = 0;
  // The main thread sleeps here until SIGINT or SIGTERM arrives. As an ordinary return from
  // sigwait, the shutdown below may lock and allocate, which a signal handler could not safely do.
  sigwait(&stop_signals, &sig);
  log("zephlane-devserver: stopping");
  server.value()->Stop();
  return 0;
}
