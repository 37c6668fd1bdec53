/*
 * Drives the real dev service executable from tests and talks to it over TLS. Children start
 * through Spawn, with their output going to files in a TempDir, and WaitExit polls for their end.
 * RunDevserver uses that pair for a run to completion, ServiceProcess for a long-lived child whose
 * ports are parsed from its ready line. Client (libcurl) and RawTls (OpenSSL on a plain socket)
 * need the API port and the CA file from the data directory, so ready() has to hold before either
 * is built. Admin starts a second process on the same data directory.
 */
#include "support/devservice/harness.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <nlohmann/json.hpp>

#include "support/loopback.h"

extern char** environ;

namespace zl::dev::test {
namespace {

// Spawns the executable with stdout and stderr going to files.
pid_t Spawn(const std::vector<std::string>& args, const std::string& out_file, const std::string& err_file) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // A child that reads standard input sees end of file at once instead of taking input from the
  // test run.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> full{ZL_DEVSERVER_EXE};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv borrows pointers into the strings of `full`, so `full` must stay unchanged until
  // posix_spawn returns.
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, ZL_DEVSERVER_EXE, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Waits up to `timeout_s` for the child; returns its exit code, -1 for a signal, -2 on timeout.
int WaitExit(pid_t pid, int timeout_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  while (true) {
    int status = 0;
    // WNOHANG returns 0 while the child runs. A match also reaps it, so the pid must not be waited
    // for or signalled again. After -2 the child is still there: callers kill it and call again.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (std::chrono::steady_clock::now() > deadline) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  // libcurl delivers a body in pieces, hence the append. Returning anything but size * n would
  // abort the transfer.
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

size_t WriteHeader(char* data, size_t size, size_t n, void* user) {
  auto* res = static_cast<Response*>(user);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  // libcurl calls this once per header line, the status line included; a line without a colon is
  // skipped. "Set-Cookie: a=b" gives the name set-cookie and the value a=b.
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (name == "set-cookie") res->set_cookies.push_back(value);
    if (name == "content-type") res->content_type = value;
  }
  return size * n;
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zl-devserver-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so it needs a writable, NUL-terminated
  // buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) std::abort();
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, so callers can poll for output that is
  // not there yet.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ProcessResult RunDevserver(const std::vector<std::string>& args, int timeout_s) {
  TempDir logs;
  ProcessResult r;
  pid_t pid = Spawn(args, logs.path() + "/out", logs.path() + "/err");
  if (pid < 0) {
    r.err = "spawn failed";
    return r;
  }
  r.exit_code = WaitExit(pid, timeout_s);
  // The result keeps -2 after the kill; the second wait is there to reap the child, and its value
  // is dropped.
  if (r.exit_code == -2) {
    kill(pid, SIGKILL);
    WaitExit(pid, 10);
  }
  // `logs` deletes its directory on return, so both files are copied into the result first.
  r.out = ReadFile(logs.path() + "/out");
  r.err = ReadFile(logs.path() + "/err");
  return r;
}

ServiceProcess::ServiceProcess(std::string data_dir, std::vector<std::string> extra) : dir_(std::move(data_dir)) {
  log_dir_ = logs_.path();
  std::vector<std::string> args{"--data", dir_, "--api-port", "0", "--tunnel-port", "0", "--http-port", "0"};
  args.insert(args.end(), extra.begin(), extra.end());
  pid_ = Spawn(args, log_dir_ + "/out", log_dir_ + "/err");
  if (pid_ < 0) {
    failure_ = "spawn failed";
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out = Stdout();
    auto pos = out.find("zephlane-devserver ready ");
    // The newline must have arrived too: the file can be read in mid-write, and port 45123 cut
    // short would parse as 451.
    if (pos != std::string::npos && out.find('\n', pos) != std::string::npos) {
      std::string line = out.substr(pos, out.find('\n', pos) - pos);
      if (std::sscanf(line.c_str(), "zephlane-devserver ready api=https://127.0.0.1:%d tunnel=127.0.0.1:%d http=%d",
                      &api_port_, &tunnel_port_, &http_port_) != 3) {
        failure_ = "unexpected ready line: " + line;
        // A partial match may already have stored the API port; zero makes ready() false again.
        api_port_ = 0;
      }
      return;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The waitpid above reaped the child. Clearing the pid keeps Stop from signalling a number
      // the system may have reused.
      pid_ = -1;
      failure_ = "exited before ready: " + Stderr();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The child is still running here and pid_ stays set, so the destructor ends it.
  failure_ = "no ready line within 90 s";
}

ServiceProcess::~ServiceProcess() { Stop(); }

int ServiceProcess::Stop() {
  // Makes a second call, or one after a failed start, return -1 without a signal. A child that
  // outlasts the 30 s is killed and reported as -2.
  if (pid_ < 0) return -1;
  kill(pid_, SIGTERM);
  int code = WaitExit(pid_, 30);
  if (code == -2) {
    kill(pid_, SIGKILL);
    WaitExit(pid_, 10);
  }
  pid_ = -1;
  return code;
}

std::string ServiceProcess::origin() const { return "https://127.0.0.1:" + std::to_string(api_port_); }
std::string ServiceProcess::Stdout() const { return ReadFile(log_dir_ + "/out"); }
std::string ServiceProcess::Stderr() const { return ReadFile(log_dir_ + "/err"); }

std::string ServiceProcess::Admin(const std::vector<std::string>& args) const {
  std::vector<std::string> full{"admin", "--data", dir_};
  full.insert(full.end(), args.begin(), args.end());
  auto r = RunDevserver(full);
  // EXPECT_EQ records the failure but does not end the test, so the output is returned even then.
  EXPECT_EQ(r.exit_code, 0) << "admin " << (args.empty() ? "" : args[0]) << ": " << r.err;
  return r.out;
}

Response Client::Send(const std::string& method, const std::string& path, const std::string& body,
                      const std::vector<std::string>& headers) {
  Response res;
  CURL* curl = curl_easy_init();
  std::string url = base_ + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca_.c_str());
  // Replaces just the method word of the request. POSTFIELDS below would otherwise turn a DELETE
  // with a body into a POST.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  if (!body.empty() || method == "POST") {
    // libcurl keeps the pointer and makes no copy, so `body` has to outlive the perform call. The
    // explicit size lets a body contain NUL bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_slist* list = nullptr;
  if (!body.empty()) list = curl_slist_append(list, "Content-Type: application/json");
  if (!origin_.empty()) list = curl_slist_append(list, ("Origin: " + origin_).c_str());
  if (!cookie_.empty()) list = curl_slist_append(list, ("Cookie: zl_session=" + cookie_).c_str());
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &res.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &res);
  CURLcode rc = curl_easy_perform(curl);
  // An HTTP error such as 404 is still CURLE_OK and sets `status`. A transport failure leaves
  // `status` at 0 and fills `error`.
  if (rc != CURLE_OK) {
    res.error = curl_easy_strerror(rc);
  } else {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &res.status);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  for (const auto& c : res.set_cookies) {
    // The prefix is 11 characters long. In "zl_session=abc; Path=/" the semicolon is at 14, so 3
    // characters are kept. Without a semicolon the count is huge and substr stops at the end. An
    // empty value clears the cookie, and later requests send none.
    if (c.rfind("zl_session=", 0) == 0) cookie_ = c.substr(11, c.find(';') - 11);
  }
  return res;
}

Response Client::Login(const std::string& email, const std::string& password) {
  return Post("/api/auth/login", nlohmann::json{{"email", email}, {"password", password}}.dump());
}

std::string RawReply::Header(const std::string& name) const {
  // Stored names are lower-cased, so `name` must be lower case as well.
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

RawTls::RawTls(int port, const std::string& ca_file) {
  fd_ = zl::testsupport::ConnectLoopback(port);
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (fd_ < 0 || !ctx_) {
    failure_ = "connect";
    return;
  }
  if (SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr) != 1) {
    failure_ = "load CA " + ca_file;
    return;
  }
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  ssl_ = SSL_new(ctx_);
  // The expected IP must be set before SSL_connect, so that the handshake checks it against the
  // certificate as well as the chain.
  if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1 || X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1") != 1 ||
      SSL_connect(ssl_) != 1) {
    failure_ = "TLS handshake";
  }
}

RawTls::~RawTls() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  // SSL_set_fd does not hand over ownership of the socket, so SSL_free leaves it open.
  if (fd_ >= 0) close(fd_);
}

bool RawTls::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // SSL_write takes an int length; the cap of 1 MiB keeps the cast in range, and larger input
    // takes several rounds.
    int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void RawTls::CloseWrite() { SSL_shutdown(ssl_); }

RawReply RawTls::Read() {
  RawReply reply;
  // Reads more into the buffer; false at the end of the stream or a read timeout.
  auto more = [this] {
    char buf[16384];
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) return false;
    buffered_.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t head_end;
  // The buffer is searched before the socket is read, so a reply left over from an earlier call is
  // returned without waiting.
  while ((head_end = buffered_.find("\r\n\r\n")) == std::string::npos) {
    if (!more()) return reply;
  }
  std::istringstream head(buffered_.substr(0, head_end));
  std::string line, version;
  std::getline(head, line);
  std::istringstream(line) >> version >> reply.status;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t value = line.find_first_not_of(' ', colon + 1);
    reply.headers.emplace(name, value == std::string::npos ? "" : line.substr(value));
  }
  std::string length = reply.Header("content-length");
  // Without a Content-Length the body is empty, and bytes after the head stay for the next call.
  size_t want = length.empty() ? 0 : std::stoul(length);
  buffered_.erase(0, head_end + 4);
  while (buffered_.size() < want) {
    if (!more()) {
      // The status was already parsed from the head; 0 marks the reply as incomplete.
      reply.status = 0;
      return reply;
    }
  }
  reply.body = buffered_.substr(0, want);
  buffered_.erase(0, want);
  return reply;
}

std::string UniqueEmail(const std::string& tag) {
  // The pid separates test processes running at the same time, the atomic counter the calls within
  // one: tag "a" in process 4711 starts with a-4711-0.
  static std::atomic<int> counter{0};
  return tag + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "@example.test";
}

}  // namespace zl::dev::test
