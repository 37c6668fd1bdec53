/*
 * Turns command-line arguments into an Options value, starting from its defaults. ParseServeArgs
 * splits each flag from its value, tests the value through ParsePort, ValidDomain or a check of
 * its own, and stores it; the first bad argument ends parsing with an error. Tests that compare
 * several options wait until the loop is done, since flags may come in any order. A flag given
 * twice keeps its last value.
 */
#include "devserver/server/options.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "devserver/common/names.h"

namespace zl::dev {

std::optional<int> ParsePort(const std::string& text) {
  // Five digits at most keep v at 99999 or less, so the sum cannot overflow before the range test.
  // "65535" passes, "65536" and "-1" give nullopt, and "00080" reads as 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return std::nullopt;
  return v;
}

bool ValidDomain(const std::string& domain) {
  if (domain.empty() || domain.size() > 200) return false;
  size_t start = 0;
  // For "a.b" the first pass checks "a" and moves start to 2; the second finds no further dot, so
  // "b" is the last label.
  while (true) {
    size_t dot = domain.find('.', start);
    std::string_view label = std::string_view(domain).substr(start, dot == std::string::npos ? dot : dot - start);
    if (!ValidDnsLabel(label)) return false;
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

orv::Result<Options> ParseServeArgs(const std::vector<std::string>& args) {
  Options o;
  bool have_data = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i], value;
    bool inline_value = false;
    if (flag.rfind("--", 0) == 0) {
      // Only the first = splits, so "--demo-password=a=b" gives the value "a=b".
      if (size_t eq = flag.find('='); eq != std::string::npos) {
        value = flag.substr(eq + 1);
        flag = flag.substr(0, eq);
        // Kept apart from value, because "--data=" has an empty value and must not pull in the
        // next argument.
        inline_value = true;
      }
    }
    static const char* kKnown[] = {"--data",      "--api-port", "--tunnel-port", "--http-port",
                                   "--tcp-ports", "--domain",   "--demo-email",  "--demo-password"};
    if (std::find(std::begin(kKnown), std::end(kKnown), flag) == std::end(kKnown)) {
      return orv::errorf("unknown argument {:?}", args[i]);
    }
    if (!inline_value) {
      if (i + 1 >= args.size()) return orv::errorf("{} needs a value", flag);
      value = args[++i];
    }
    auto port = [&](int& out) -> orv::Error {
      auto p = ParsePort(value);
      if (!p) return orv::errorf("{} needs a port number from 0 to 65535, not {:?}", flag, value);
      out = *p;
      return {};
    };
    orv::Error err;
    if (flag == "--data") {
      if (value.empty()) return orv::Error::New("--data needs a directory");
      o.data_dir = value;
      have_data = true;
    } else if (flag == "--api-port") {
      err = port(o.api_port);
    } else if (flag == "--tunnel-port") {
      err = port(o.tunnel_port);
    } else if (flag == "--http-port") {
      err = port(o.http_port);
    } else if (flag == "--tcp-ports") {
      size_t dash = value.find('-');
      auto a = dash == std::string::npos ? std::nullopt : ParsePort(value.substr(0, dash));
      auto b = dash == std::string::npos ? std::nullopt : ParsePort(value.substr(dash + 1));
      // Without a dash both ends are absent. "0-9" and "5-3" fail the comparisons, and "1-2-3"
      // fails because "2-3" is no port.
      if (!a || !b || *a < 1 || *a > *b) {
        return orv::errorf("--tcp-ports needs a range A-B with 1 <= A <= B <= 65535, not {:?}", value);
      }
      o.tcp_ports = PortRange{*a, *b};
    } else if (flag == "--domain") {
      if (!ValidDomain(value)) {
        return orv::errorf("--domain needs a lower-case DNS name such as localhost, not {:?}", value);
      }
      o.domain = value;
    } else if (flag == "--demo-email") {
      if (value.find('@') == std::string::npos) return orv::errorf("--demo-email needs an e-mail address");
      o.demo_email = value;
    } else if (flag == "--demo-password") {
      if (value.empty()) return orv::Error::New("--demo-password must not be empty");
      o.demo_password = value;
    }
    if (err) return err;
  }
  if (!have_data) return orv::Error::New("--data DIR is required");
  // Port 0 is exempt here and below. Defaults take part too: --http-port 20050 alone clashes with
  // the default range 20000-20099.
  for (int p : {o.api_port, o.tunnel_port, o.http_port}) {
    if (p != 0 && p >= o.tcp_ports.first && p <= o.tcp_ports.last) {
      return orv::errorf("port {} lies inside --tcp-ports {}-{}", p, o.tcp_ports.first, o.tcp_ports.last);
    }
  }
  if ((o.api_port != 0 && (o.api_port == o.tunnel_port || o.api_port == o.http_port)) ||
      (o.tunnel_port != 0 && o.tunnel_port == o.http_port)) {
    return orv::Error::New("--api-port, --tunnel-port and --http-port must differ");
  }
  return o;
}

}  // namespace zl::dev
