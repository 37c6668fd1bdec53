/*
 * Supports window tests with event pumping, a service process per DevService object and a
 * controller factory. Requests are not intercepted: they are read back from the text the service
 * writes to stderr, parsed afresh on every call, so a count covers what has been logged so far.
 */
#include "support/gui/window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QThreadPool>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "ui/kit/theme.h"

namespace zl::guitest {

void pumpFor(std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(5ms);
  }
}

// `dir` is declared before `proc`, so it exists when the process starts and outlives it.
DevService::DevService() : proc(dir.path()) {}

std::string DevService::createAccount(const std::string& tag, const std::string& password, bool verified) {
  const std::string email = dev::test::UniqueEmail(tag);
  std::vector<std::string> args{"create-account", "--email", email, "--password", password, "--plan", "pro"};
  if (!verified) args.push_back("--unverified");
  proc.Admin(args);
  return email;
}

std::vector<std::string> DevService::requests() const {
  std::vector<std::string> out;
  std::istringstream in(proc.Stderr());
  std::string line;
  while (std::getline(in, line)) {
    const auto pos = line.find("api: ");
    // Skips the five characters of the marker: "x api: GET /a -> 200" yields "GET /a -> 200".
    if (pos != std::string::npos) out.push_back(line.substr(pos + 5));
  }
  return out;
}

int DevService::count(const std::string& method, const std::string& pathPrefix) const {
  int n = 0;
  for (const std::string& r : requests()) {
    // A prefix match, so "GET" with "/a" also counts "GET /ab -> 200".
    if (r.rfind(method + " " + pathPrefix, 0) == 0) ++n;
  }
  return n;
}

std::unique_ptr<Controller> makeController(Platform& platform, const std::string& origin, const std::string& caFile,
                                           const std::function<void(ControllerOptions&)>& adjust) {
  ControllerOptions o;
  o.apiURL = origin;
  o.caFile = caFile;
  o.supportEmail = "support@example.test";
  o.platform = &platform;
  // Fails at once, so no tunnel engine runs unless `adjust` replaces this.
  o.runEngine = [](const orv::Context&, const HandshakeResponse&) { return orv::Error::New("no engine in tests"); };
  if (adjust) adjust(o);
  return std::make_unique<Controller>(std::move(o));
}

}  // namespace zl::guitest
