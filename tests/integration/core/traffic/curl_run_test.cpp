// "Copy as curl" commands run by the shell and the real curl against a loopback service.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "core/traffic/curl.h"
#include "recording_server.h"
#include "support/traffic_capture.h"

namespace zl::traffic {
namespace {

using zl::testsupport::CaptureExchange;
using zl::testsupport::RecordingServer;

// Runs `command` with /bin/sh from a script file; the exit status.
int runShell(const std::string& command) {
  // mkstemp replaces the six X characters in place and creates the file, so the array must be
  // writable and afterwards holds the real path.
  char path[] = "/tmp/zl_curl_cmd_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return -1;
  ::close(fd);
  {
    // Binary mode keeps the bytes of the command unchanged. The enclosing block closes the stream,
    // and so flushes it, before the shell reads the script.
    std::ofstream out(path, std::ios::binary);
    out << command << "\n";
  }
  // system returns a wait status: on Linux, a curl exit code of 7 arrives as 7 * 256 = 1792.
  // Comparing with 0 is therefore the meaningful test.
  const int rc = std::system(("/bin/sh " + std::string(path)).c_str());
  ::unlink(path);
  return rc;
}

TEST(CurlRun, ServiceGetsTheRequest) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    std::string method, target, headers, body;
    bool include;
    std::string wantHeaders;  // as the service should see them
  };
  // The s suffix on the first body keeps its leading NUL; as a plain C string it would be empty.
  // It has 14 bytes and mixes a percent sign, a backslash, a quote and a byte that is not UTF-8,
  // each of which the shell or printf could alter.
  const Case cases[] = {
      {"binary body by printf", "PUT", "/blob?x=1&ids[]=2",
       "Content-Type: application/octet-stream\r\nX-Note: it's \"quoted\" $HOME `x`\r\n", "\0\1\2%s\\n'\xff\r\nend"s,
       false, "Content-Type: application/octet-stream\r\nX-Note: it's \"quoted\" $HOME `x`\r\n"},
      {"text body, credentials included", "POST", "/hooks?token=abc",
       "Content-Type: application/json\r\nAuthorization: Bearer a'b\r\n", R"({"note":"it's"})", true,
       "Content-Type: application/json\r\nAuthorization: Bearer a'b\r\n"},
      {"credentials masked", "PATCH", "/x", "Cookie: sid=1\r\n", "k=v", false, "Cookie: <redacted>\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingServer service("HTTP/1.1 204 No Content\r\n\r\n");
    ASSERT_NE(service.port(), 0);
    auto ex = CaptureExchange(c.method + " " + c.target + " HTTP/1.1\r\nHost: storefront.zephlane.test\r\n" +
                                  c.headers + "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body,
                              "");
    ASSERT_TRUE(ex);
    const std::string cmd =
        curlCommand(*ex, "http://127.0.0.1:" + std::to_string(service.port()), {.includeCredentials = c.include});
    // The added options belong to the test: --noproxy keeps a proxy set in the environment from
    // catching the loopback request, and --max-time bounds a hang.
    ASSERT_EQ(runShell(cmd + " --noproxy '*' -sS -o /dev/null --max-time 60"), 0) << cmd;

    const auto received = service.requests();
    ASSERT_EQ(received.size(), 1u) << cmd;
    const std::string& got = received[0];
    const auto headEnd = got.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    const std::string target = c.include                        ? c.target
                               : c.target == "/hooks?token=abc" ? "/hooks?token=<redacted>"
                                                                : c.target;
    EXPECT_TRUE(got.starts_with(c.method + " " + target + " HTTP/1.1\r\n")) << got;
    // The captured headers in their order, with nothing between them.
    EXPECT_NE(got.find("\r\n" + c.wantHeaders), std::string::npos) << got;
    EXPECT_NE(got.find("Content-Length: " + std::to_string(c.body.size()) + "\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.substr(headEnd + 4), c.body);
  }
}

}  // namespace
}  // namespace zl::traffic
