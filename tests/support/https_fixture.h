// Test fixtures for HTTPS on loopback: a certificate authority generated at
// test time, server certificates it issues, and a cpp-httplib TLS server that
// records every request it receives.
#pragma once

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zltest {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

struct ServerCert {
  X509Ptr cert;
  PKeyPtr key;
};

// A self-signed CA (P-256), its certificate also written to a temporary PEM
// file for clients that take a CA file. The file is removed with the object.
class TestCA {
 public:
  explicit TestCA(const std::string& commonName = "Zephlane Test CA");
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& CertFile() const { return certFile_; }
  // A server certificate for the given subject alternative names, e.g.
  // {"IP:127.0.0.1", "DNS:localhost"}.
  ServerCert Issue(const std::vector<std::string>& altNames) const;

 private:
  PKeyPtr key_;
  X509Ptr cert_;
  std::string certFile_;
};

// Blocks handlers until opened (or until the server stops).
class Gate {
 public:
  void Open();
  // True when opened within `d`.
  bool Wait(std::chrono::milliseconds d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct SeenRequest {
  std::string method;
  std::string target;  // as on the wire, undecoded
  std::string path;
  std::string body;
  httplib::Headers headers;

  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const { return headers.count(name) > 0; }
};

// An HTTPS server on 127.0.0.1 with a certificate from `ca`. Add routes with
// Routes() before Start().
class HttpsServer {
 public:
  explicit HttpsServer(const TestCA& ca, const std::vector<std::string>& altNames = {"IP:127.0.0.1", "DNS:localhost"});
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  httplib::Server& Routes() { return *server_; }
  void Start();
  void Stop();

  int Port() const { return port_; }
  std::string Origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // A gate that handlers may wait on; all gates open when the server stops.
  std::shared_ptr<Gate> NewGate();

  std::vector<SeenRequest> Requests() const;
  int Count(const std::string& method, const std::string& path) const;
  // Waits until a request with this method and path has arrived.
  bool WaitFor(const std::string& method, const std::string& path, std::chrono::milliseconds d) const;

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<SeenRequest> seen_;
  std::map<const httplib::Request*, std::size_t> open_;
  std::vector<std::shared_ptr<Gate>> gates_;
};

}  // namespace zltest
