// Test harness for the dev service: a temporary data directory, the real executable as a
// child process, admin commands, and a small libcurl HTTPS client.
#pragma once
#include <openssl/types.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zl::dev::test {

// A fresh directory under TMPDIR, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

// Runs the dev service executable with `args` to its end (at most `timeout_s`).
ProcessResult RunDevserver(const std::vector<std::string>& args, int timeout_s = 60);

// The dev service running as a child process until destruction (SIGTERM, then wait).
class ServiceProcess {
 public:
  // Starts `--data DIR --api-port 0 --tunnel-port 0 --http-port 0` plus `extra` and waits
  // for the ready line.
  explicit ServiceProcess(std::string data_dir, std::vector<std::string> extra = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  bool ready() const { return api_port_ > 0; }
  const std::string& failure() const { return failure_; }
  int api_port() const { return api_port_; }
  int tunnel_port() const { return tunnel_port_; }
  int http_port() const { return http_port_; }
  std::string origin() const;
  const std::string& data_dir() const { return dir_; }
  std::string ca_file() const { return dir_ + "/ca.pem"; }
  std::string Stdout() const;
  std::string Stderr() const;
  // `zephlane-devserver admin --data DIR args...`; fails the test on a non-zero exit.
  std::string Admin(const std::vector<std::string>& args) const;
  // SIGTERM and wait; returns the exit code.
  int Stop();
  // The child's process id (-1 once stopped), for tests that signal it themselves.
  pid_t pid() const { return pid_; }

 private:
  std::string dir_;
  TempDir logs_;  // the child's stdout and stderr
  std::string log_dir_;
  pid_t pid_ = -1;
  int api_port_ = 0, tunnel_port_ = 0, http_port_ = 0;
  std::string failure_;
};

struct Response {
  long status = 0;
  std::string body;
  std::vector<std::string> set_cookies;  // raw Set-Cookie values
  std::string content_type;
  std::string error;  // transport failure
};

// One HTTPS client with its own session cookie.
class Client {
 public:
  Client(std::string base, std::string ca_file) : base_(std::move(base)), ca_(std::move(ca_file)), origin_(base_) {}
  // Origin header sent with every request; empty sends none.
  void set_origin(std::string origin) { origin_ = std::move(origin); }
  void set_cookie(std::string value) { cookie_ = std::move(value); }
  const std::string& cookie() const { return cookie_; }

  Response Send(const std::string& method, const std::string& path, const std::string& body = "",
                const std::vector<std::string>& headers = {});
  Response Get(const std::string& path) { return Send("GET", path); }
  Response Post(const std::string& path, const std::string& body) { return Send("POST", path, body); }
  Response Delete(const std::string& path) { return Send("DELETE", path); }
  // POST /api/auth/login; keeps the session cookie.
  Response Login(const std::string& email, const std::string& password);

 private:
  std::string base_, ca_, origin_, cookie_;
};

// One TLS connection to the API port over a plain loopback socket, writing exactly the bytes it
// is given: for requests framed in ways libcurl never frames them.
struct RawReply {
  int status = 0;                                   // 0 when no complete reply arrived
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;

  std::string Header(const std::string& name) const;
};

class RawTls {
 public:
  // Connects and completes the handshake, trusting `ca_file` for 127.0.0.1.
  RawTls(int port, const std::string& ca_file);
  ~RawTls();
  RawTls(const RawTls&) = delete;
  RawTls& operator=(const RawTls&) = delete;

  // Empty once connected; otherwise what failed.
  const std::string& failure() const { return failure_; }
  bool Send(std::string_view bytes);
  // Sends TLS close_notify: the service reads the end of the stream, the reply can still come.
  void CloseWrite();
  // Reads one reply (head, then a body of its Content-Length); later replies stay buffered.
  RawReply Read();

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string failure_;
  std::string buffered_;
};

// A unique e-mail address for one test.
std::string UniqueEmail(const std::string& tag);

}  // namespace zl::dev::test
