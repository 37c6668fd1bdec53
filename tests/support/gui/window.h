// Shared pieces of the window tests: one QApplication with the theme, event pumping, and the
// real dev service started for a test with accounts and its request log.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/qt_platform.h"
#include "app/shell.h"
#include "core/controller/controller.h"
#include "support/devservice/harness.h"
#include "support/qt/qt_env.h"

namespace zl::guitest {

using namespace std::chrono_literals;

using ::zl::test::settle;
using ::zl::test::waitUntil;
// Pumps events for `d`.
void pumpFor(std::chrono::milliseconds d);

class DevService {
 public:
  DevService();
  bool ready() const { return proc.ready(); }
  std::string origin() const { return proc.origin(); }
  std::string caFile() const { return proc.ca_file(); }
  // Creates an account and returns its e-mail address.
  std::string createAccount(const std::string& tag, const std::string& password, bool verified = true);
  // Requests in the service's log whose method matches and whose path starts with `pathPrefix`.
  int count(const std::string& method, const std::string& pathPrefix) const;
  // The request log lines ("METHOD PATH -> STATUS"), oldest first.
  std::vector<std::string> requests() const;

  dev::test::TempDir dir;
  dev::test::ServiceProcess proc;
};

// Shell options for the window against `svc`: its origin and CA, version 1.5.1, tunnel domain
// "localhost", support address support@example.test; everything else as ShellOptions has it.
inline app::ShellOptions shellOptionsFor(const DevService& svc) {
  app::ShellOptions o;
  o.build = {.serviceOrigin = svc.origin(),
             .appVersion = "1.5.1",
             .tunnelDomain = "localhost",
             .supportEmail = "support@example.test"};
  o.caFile = svc.caFile();
  return o;
}

// A controller for `origin` trusting `caFile`, posting through `platform`; `adjust`, when given,
// changes its options last.
std::unique_ptr<Controller> makeController(Platform& platform, const std::string& origin, const std::string& caFile,
                                           const std::function<void(ControllerOptions&)>& adjust = {});

}  // namespace zl::guitest
