// The dev service's command line.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "devserver/store/store.h"

namespace zl::dev {

struct Options {
  std::string data_dir;
  // Database file; DIR/zephlane.db when empty. ":memory:" keeps it in memory (tests).
  std::string db_path;
  int api_port = 8443;
  int tunnel_port = 7000;
  int http_port = 8080;
  PortRange tcp_ports{20000, 20099};
  std::string domain = "localhost";
  std::string demo_email = "demo@localhost";
  std::optional<std::string> demo_password;
  std::string release_version;  // version of the default release manifest
};

// Parses the arguments after the program name:
// --data DIR [--api-port N] [--tunnel-port N] [--http-port N] [--tcp-ports A-B]
// [--domain D] [--demo-email E] [--demo-password P]; "--flag=value" works too.
orv::Result<Options> ParseServeArgs(const std::vector<std::string>& args);

// Helpers shared with the admin commands.
std::optional<int> ParsePort(const std::string& text);  // 0..65535
bool ValidDomain(const std::string& domain);

}  // namespace zl::dev
